#include "store/lease_lock.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "kube/kubectl_object.h"
#include "kube/status.h"
#include "support/cancel.h"
#include "support/duration.h"
#include "support/json.h"
#include "support/log.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kResource = "leases.coordination.k8s.io";
constexpr std::string_view kHostAnnotation = "quorvane/host";
constexpr std::string_view kPidAnnotation = "quorvane/pid";
// How long a call that takes the lock may hear nothing: it holds back no
// deployment, only its own wait.
constexpr std::chrono::seconds kTakeCallLimit{60};

// A call of the lock's: bounded; one that writes finishes even while the
// run stops, so that no Lease is left held by a call cut short.
ProcessLimits limitsFor(Clock::duration limit, bool writes) {
  ProcessLimits limits;
  limits.deadline = Clock::now() + limit;
  limits.passStop = !writes;
  return limits;
}

// Now in the API server's MicroTime form: "2026-12-15T11:44:10.123456Z".
std::string microTimeNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
  return text;
}

// An RFC 3339 time as seconds since the epoch; 0 for what does not read.
std::time_t epochSeconds(const std::string& text) {
  std::tm moment{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &moment.tm_year, &moment.tm_mon, &moment.tm_mday,
                  &moment.tm_hour, &moment.tm_min, &moment.tm_sec, &consumed) != 6) {
    return 0;
  }
  moment.tm_year -= 1900;
  moment.tm_mon -= 1;
  std::size_t at = static_cast<std::size_t>(consumed);
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  long offset = 0;
  int hours = 0, minutes = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-') &&
      std::sscanf(text.c_str() + at + 1, "%2d:%2d", &hours, &minutes) == 2) {
    offset = (text[at] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  } else if (at >= text.size() || text[at] != 'Z') {
    return 0;
  }
  return ::timegm(&moment) - offset;
}

std::string annotation(const LeaseObject& lease, std::string_view name) {
  for (const auto& [key, value] : lease.annotations) {
    if (key == name) return value;
  }
  return "";
}

// The holder the Lease names; what it does not say stays unknown.
LockHolder holderOf(const LeaseObject& lease) {
  LockHolder holder;
  holder.host = annotation(lease, kHostAnnotation);
  const std::string pid = annotation(lease, kPidAnnotation);
  if (!pid.empty() && pid.size() <= 18 && pid.find_first_not_of("0123456789") == std::string::npos) {
    holder.pid = std::stoll(pid);
  }
  holder.since = epochSeconds(lease.acquireTime);
  holder.token = lease.holderIdentity;
  return holder;
}

void appendLabels(std::string& out, JsonObject& object, std::string_view name, const Labels& values) {
  object.key(name);
  JsonObject members(out);
  for (const auto& [key, value] : values) members.text(key, value);
}

// `lease` as the JSON of a write into `place`.
std::string encodeLease(const ClusterPlace& place, const LeaseObject& lease) {
  Labels labels = lease.labels;
  std::erase_if(labels, [](const auto& label) { return label.first == kManagedByLabel; });
  labels.emplace_back(kManagedByLabel, kManagedByValue);
  std::string json;
  {
    JsonObject object(json);
    object.text("apiVersion", "coordination.k8s.io/v1").text("kind", "Lease").key("metadata");
    {
      JsonObject metadata(json);
      metadata.text("name", place.lease).text("namespace", place.namespaceName);
      if (!lease.resourceVersion.empty()) metadata.text("resourceVersion", lease.resourceVersion);
      appendLabels(json, metadata, "labels", labels);
      if (!lease.annotations.empty()) appendLabels(json, metadata, "annotations", lease.annotations);
    }
    object.key("spec");
    JsonObject spec(json);
    spec.text("holderIdentity", lease.holderIdentity)
        .number("leaseDurationSeconds", lease.leaseDurationSeconds.value_or(15))
        .text("acquireTime", lease.acquireTime)
        .text("renewTime", lease.renewTime)
        .number("leaseTransitions", lease.leaseTransitions);
  }
  return json;
}

