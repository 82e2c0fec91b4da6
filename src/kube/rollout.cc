#include "kube/rollout.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "kube/kind_read.h"
#include "kube/kubectl.h"
#include "kube/status.h"
#include "kube/manifest_objects.h"
#include "kube/rollout_status.h"
#include "support/cancel.h"
#include "support/duration.h"
#include "support/log.h"
#include "support/process.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kFailedPollsAllowed = 3;
constexpr std::size_t kLogLines = 20;
// Replicas of one workload usually fail alike: the logs of a few of them say
// what the others would.
constexpr std::size_t kLogsPerObject = 5;

std::string_view trimmed(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Go's way of writing a duration rounded to a tenth of a second: "0s",
// "300ms", "4.1s", "2m0s", "1h0m2.5s".
std::string formatElapsed(Clock::duration elapsed) {
  long long tenths = (std::chrono::duration_cast<milliseconds>(elapsed).count() + 50) / 100;
  if (tenths == 0) return "0s";
  if (tenths < 10) return std::to_string(tenths * 100) + "ms";
  std::string text;
  if (tenths >= 36000) text += std::to_string(tenths / 36000) + "h";
  if (tenths >= 600) text += std::to_string(tenths / 600 % 60) + "m";
  long long secondTenths = tenths % 600;
  text += std::to_string(secondTenths / 10);
  if (secondTenths % 10 != 0) text += "." + std::to_string(secondTenths % 10);
  return text + "s";
}

std::string countObjects(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " object" : " objects");
}

// One object waited for, and what the last poll that could be read said.
struct Tracked {
  KubeObject object;
  std::string ref;
  std::string source;
  bool ready = false;
  bool announced = false;  // "Ready: REF" was logged
  Verdict verdict{Progress::waiting, "status not read yet"};
  std::vector<std::string> podNames;
  std::vector<FailingContainer> failing;  // its containers failing now
};

// What one poll read, before it is taken into account; kept from poll to
// poll with its room, emptied at the start of each.
struct PollReading {
  std::vector<ObjectStatus> objects;
  std::unordered_map<std::string, const ObjectStatus*> byAnswerKey;  // into `objects`
  std::vector<PodStatus> pods;

  void clear() {
    objects.clear();
    byAnswerKey.clear();
    pods.clear();
  }

  const ObjectStatus* find(const KubeObject& object) const {
    auto found = byAnswerKey.find(kubeAnswerKey(object.apiVersion, object.kind, object.name));
    return found == byAnswerKey.end() ? nullptr : found->second;
  }
};

class RolloutWait {
 public:
  explicit RolloutWait(const RolloutRequest& request) : request_(request) {
    std::unordered_map<std::string, std::size_t> seen;
    for (const RolloutObject& entry : request.objects) {
      const KubeObject& object = entry.object;
      if (!object.namespaceName.empty() && object.namespaceName != request.namespaceName) continue;
      auto [place, isNew] =
          seen.try_emplace(kubeAnswerKey(object.apiVersion, object.kind, object.name), tracked_.size());
      if (!isNew) {
        tracked_[place->second].source = entry.source;
        continue;
      }
      Tracked& added = tracked_.emplace_back();
      added.object = object;
      added.ref = kubeRef(object);
      added.source = entry.source;
    }
  }

  Result<void> pollUntilDone();

