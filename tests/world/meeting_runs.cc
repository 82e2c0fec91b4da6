/*
 * Helps tests in which several runs work on one API server at once: it delays the server's
 * answers, takes arrival times from its request record and reads /proc for child processes. The
 * rules and the record live in the server that world() shares, so they last until it is reset.
 */
#include "world/meeting_runs.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "world/real_cluster.h"
#include "world/world.h"

namespace quorvane::testing {

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hostName() {
  // The last byte stays zero because gethostname may leave a truncated name without a terminator.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string configMapPath(const std::string& namespaceName, const std::string& name) {
  return "/api/v1/namespaces/" + namespaceName + "/configmaps/" + name;
}

void slowReads(const std::string& pattern, double seconds, int count) {
  KubeApiServer::Rule slow;
  slow.method = "GET";
  slow.pathGlob = pattern;
  slow.delaySeconds = seconds;
  slow.count = count;
  world().kubeApi().addRule(slow);
}

std::vector<double> requestTimes(const std::string& pattern) {
  std::regex expression(pattern);
  std::vector<double> times;
  for (const auto& request : world().kubeApi().requests()) {
    // The pattern must cover the whole "METHOD PATH"; the query is not part of it.
    if (std::regex_match(request.method + " " + request.path, expression)) times.push_back(request.time);
  }
  return times;
}

Interval span(const std::string& pattern) {
  std::vector<double> times = requestTimes(pattern);
  if (times.empty()) return {};
  return {*std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end())};
}

// Intervals that only touch do not overlap: {1, 3} and {3, 5} give false. A single request at 2,
// {2, 2}, does overlap {1, 3}.
bool overlap(const Interval& a, const Interval& b) { return a.start < b.end && b.start < a.end; }

std::size_t count(const std::vector<std::string>& messages, const std::string& pattern) {
  std::regex expression(pattern);
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return std::regex_match(m, expression);
  }));
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ignored;
  // Linux lists children under the thread that started them, so every task of the process is read.
  // If the process is already gone when its folder is opened, the list is empty.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

std::string waitingFor(const std::string& namespaceName, pid_t holder) {
  return "Waiting for the deployment lock of " + namespaceName + ", held by " + hostName() + " pid " +
         std::to_string(holder) + " since " + kLogTimePattern;
}

void writeManifests(const ClusterRun& run, const std::string& prefix, int count) {
  for (int i = 1; i <= count; ++i) {
    const std::string name = prefix + std::to_string(i);
    run.writeManifest(name + ".yaml", configMapManifest(name));
  }
}

}  // namespace quorvane::testing