// `lease` taken by `holder`: its annotations name the holder.
LeaseObject takenBy(LeaseObject lease, const LockHolder& holder, const LeaseTiming& timing) {
  std::erase_if(lease.annotations, [](const auto& entry) {
    return entry.first == kHostAnnotation || entry.first == kPidAnnotation;
  });
  lease.annotations.emplace_back(kHostAnnotation, holder.host);
  lease.annotations.emplace_back(kPidAnnotation, std::to_string(holder.pid));
  if (lease.holderIdentity != holder.token && !lease.resourceVersion.empty()) ++lease.leaseTransitions;
  lease.holderIdentity = holder.token;
  lease.leaseDurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(timing.lease).count();
  lease.acquireTime = lease.renewTime = microTimeNow();
  return lease;
}

Result<LeaseObject> readLease(KubectlAnswer& answer, const ClusterPlace& place) {
  auto lease = parseLease(answer.output);
  if (!lease) return fail("the Lease " + place.lease + " cannot be read: " + lease.error().message);
  return lease;
}

std::string withRole(const KubectlAnswer& answer, const ClusterPlace& place) {
  return answer.reason == "Forbidden" ? answer.error + "\n" + roleNeeded(place.namespaceName) : answer.error;
}

milliseconds untilDeadline(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

}  // namespace

struct LeaseLock::Shared {
  ClusterPlace place;
  LeaseTiming timing;
  LockHolder holder;
  LeaseObject lease;  // as this run last wrote it

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool released = false;
  std::optional<std::string> lost;
  std::string lastError;          // of the last renewal, when it failed
  Clock::time_point lastRenewal;  // when the last successful renewal was sent
  std::thread renewer;
};

LeaseLock::LeaseLock(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

LeaseLock::~LeaseLock() { release(); }

const LockHolder& LeaseLock::holder() const { return shared_->holder; }

Result<std::unique_ptr<LeaseLock>> LeaseLock::take(const ClusterPlace& place, const LockWait& wait,
                                                   LeaseTiming timing) {
  const std::string failed = "Could not take the deployment lock of " + place.target;
  auto shared = std::make_shared<Shared>();
  shared->place = place;
  shared->timing = timing;
  shared->holder = thisRunAsHolder();
  const Clock::time_point deadline = deadlineAfter(Clock::now(), wait.limit);
  // The Lease as last seen while another run held it, and since when (on
  // this run's clock) it has not changed.
  std::string seenVersion, seenRenewal;
  Clock::time_point unchangedSince = Clock::now();
  bool announced = false;
  while (true) {
    KubectlAnswer got = kubectlGetObject(place.namespaceName, kResource, place.lease, limitsFor(kTakeCallLimit, false));
    std::optional<LeaseObject> current;
    if (got.succeeded) {
      auto read = readLease(got, place);
      if (!read) return fail(failed + ": " + read.error().message);
      current = std::move(*read);
    } else if (got.reason != "NotFound") {
      return fail(failed + ": " + withRole(got, place));
    }

    const bool free = !current || current->holderIdentity.empty() || current->holderIdentity == shared->holder.token;
    bool stale = false;
    if (!free) {
      if (current->resourceVersion != seenVersion || current->renewTime != seenRenewal) {
        seenVersion = current->resourceVersion;
        seenRenewal = current->renewTime;
        unchangedSince = Clock::now();
      }
      const long long seconds = current->leaseDurationSeconds.value_or(0) > 0 ? *current->leaseDurationSeconds : 15;
      stale = Clock::now() - unchangedSince >= std::chrono::seconds(seconds);
    }
    if (free || stale) {
      LeaseObject wanted = takenBy(current.value_or(LeaseObject{}), shared->holder, timing);
      const Clock::time_point sent = Clock::now();
      KubectlAnswer written = kubectlWriteObject(place.namespaceName, current ? "replace" : "create",
                                                 encodeLease(place, wanted), limitsFor(kTakeCallLimit, true));
      if (written.succeeded) {
        auto read = readLease(written, place);
        if (!read) return fail(failed + ": " + read.error().message);
        shared->lease = std::move(*read);
        shared->holder.since = epochSeconds(shared->lease.acquireTime);
        shared->lastRenewal = sent;
        break;
      }
      // A create in a namespace that is not there.
      if (!current && written.reason == "NotFound") {
        return fail("The state namespace " + place.namespaceName + " does not exist");
      }
      // Another run came between: look again.
      if (written.reason == "Conflict" || written.reason == "AlreadyExists" || written.reason == "NotFound") continue;
      return fail(failed + ": " + withRole(written, place));
    }

    const LockHolder other = holderOf(*current);
    if (Clock::now() >= deadline) {
      return fail(failed + " within " + wait.text + ": held by " + other.describe());
    }
    if (!announced) {
      logLine("Waiting for the deployment lock of " + place.target + ", held by " + other.describe());
      announced = true;
    }
    if (sleepUnlessStopped(std::min(timing.retryEvery, untilDeadline(deadline)))) {
      return fail("Stopped while waiting for the deployment lock of " + place.target);
    }
  }

  std::unique_ptr<LeaseLock> taken(new LeaseLock(shared));
  auto renewer = startRenewal([shared] { renewLoop(shared); });
  if (!renewer) {
    taken->release();
    return fail(failed + ": " + renewer.error().message);
  }
  shared->renewer = std::move(*renewer);
  return taken;
}

void LeaseLock::renewLoop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  milliseconds next = s.timing.renewEvery;
  while (true) {
    s.wake.wait_for(lock, next, [&] { return s.stopping; });
    if (s.stopping) return;
    LeaseObject renewed = s.lease;
    renewed.renewTime = microTimeNow();
    lock.unlock();
    const Clock::time_point sent = Clock::now();
    KubectlAnswer answer = kubectlWriteObject(s.place.namespaceName, "replace", encodeLease(s.place, renewed),
                                              limitsFor(s.timing.renewEvery, true));
    std::optional<std::string> why;
    if (answer.succeeded) {
      auto read = readLease(answer, s.place);
      lock.lock();
      if (read) {
        s.lease = std::move(*read);
        s.lastRenewal = sent;
        s.lastError.clear();
        next = s.timing.renewEvery;
      } else {
        s.lastError = read.error().message;
        next = s.timing.retryEvery;
      }
      continue;
    }
    if (answer.reason == "Conflict") {
      KubectlAnswer got = kubectlGetObject(s.place.namespaceName, kResource, s.place.lease,
                                           limitsFor(s.timing.renewEvery, true));
      auto read = got.succeeded ? readLease(got, s.place) : Result<LeaseObject>(fail(got.error));
      why = read && read->holderIdentity != s.holder.token
                ? "the lock was taken by " + holderOf(*read).describe()
                : std::string("the Lease was changed by another writer");
    } else if (answer.reason == "NotFound") {
      why = "the Lease was deleted";
    }
    lock.lock();
    if (s.stopping) return;
    if (why) {
      s.lost = std::move(why);
      return;
    }
    s.lastError = answer.error;
    next = s.timing.retryEvery;
  }
}