 private:
  Result<void> checkpoint() const {
    return request_.checkpoint ? request_.checkpoint() : Result<void>{};
  }
  // Runs kubectl with `arguments` after "-n NS" into `answer` (its standard
  // output into `output` when given), killed at `deadline` if it has not
  // ended by then, then the checkpoint. Errors: the checkpoint's only; the
  // inner result is runProcessInto's (the start error of a kubectl that
  // cannot be started).
  Result<Result<void>> kubectl(std::vector<std::string> arguments, Clock::time_point deadline,
                               ProcessResult& answer, SharedOutput* output = nullptr) const;
  // A call of a poll, ended by the wait's deadline; one cut short there
  // leaves the wait out of time.
  Result<Result<void>> pollCall(std::vector<std::string> arguments, ProcessResult& answer,
                                SharedOutput& output);
  // One poll. Errors: the checkpoint's. Returns why the answers could not be
  // read, or nothing when they were taken into account.
  Result<std::optional<std::string>> pollOnce();
  Result<std::optional<std::string>> readPoll(PollReading& reading);
  // The types of the objects not ready yet, each once, in order.
  std::vector<std::string> typesToRead() const;
  // Whether a workload not ready yet selects pods by label.
  bool podsNeeded(const PollReading& reading) const;
  Result<std::optional<std::string>> readPods(PollReading& reading);
  void takeIntoAccount(const PollReading& reading);
  // Fails `object` when one of its containers has been failing for
  // failAfter; notes that each was seen failing in this poll, and since when.
  void failIfFailingTooLong(Tracked& object, Clock::time_point now);
  // After a poll (`unreadable`: why its answers could not be read): the end
  // of the wait, or nothing to go on.
  std::optional<Result<void>> afterPoll(const std::optional<std::string>& unreadable, int& failedPolls);
  // After a poll that was read: logs what became ready; the end of the wait
  // when every object is ready or some failed (after the report), nothing
  // while some are still on their way.
  std::optional<Result<void>> settle();
  void reportProgress(const std::vector<Tracked*>& waiting);
  Result<void> report(const std::vector<Tracked*>& objects, bool timedOut);
  Result<void> reportLogs(const Tracked& object);
  Result<void> pauseUntil(Clock::time_point until) const;

  const RolloutRequest& request_;
  std::vector<Tracked> tracked_;
  // kubectl's answers to the reads of every poll, whose memory is kept from
  // poll to poll: an answer is megabytes in a large namespace, which lands
  // in the shared outputs without a copy.
  ProcessResult objectsAnswer_;
  SharedOutput objectsOutput_;
  ProcessResult podsAnswer_;
  SharedOutput podsOutput_;
  PollReading reading_;
  std::string progress_;  // the last "Still waiting for" line, its room kept
  Clock::time_point start_;
  Clock::time_point deadline_;        // the wait's time-out
  Clock::time_point reportDeadline_;  // the end of the current report's calls
  Clock::time_point nextReport_;
  bool outOfTime_ = false;            // a poll's call was killed at the deadline
  // When each failing container (object, pod, container) was first seen
  // failing in an unbroken run of polls, and the last poll read that saw
  // it; kept in place from poll to poll.
  struct Failing {
    Clock::time_point since;
    std::uint64_t poll = 0;
  };
  std::map<std::string, Failing> failingSince_;
  std::uint64_t pollsRead_ = 0;
};

Result<Result<void>> RolloutWait::kubectl(std::vector<std::string> arguments, Clock::time_point deadline,
                                          ProcessResult& answer, SharedOutput* output) const {
  arguments.insert(arguments.begin(), {"-n", request_.namespaceName});
  ProcessLimits limits;
  limits.deadline = deadline;
  Result<void> ran = runProcessInto("kubectl", arguments, limits, answer, output);
  auto allowed = checkpoint();
  if (!allowed) return std::unexpected(allowed.error());
  return ran;
}

Result<Result<void>> RolloutWait::pollCall(std::vector<std::string> arguments, ProcessResult& answer,
                                           SharedOutput& output) {
  auto ran = kubectl(std::move(arguments), deadline_, answer, &output);
  if (ran && *ran && answer.timedOut()) outOfTime_ = true;
  return ran;
}

// Why an answer could not be read: kubectl's start error, or its failure
// with its standard error when it failed, else the reader's error.
std::string unreadable(const Result<void>& ran, const ProcessResult& result, const Error& readError) {
  if (!ran) return ran.error().message;
  if (result.cut != ProcessResult::Cut::no) return "no answer in time";
  if (result.succeeded()) return readError.message;
  std::string why = result.failure();
  std::string_view errors = trimmed(result.errors);
  if (!errors.empty()) why += ": " + std::string(errors);
  return why;
}

// Whether kubectl printed nothing (`output`) but NotFound errors: its answer
// when every name asked for is missing (with one name it prints no List at
// all).
bool nothingFound(const ProcessResult& result, std::string_view output) {
  return !result.succeeded() && trimmed(output).empty() && onlyNotFoundErrors(result.errors);
}

