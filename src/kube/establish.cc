/*
 * Polls kubectl for the definitions just applied until each reports itself established or the time
 * runs out. The names are split into batches, each batch is one kubectl call, and the answers go
 * into one Reading whose entry i belongs to name i. The wait keeps that pairing as it drops
 * settled names, so a later poll asks only for the rest. An unreadable answer is remembered but
 * does not end the wait, whereas an error from the checkpoint does.
 */
#include "kube/establish.h"

#include <unordered_map>

#include "kube/definitions.h"
#include "kube/kubectl.h"
#include "kube/status.h"
#include "support/cancel.h"
#include "support/log.h"
#include "support/process.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;
using Reading = std::vector<std::optional<std::string>>;

// Why each of `names` is not established, from one answer of kubectl.
Result<void> readAnswer(const std::vector<std::string>& names, const ProcessResult& result,
                        Reading& reading) {
  std::unordered_map<std::string, std::optional<std::string>> found;
  // With one name missing kubectl prints no List at all, only the error.
  if (result.succeeded() || !trimLineBreaks(result.output).empty()) {
    std::string output = result.output;
    auto objects = parseObjectList(output);
    if (!objects) return std::unexpected(objects.error());
    for (const ObjectStatus& object : *objects) {
      found.insert_or_assign(object.name, notEstablished(object.conditions));
    }
  }
  // Follows `names` rather than kubectl's listing, because callers pair answers with names by
  // index. An empty entry means established.
  for (const std::string& name : names) {
    auto entry = found.find(name);
    reading.push_back(entry == found.end() ? std::optional<std::string>("not found") : entry->second);
  }
  return {};
}

Result<void> readBatch(const std::vector<std::string>& names, Clock::time_point deadline,
                       Reading& reading) {
  std::vector<std::string> arguments = {"get"};
  for (const std::string& name : names) arguments.push_back(definitionRef(name));
  arguments.insert(arguments.end(), {"-o", "json"});
  ProcessLimits limits;
  limits.deadline = deadline;
  auto result = runProcess("kubectl", arguments, limits);
  if (!result) return std::unexpected(result.error());
  if (result->cut != ProcessResult::Cut::no) return fail("no answer in time");
  // A failing exit caused only by missing names goes on, so that the names kubectl did list still
  // get their conditions read and the others become "not found".
  if (!result->succeeded() && !onlyNotFoundErrors(result->errors)) {
    std::string why = result->failure();
    std::string_view errors = trimLineBreaks(result->errors);
    if (!errors.empty()) why += ": " + std::string(errors);
    return fail(why);
  }
  return readAnswer(names, *result, reading);
}

class EstablishWait {
 public:
  explicit EstablishWait(const EstablishRequest& request)
      : request_(request), pending_(request.names), why_(request.names.size()) {}

  Result<void> run() {
    const Clock::time_point deadline = deadlineAfter(Clock::now(), request_.timeout.limit);
    while (true) {
      const Clock::time_point pollStart = Clock::now();
      auto read = readDefinitions(pending_, deadline);
      // Runs before the reading is used, so an error here ends the wait without logging the names
      // this reading found established.
      if (Result<void> going = checkpoint(); !going) return going;
      if (read) {
        settle(*read);
      } else if (lastFailure_.empty() || Clock::now() < deadline) {
        // A read cut short at the deadline says less than the failure
        // before it.
        lastFailure_ = read.error().message;
      }
      if (pending_.empty()) return {};
      if (Clock::now() >= deadline) return fail(timedOut());
      // Measured from the start of the poll, so time spent reading shortens the pause: with
      // pollEvery at 1000 ms, a read of 300 ms leaves 700 ms. A pause capped at the deadline is
      // still followed by one last read.
      auto paused = pauseUntil(std::min(deadlineAfter(pollStart, request_.pollEvery), deadline));
      if (!paused) return paused;
    }
  }

 private:
  Result<void> checkpoint() const {
    return request_.checkpoint ? request_.checkpoint() : Result<void>{};
  }

  // Logs what became established and keeps the others with their reason.
  void settle(const Reading& reading) {
    everRead_ = true;
    std::vector<std::string> still;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!reading[i]) {
        logLine(establishedLine(pending_[i]));
        continue;
      }
      still.push_back(pending_[i]);
      // Compacts the reasons in step with `still`: if the second of three names is established,
      // the reasons of the first and third land in entries 0 and 1, and entry 2 is left stale.
      why_[still.size() - 1] = *reading[i];
    }
    pending_ = std::move(still);
  }

  std::string timedOut() const {
    std::string message;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!message.empty()) message += "; ";
      const std::string why = everRead_ ? why_[i] : "cannot be read: " + lastFailure_;
      message += notEstablishedMessage(pending_[i], request_.timeout.text, why);
    }
    return message;
  }

  Result<void> pauseUntil(Clock::time_point until) const {
    auto before = checkpoint();
    if (!before) return before;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    bool stopped = left.count() > 0 && sleepUnlessStopped(left);
    // Asked before the signal is reported, so that the checkpoint's own error wins over the
    // generic stop message.
    auto after = checkpoint();
    if (!after) return after;
    if (stopped) return fail("Stopped by signal: " + signalName(stopSignal()));
    return {};
  }

  const EstablishRequest& request_;
  std::vector<std::string> pending_;  // not established yet, in order
  std::vector<std::string> why_;      // why, for each of pending_ (its first entries)
  bool everRead_ = false;
  std::string lastFailure_;
};

}  // namespace

Result<Reading> readDefinitions(const std::vector<std::string>& names, Clock::time_point deadline) {
  Reading reading;
  // All batches share one deadline, and the first that fails discards what earlier ones read.
  for (const std::vector<std::string>& batch : definitionReads(names)) {
    if (Result<void> read = readBatch(batch, deadline, reading); !read) {
      return std::unexpected(read.error());
    }
  }
  return reading;
}

Result<void> waitUntilEstablished(const EstablishRequest& request) {
  if (request.names.empty()) return {};
  return EstablishWait(request).run();
}

}  // namespace quorvane