std::optional<std::string> LeaseLock::lost() const {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.released) return "the lock was released";
  if (s.lost) return s.lost;
  // A renewal may be failing, or stuck until its deadline.
  auto stale = staleLease(s.lastRenewal, s.timing);
  if (stale && !s.lastError.empty()) *stale += ": " + s.lastError;
  return stale;
}

void LeaseLock::release(bool) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.released) return;
    s.released = true;
    s.stopping = true;
  }
  s.wake.notify_all();
  if (s.renewer.joinable()) s.renewer.join();
  for (int attempt = 0; attempt < 3; ++attempt) {
    LeaseObject freed = s.lease;
    freed.holderIdentity.clear();
    std::erase_if(freed.annotations, [](const auto& entry) {
      return entry.first == kHostAnnotation || entry.first == kPidAnnotation;
    });
    freed.renewTime = microTimeNow();
    KubectlAnswer answer = kubectlWriteObject(s.place.namespaceName, "replace", encodeLease(s.place, freed),
                                              limitsFor(s.timing.renewEvery, true));
    if (answer.succeeded || answer.reason != "Conflict") return;
    // A renewal came between, or another run has it by now.
    KubectlAnswer got = kubectlGetObject(s.place.namespaceName, kResource, s.place.lease,
                                         limitsFor(s.timing.renewEvery, true));
    if (!got.succeeded) return;
    auto read = readLease(got, s.place);
    if (!read || read->holderIdentity != s.holder.token) return;
    s.lease = std::move(*read);
  }
}

}  // namespace quorvane