std::vector<std::string> RolloutWait::typesToRead() const {
  std::vector<std::string> types;
  std::unordered_map<std::string, bool> seen;
  for (const Tracked& object : tracked_) {
    if (object.ready) continue;
    std::string type = kubeType(object.object);
    if (seen.emplace(type, true).second) types.push_back(std::move(type));
  }
  return types;
}

Result<std::optional<std::string>> RolloutWait::readPoll(PollReading& reading) {
  // Every object of the kinds asked for is listed; the objects of a type
  // the server does not serve are not found.
  KindListing listing(typesToRead());
  while (std::optional<std::vector<std::string>> arguments = listing.next()) {
    ProcessResult& answer = objectsAnswer_;
    auto listed = pollCall(std::move(*arguments), answer, objectsOutput_);
    if (!listed) return std::unexpected(listed.error());
    if (outOfTime_) return unreadable(*listed, answer, Error{""});
    if (*listed && listing.refused(answer)) continue;
    // kubectl may fail for objects not found, yet the List it printed for
    // the others still counts.
    Result<void> objects = !*listed                                      ? fail("")
                           : nothingFound(answer, objectsOutput_.text()) ? Result<void>()
                                                                         : parseObjectList(objectsOutput_, reading.objects);
    if (!objects) return unreadable(*listed, answer, objects.error());
  }
  for (const ObjectStatus& status : reading.objects) {
    reading.byAnswerKey.emplace(kubeAnswerKey(status.apiVersion, status.kind, status.name), &status);
  }
  if (!podsNeeded(reading)) return std::nullopt;
  return readPods(reading);
}

bool RolloutWait::podsNeeded(const PollReading& reading) const {
  for (const Tracked& object : tracked_) {
    if (object.ready) continue;
    const ObjectStatus* status = reading.find(object.object);
    if (status != nullptr && !status->matchLabels.empty() &&
        judgeObject(*status).progress != Progress::ready) {
      return true;
    }
  }
  return false;
}

Result<std::optional<std::string>> RolloutWait::readPods(PollReading& reading) {
  ProcessResult& answer = podsAnswer_;
  auto pods = pollCall({"get", "pods", "-o", "json"}, answer, podsOutput_);
  if (!pods) return std::unexpected(pods.error());
  if (outOfTime_) return unreadable(*pods, answer, Error{""});
  Result<void> podList = *pods ? parsePodList(podsOutput_, reading.pods) : fail("");
  if (!podList || !answer.succeeded()) {
    return unreadable(*pods, answer, podList ? Error{""} : podList.error());
  }
  return std::nullopt;
}

void RolloutWait::takeIntoAccount(const PollReading& reading) {
  Clock::time_point now = Clock::now();
  std::optional<PodIndex> index;
  if (!reading.pods.empty()) index.emplace(reading.pods);
  ++pollsRead_;
  for (Tracked& object : tracked_) {
    if (object.ready) continue;
    object.podNames.clear();
    object.failing.clear();
    const ObjectStatus* found = reading.find(object.object);
    if (found == nullptr) {
      object.verdict = notFound();
      continue;
    }
    const ObjectStatus& status = *found;
    object.verdict = judgeObject(status);
    if (object.verdict.progress == Progress::ready) {
      object.ready = true;
      continue;
    }
    if (status.kind == "Pod") {
      object.failing = failingContainers(status.pod);
    } else if (index) {
      for (const PodStatus* pod : index->matching(status.matchLabels)) {
        object.podNames.push_back(pod->name);
        for (FailingContainer& failing : failingContainers(*pod)) {
          object.failing.push_back(std::move(failing));
        }
      }
    }
    failIfFailingTooLong(object, now);
  }
  // A container not seen failing in this poll starts over.
  std::erase_if(failingSince_, [&](const auto& entry) { return entry.second.poll != pollsRead_; });
}

