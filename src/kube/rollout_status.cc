/*
 * Turns status already read from the cluster into verdicts and into the text that explains them.
 * judgeObject picks a rule by kind, and that rule compares the object's counts, conditions or
 * phase to give ready, waiting or failed, the last two with a detail text. A second group of
 * functions finds failing containers, the pods a selector matches and the warning events around an
 * object, and words them for a report. Nothing here calls kubectl or keeps time, so how long a
 * failure has lasted is for the caller to track. Only PodIndex holds state between calls, and it
 * points into the caller's pods.
 */
#include "kube/rollout_status.h"

#include <algorithm>
#include <array>

namespace quorvane {
namespace {

using std::to_string;

// The result points into `conditions`, so it is valid only while that vector is unchanged; null
// means the type is absent.
const KubeCondition* findCondition(const std::vector<KubeCondition>& conditions,
                                   std::string_view type) {
  for (const KubeCondition& condition : conditions) {
    if (condition.type == type) return &condition;
  }
  return nullptr;
}

// An absent condition and a status of "Unknown" both count as not true.
bool conditionTrue(const std::vector<KubeCondition>& conditions, std::string_view type) {
  const KubeCondition* condition = findCondition(conditions, type);
  return condition != nullptr && condition->status == "True";
}

// "FIRST: SECOND", or whichever of the two is set.
std::string joined(std::string first, const std::string& second) {
  // Skipping empty parts lets callers nest calls without leaving a stray ": " when a reason or
  // message is missing.
  if (second.empty()) return first;
  if (first.empty()) return second;
  return first + ": " + second;
}

Verdict waiting(std::string text) { return {Progress::waiting, std::move(text)}; }
Verdict failed(std::string text) { return {Progress::failed, std::move(text)}; }
Verdict ready() { return {Progress::ready, ""}; }

// Until the controller has seen the newest spec, its counts describe the previous one and could
// look ready. With generation 3 and observedGeneration 2 this gives a waiting verdict; nullopt
// means the counts may be judged.
std::optional<Verdict> generationNotObserved(const ObjectStatus& object) {
  if (object.observedGeneration >= object.generation) return std::nullopt;
  return waiting("generation " + to_string(object.generation) + " not yet observed");
}

Verdict judgeDeployment(const ObjectStatus& d) {
  const KubeCondition* progressing = findCondition(d.conditions, "Progressing");
  if (progressing != nullptr && progressing->reason == "ProgressDeadlineExceeded") {
    return failed(joined(progressing->reason, progressing->message));
  }
  if (auto unobserved = generationNotObserved(d)) return *unobserved;
  // An unset replica count means 1, the Kubernetes default. An explicit 0 stays 0 and is ready
  // once all three counts are 0.
  long long wanted = d.specReplicas.value_or(1);
  // The total must match too, or pods of the old version could still be running. With 3 wanted, 3
  // updated, 3 available and 4 in total, the verdict is waiting, with "1 old replica pending
  // termination".
  if (d.updatedReplicas == wanted && d.replicas == wanted && d.availableReplicas == wanted) {
    return ready();
  }
  std::string text = to_string(d.updatedReplicas) + " of " + to_string(wanted) + " updated, " +
                     to_string(d.availableReplicas) + " available";
  if (d.replicas > d.updatedReplicas) {
    long long old = d.replicas - d.updatedReplicas;
    text += ", " + to_string(old) + (old == 1 ? " old replica" : " old replicas") +
            " pending termination";
  }
  return waiting(std::move(text));
}

Verdict judgeStatefulSet(const ObjectStatus& s) {
  if (auto unobserved = generationNotObserved(s)) return *unobserved;
  long long wanted = s.specReplicas.value_or(1);
  long long partition = s.partition.value_or(0);
  // Pods with an ordinal below the partition keep the old revision, so only the rest must be
  // updated: with 5 wanted and a partition of 3, 2 updated pods are enough. All 5 must still be
  // ready.
  bool isReady = s.readyReplicas == wanted && s.updatedReplicas >= wanted - partition;
  // With a partition the two revisions may rightly stay different, so they are compared only
  // without one, and only when both are reported.
  if (isReady && partition == 0 && !s.currentRevision.empty() && !s.updateRevision.empty()) {
    isReady = s.currentRevision == s.updateRevision;
  }
  if (isReady) return ready();
  return waiting(to_string(s.readyReplicas) + " of " + to_string(wanted) + " ready, " +
                 to_string(s.updatedReplicas) + " updated");
}

Verdict judgeDaemonSet(const ObjectStatus& d) {
  if (auto unobserved = generationNotObserved(d)) return *unobserved;
  // A DaemonSet that no node should run has 0 for all three counts and is ready at once.
  if (d.updatedNumberScheduled == d.desiredNumberScheduled &&
      d.numberAvailable == d.desiredNumberScheduled) {
    return ready();
  }
  return waiting(to_string(d.updatedNumberScheduled) + " of " + to_string(d.desiredNumberScheduled) +
                 " updated, " + to_string(d.numberAvailable) + " available");
}

Verdict judgeJob(const ObjectStatus& j) {
  // Only the conditions decide. Failed pods alone do not fail the Job, since it may still retry
  // them; their number just appears in the waiting text.
  if (conditionTrue(j.conditions, "Complete")) return ready();
  if (const KubeCondition* condition = findCondition(j.conditions, "Failed");
      condition != nullptr && condition->status == "True") {
    return failed(joined(condition->reason.empty() ? "Failed" : condition->reason,
                         condition->message));
  }
  return waiting(to_string(j.succeeded) + " succeeded, " + to_string(j.active) + " active, " +
                 to_string(j.failed) + " failed");
}

Verdict judgePod(const ObjectStatus& p) {
  // A pod that ran to completion is no longer Ready, so its phase has to be accepted as well.
  if (conditionTrue(p.conditions, "Ready") || p.pod.phase == "Succeeded") return ready();
  if (p.pod.phase == "Failed") return failed(joined(joined("phase Failed", p.pod.reason), p.pod.message));
  return waiting("phase " + (p.pod.phase.empty() ? std::string("unknown") : p.pod.phase) +
                 ", not ready");
}

// Kinds without a Ready condition, such as a ConfigMap, count as ready as soon as they are judged.
// This rule never fails an object: a Ready condition that is not "True" only keeps it waiting.
Verdict judgeOther(const ObjectStatus& o) {
  const KubeCondition* condition = findCondition(o.conditions, "Ready");
  if (condition == nullptr || condition->status == "True") return ready();
  return waiting(joined(joined("Ready is " + condition->status, condition->reason),
                        condition->message));
}

}  // namespace

Verdict judgeObject(const ObjectStatus& object) {
  if (object.kind == "Deployment") return judgeDeployment(object);
  if (object.kind == "StatefulSet") return judgeStatefulSet(object);
  if (object.kind == "DaemonSet") return judgeDaemonSet(object);
  if (object.kind == "Job") return judgeJob(object);
  if (object.kind == "Pod") return judgePod(object);
  return judgeOther(object);
}

bool isFailingReason(std::string_view reason) {
  // Reasons of a normal start, such as "ContainerCreating", are not listed and so do not count as
  // failing. The match is exact, including case.
  static constexpr std::array<std::string_view, 6> kReasons = {
      "CrashLoopBackOff",      "ImagePullBackOff",     "ErrImagePull",
      "CreateContainerConfigError", "CreateContainerError", "InvalidImageName"};
  return std::find(kReasons.begin(), kReasons.end(), reason) != kReasons.end();
}

// Looks only at the present waiting reason, so a crashing container is not listed while it is
// briefly running between restarts.
std::vector<FailingContainer> failingContainers(const PodStatus& pod) {
  std::vector<FailingContainer> found;
  for (const ContainerStatus& container : pod.containers) {
    if (isFailingReason(container.waitingReason)) found.push_back({pod.name, container});
  }
  return found;
}

std::string describeFailingContainer(const FailingContainer& failing) {
  const ContainerStatus& c = failing.container;
  std::string text = "container " + c.name + " in pod " + failing.pod + ": " + c.waitingReason;
  // Tests whether a code is present, not its value, so an exit code of 0 is shown too.
  if (c.lastExitCode) text += ", exit code " + to_string(*c.lastExitCode);
  if (c.restartCount > 0) {
    text += ", restarted " + to_string(c.restartCount) + (c.restartCount == 1 ? " time" : " times");
  }
  // For a crash loop the exit code and restart count stand in for the message; for the other
  // reasons the message carries the detail, such as why an image could not be pulled.
  if (c.waitingReason != "CrashLoopBackOff" && !c.waitingMessage.empty()) {
    text += ": " + c.waitingMessage;
  }
  return text;
}

bool selects(const Labels& matchLabels, const Labels& labels) {
  // Without this, the loop below would accept every pod for an object that has no matchLabels.
  if (matchLabels.empty()) return false;
  for (const auto& wanted : matchLabels) {
    if (std::find(labels.begin(), labels.end(), wanted) == labels.end()) return false;
  }
  return true;
}

namespace {

std::string labelKey(const std::pair<std::string, std::string>& label) {
  std::string key;
  key.reserve(label.first.size() + label.second.size() + 1);
  // The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" with "c"
  // and "a" with "bc"; labels cannot contain it.
  key.append(label.first).push_back('\0');
  key.append(label.second);
  return key;
}

}  // namespace

// Stores pointers to the elements of `pods`, so that vector must outlive the index and must not be
// resized meanwhile. A pod is entered once under each of its labels.
PodIndex::PodIndex(const std::vector<PodStatus>& pods) {
  for (const PodStatus& pod : pods) {
    for (const auto& label : pod.labels) byLabel_[labelKey(label)].push_back(&pod);
  }
}

std::vector<const PodStatus*> PodIndex::matching(const Labels& matchLabels) const {
  std::vector<const PodStatus*> found;
  if (matchLabels.empty()) return found;
  // The fewest candidates come from the rarest pair of the selector.
  const std::vector<const PodStatus*>* candidates = nullptr;
  for (const auto& label : matchLabels) {
    auto entry = byLabel_.find(labelKey(label));
    // A pair that no pod carries rules out every match, so the search can stop.
    if (entry == byLabel_.end()) return found;
    if (candidates == nullptr || entry->second.size() < candidates->size()) {
      candidates = &entry->second;
    }
  }
  for (const PodStatus* pod : *candidates) {
    // Candidates are known to share just one pair, so the whole selector is checked again.
    if (selects(matchLabels, pod->labels)) found.push_back(pod);
  }
  return found;
}

std::vector<KubeEvent> warningEventsFor(const std::vector<KubeEvent>& events,
                                        std::string_view kind, std::string_view name,
                                        const std::vector<std::string>& podNames,
                                        std::size_t limit) {
  auto about = [&](const KubeEvent& event) {
    if (event.objectKind == kind && event.objectName == name) return true;
    if (event.objectKind == "Pod") {
      return std::find(podNames.begin(), podNames.end(), event.objectName) != podNames.end();
    }
    if (kind == "Deployment" && event.objectKind == "ReplicaSet") {
      // ReplicaSets are named after their Deployment plus a dash and a suffix: "web" accepts
      // "web-7c9" but not "webapp-7c9". The size test also keeps the index below within the name.
      return event.objectName.size() > name.size() + 1 && event.objectName.starts_with(name) &&
             event.objectName[name.size()] == '-';
    }
    return false;
  };
  std::vector<KubeEvent> found;
  for (const KubeEvent& event : events) {
    if (event.type == "Warning" && about(event)) found.push_back(event);
  }
  // RFC 3339 times in UTC sort as text; kubectl lists events in no useful
  // order.
  std::stable_sort(found.begin(), found.end(),
                   [](const KubeEvent& a, const KubeEvent& b) { return a.time < b.time; });
  // The oldest come first after the sort, so the front is dropped: of 14 events with a limit of
  // 10, the first 4 go. The size check keeps the end iterator from falling before begin().
  if (found.size() > limit) found.erase(found.begin(), found.end() - static_cast<long>(limit));
  return found;
}

std::string describeEvent(const KubeEvent& event) {
  std::string text = event.objectKind + "/" + event.objectName + " " + joined(event.reason, event.message);
  // Kubernetes folds repeats into one event with a count, which is shown only when it says more
  // than the line itself.
  if (event.count > 1) text += " (" + to_string(event.count) + " times)";
  return text;
}

}  // namespace quorvane
