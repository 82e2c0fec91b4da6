// Judging a rollout from what kubectl reports, as `kubectl rollout status`
// judges it: whether an object is ready, still on its way, or has failed,
// and the short texts that say so in the log. Pure functions of the status
// read by kube_status.h; the wait itself (polls, clocks, log) is rollout.h.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kube/status.h"

namespace quorvane {

enum class Progress { waiting, ready, failed };

struct Verdict {
  Progress progress = Progress::waiting;
  // waiting: what is still missing ("1 of 3 updated, 0 available");
  // failed: why ("ProgressDeadlineExceeded: MESSAGE"); ready: empty.
  std::string text;
};

// The verdict on one object from its own status, by kind:
//   Deployment: ready when status.observedGeneration >= metadata.generation
//     and updatedReplicas, replicas and availableReplicas all equal
//     spec.replicas (1 when unset); failed on the condition Progressing with
//     reason ProgressDeadlineExceeded ("ProgressDeadlineExceeded: MESSAGE").
//     Waiting: "U of N updated, A available" (", K old replicas pending
//     termination" when more than the updated ones run; "1 old replica").
//   StatefulSet: ready when the generation is observed, readyReplicas equals
//     spec.replicas, updatedReplicas reaches spec.replicas less the rolling
//     update's partition and, without a partition, currentRevision equals
//     updateRevision when both are set. Waiting: "R of N ready, U updated".
//   DaemonSet: ready when the generation is observed and
//     updatedNumberScheduled and numberAvailable equal desiredNumberScheduled.
//     Waiting: "U of D updated, A available".
//   Job: ready on the condition Complete True; failed on Failed True
//     ("REASON: MESSAGE" of that condition). Waiting: "S succeeded, A active,
//     F failed".
//   Pod: ready on the condition Ready True or the phase Succeeded; failed in
//     the phase Failed ("phase Failed", then ": REASON" and ": MESSAGE" of the
//     pod status when set). Waiting: "phase PHASE, not ready".
//   Any other kind: ready when its status has no condition Ready, or that
//     condition is True. Waiting: "Ready is STATUS" (then ": REASON" and
//     ": MESSAGE" when set).
// A generation not yet observed waits with "generation G not yet observed".
Verdict judgeObject(const ObjectStatus& object);

// The verdict on an object that kubectl did not list.
inline Verdict notFound() { return {Progress::waiting, "not found"}; }

// Whether `reason` (a container's state.waiting.reason) is one that does not
// heal by waiting: CrashLoopBackOff, ImagePullBackOff, ErrImagePull,
// CreateContainerConfigError, CreateContainerError, InvalidImageName.
bool isFailingReason(std::string_view reason);

// A container of a pod in one of those states.
struct FailingContainer {
  std::string pod;
  ContainerStatus container;
};

// The pod's containers (init containers first) in a failing state.
std::vector<FailingContainer> failingContainers(const PodStatus& pod);

// "container NAME in pod POD: REASON", then ", exit code N" when a previous
// run ended, ", restarted N times" ("1 time") when it restarted, and, except
// for CrashLoopBackOff (whose message only repeats the back-off), ": MESSAGE"
// when the state has one.
std::string describeFailingContainer(const FailingContainer& failing);

// Whether a pod with `labels` is selected by `matchLabels`: every pair of it
// is among the labels. An empty selector selects nothing here, since a
// workload without one cannot be matched to its pods.
bool selects(const Labels& matchLabels, const Labels& labels);

// The pods of a namespace, indexed by label so that matching every workload
// of a large namespace costs about one lookup each instead of a pass over all
// the pods. The pods must outlive the index.
class PodIndex {
 public:
  explicit PodIndex(const std::vector<PodStatus>& pods);
  // The pods selected by `matchLabels`, in the order of the answer.
  std::vector<const PodStatus*> matching(const Labels& matchLabels) const;

 private:
  std::unordered_map<std::string, std::vector<const PodStatus*>> byLabel_;
};

// The warning events about an object (by kind and name), about the pods in
// `podNames` and, for a Deployment, about its ReplicaSets (named after it:
// "NAME-HASH"): the `limit` most recent, oldest first.
std::vector<KubeEvent> warningEventsFor(const std::vector<KubeEvent>& events,
                                        std::string_view kind, std::string_view name,
                                        const std::vector<std::string>& podNames,
                                        std::size_t limit = 10);

// "KIND/NAME REASON: MESSAGE", then " (N times)" when it happened more than
// once.
std::string describeEvent(const KubeEvent& event);

}  // namespace quorvane