void RolloutWait::failIfFailingTooLong(Tracked& object, Clock::time_point now) {
  // A container fails the object once it has been failing in every poll
  // for failAfter.
  const FailingContainer* longest = nullptr;
  for (const FailingContainer& failing : object.failing) {
    std::string key = object.ref + '\0' + failing.pod + '\0' + failing.container.name;
    auto entry = failingSince_.try_emplace(std::move(key), Failing{now, pollsRead_}).first;
    entry->second.poll = pollsRead_;
    const Clock::time_point since = entry->second.since;
    if (longest == nullptr && now - since >= request_.settings.failAfter) longest = &failing;
  }
  if (longest != nullptr && object.verdict.progress == Progress::waiting) {
    object.verdict = Verdict{Progress::failed, describeFailingContainer(*longest)};
  }
}

Result<std::optional<std::string>> RolloutWait::pollOnce() {
  reading_.clear();
  auto read = readPoll(reading_);
  if (!read || *read) return read;
  takeIntoAccount(reading_);
  return std::nullopt;
}

Result<void> RolloutWait::reportLogs(const Tracked& object) {
  std::size_t shown = 0;
  std::size_t notShown = 0;
  for (const FailingContainer& failing : object.failing) {
    // A container that never ran has no logs; one that restarted has those
    // of the run that ended, which say why.
    if (failing.container.restartCount == 0) continue;
    if (shown == kLogsPerObject) {
      ++notShown;
      continue;
    }
    ++shown;
    std::string which = "container " + failing.container.name + " in pod " + failing.pod;
    ProcessResult answer;
    auto logs = kubectl({"logs", failing.pod, "-c", failing.container.name,
                         "--tail=" + std::to_string(kLogLines), "--previous"},
                        reportDeadline_, answer);
    if (!logs) return std::unexpected(logs.error());
    if (!*logs || !answer.succeeded()) {
      logLine("  Cannot read the logs of " + which + ": " + unreadable(*logs, answer, Error{""}));
      continue;
    }
    std::string_view text = trimmed(answer.output);
    if (text.empty()) {
      logLine("  No log lines from " + which + " (previous run)");
      continue;
    }
    logLine("  Last log lines of " + which + " (previous run):");
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      logLine("    " + std::string(line));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
  }
  if (notShown > 0) {
    logLine("  Logs of " + std::to_string(notShown) + " more failing containers not shown");
  }
  return {};
}

Result<void> RolloutWait::report(const std::vector<Tracked*>& objects, bool timedOut) {
  reportDeadline_ = std::max(deadline_, deadlineAfter(Clock::now(), request_.timing.reportLimit));
  ProcessResult answer;
  auto listed = kubectl({"get", "events", "-o", "json"}, reportDeadline_, answer);
  if (!listed) return std::unexpected(listed.error());
  Result<std::vector<KubeEvent>> events = *listed ? parseEventList(answer.output) : fail("");
  std::string eventsError;
  if (!events || !answer.succeeded()) {
    eventsError = unreadable(*listed, answer, events ? Error{""} : events.error());
  }
  for (const Tracked* object : objects) {
    std::string reason = timedOut ? "timed out: " + object->verdict.text : object->verdict.text;
    logLine("Not ready: " + object->ref + " (from " + object->source + "): " + reason);
    if (!eventsError.empty()) {
      logLine("  Cannot read the events: " + eventsError);
    } else {
      std::vector<KubeEvent> recent =
          warningEventsFor(*events, object->object.kind, object->object.name, object->podNames);
      if (!recent.empty()) logLine("  Warning events:");
      for (const KubeEvent& event : recent) logLine("    " + describeEvent(event));
    }
    auto logged = reportLogs(*object);
    if (!logged) return logged;
  }
  return {};
}

Result<void> RolloutWait::pauseUntil(Clock::time_point until) const {
  auto before = checkpoint();
  if (!before) return before;
  auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
  bool stopped = left.count() > 0 && sleepUnlessStopped(left);
  auto after = checkpoint();
  if (!after) return after;
  if (stopped) return fail("Stopped by signal: " + signalName(stopSignal()));
  return {};
}

std::string refList(const std::vector<Tracked*>& objects) {
  std::string text;
  for (const Tracked* object : objects) {
    if (!text.empty()) text += ", ";
    text += object->ref;
  }
  return text;
}

