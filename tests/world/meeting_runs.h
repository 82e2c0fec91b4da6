// For the suites of runs that meet in the cluster (cluster_locks_test.cc,
// cluster_lease_test.cc): API server requests held back to make runs
// overlap, when requests came, the processes a run started, and the log
// lines that name a lock's holder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "world/cluster_run.h"

namespace quorvane::testing {

// A log time as a pattern: "YYYY/MM/DD HH:MM:SS".
inline const std::string kLogTimePattern = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Polls `ready` every 50 ms for up to 30 seconds.
template <class Ready>
bool eventually(Ready ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double epochSeconds();
std::string hostName();

// "/api/v1/namespaces/NAMESPACE/configmaps/NAME".
std::string configMapPath(const std::string& namespaceName, const std::string& name);

// Every GET of the world's API server whose path matches `pattern` (a glob)
// waits `seconds`: the first `count` of them, or every one with 0. A
// kubectl apply reads its object first, so its apply is held as long.
void slowReads(const std::string& pattern, double seconds, int count = 0);

// When the requests whose "METHOD PATH" matches `pattern` (a regular
// expression) came, in order.
std::vector<double> requestTimes(const std::string& pattern);

// From the first to the last request that matches `pattern`; {0, 0} for none.
struct Interval {
  double start = 0;
  double end = 0;
};
Interval span(const std::string& pattern);
bool overlap(const Interval& a, const Interval& b);

// How many of `messages` match `pattern`.
std::size_t count(const std::vector<std::string>& messages, const std::string& pattern);

// The processes `pid` started that still run.
std::vector<pid_t> childrenOf(pid_t pid);

// The log line of a run waiting for the lock of `namespaceName` held by
// the process `holder` of this host, as a pattern.
std::string waitingFor(const std::string& namespaceName, pid_t holder);

// Writes `count` manifests into `run`'s folder: ConfigMaps named PREFIX1,
// PREFIX2, ...
void writeManifests(const ClusterRun& run, const std::string& prefix, int count);

}  // namespace quorvane::testing