std::optional<Result<void>> RolloutWait::settle() {
  std::vector<Tracked*> failed;
  bool allReady = true;
  for (Tracked& object : tracked_) {
    if (object.ready && !object.announced) {
      logLine("Ready: " + object.ref);
      object.announced = true;
    }
    if (!object.ready && object.verdict.progress == Progress::failed) failed.push_back(&object);
    allReady = allReady && object.ready;
  }
  if (!failed.empty()) {
    auto reported = report(failed, false);
    if (!reported) return reported;
    return fail("Rollout failed: " + refList(failed));
  }
  if (!allReady) return std::nullopt;
  logLine("All " + countObjects(tracked_.size()) + " ready in " + formatElapsed(Clock::now() - start_));
  return Result<void>{};
}

void RolloutWait::reportProgress(const std::vector<Tracked*>& waiting) {
  Clock::time_point now = Clock::now();
  if (now < nextReport_) return;
  std::string& text = progress_;
  text = "Still waiting for: ";
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (i > 0) text += ", ";
    text.append(waiting[i]->ref).append(" (").append(waiting[i]->verdict.text).append(")");
  }
  logLine(text);
  while (nextReport_ <= now) nextReport_ = deadlineAfter(nextReport_, request_.timing.reportEvery);
}

std::optional<Result<void>> RolloutWait::afterPoll(const std::optional<std::string>& unreadable,
                                                   int& failedPolls) {
  // A poll cut short at the deadline is neither read nor failed: the wait's
  // time is up.
  if (outOfTime_) return std::nullopt;
  if (unreadable) {
    if (++failedPolls < kFailedPollsAllowed) return std::nullopt;
    return fail("Rollout failed: cannot read the status: " + *unreadable);
  }
  failedPolls = 0;
  return settle();
}

Result<void> RolloutWait::pollUntilDone() {
  if (tracked_.empty()) return {};
  const WaitSettings& settings = request_.settings;
  logLine("Waiting for " + countObjects(tracked_.size()) + " to become ready (timeout " +
          settings.timeoutText + ")");
  start_ = Clock::now();
  deadline_ = deadlineAfter(start_, settings.timeout);
  nextReport_ = deadlineAfter(start_, request_.timing.reportEvery);
  int failedPolls = 0;
  while (true) {
    const Clock::time_point pollStart = Clock::now();
    auto polled = pollOnce();
    if (!polled) return std::unexpected(polled.error());
    if (std::optional<Result<void>> end = afterPoll(*polled, failedPolls)) return *end;
    std::vector<Tracked*> waiting;
    for (Tracked& object : tracked_) {
      if (!object.ready) waiting.push_back(&object);
    }
    if (outOfTime_ || Clock::now() >= deadline_) {
      auto reported = report(waiting, true);
      if (!reported) return reported;
      return fail("Rollout timed out after " + settings.timeoutText + ": " + refList(waiting));
    }
    reportProgress(waiting);
    auto paused = pauseUntil(std::min(deadlineAfter(pollStart, request_.timing.pollEvery), deadline_));
    if (!paused) return paused;
  }
}

}  // namespace

Result<WaitSettings> parseWaitSettings(std::string_view waitTimeout, std::string_view waitFailAfter) {
  auto timeout = parseConfiguredDuration("waitTimeout", waitTimeout, "5m", "\"90s\", \"5m\" or \"1h30m\"");
  if (!timeout) return std::unexpected(timeout.error());
  auto failAfter =
      parseConfiguredDuration("waitFailAfter", waitFailAfter, "30s", "\"30s\", \"1m\" or \"1m30s\"");
  if (!failAfter) return std::unexpected(failAfter.error());
  WaitSettings settings;
  settings.timeout = timeout->limit;
  settings.timeoutText = std::move(timeout->text);
  settings.failAfter = failAfter->limit;
  settings.failAfterText = std::move(failAfter->text);
  return settings;
}

void collectRolloutObjects(const std::string& renderedPath, const std::string& source,
                           std::vector<RolloutObject>& objects) {
  auto read = readManifestObjects(renderedPath, source);
  if (!read) {
    logLine("Not waiting for the objects of " + source + ": " + read.error().message);
    return;
  }
  for (KubeObject& object : *read) objects.push_back({std::move(object), source});
}

Result<void> waitForRollout(const RolloutRequest& request) {
  RolloutWait rollout(request);
  return rollout.pollUntilDone();
}

}  // namespace quorvane
