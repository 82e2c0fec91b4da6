// kubectl's JSON answers, reduced to what the wait reads: for the tests of
// -wait (src/kube/rollout_test.cc and the end-to-end suite tests/wait_test.cc).
#pragma once

#include <string>
#include <vector>

namespace quorvane::testing {

// A List of `items`, as "kubectl get ... -o json" prints it.
inline std::string listJson(const std::vector<std::string>& items) {
  std::string json = R"({"apiVersion":"v1","kind":"List","metadata":{},"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) json += (i ? "," : "") + items[i];
  return json + "]}";
}

// A Deployment of 2 replicas selecting app=NAME, both running, `updated` of
// them updated and `available` available; ready with (2, 2).
inline std::string deploymentJson(const std::string& name, int updated, int available,
                                  const std::string& conditions = "[]") {
  return R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":")" + name +
         R"(","generation":2},"spec":{"replicas":2,"selector":{"matchLabels":{"app":")" + name +
         R"("}}},"status":{"observedGeneration":2,"replicas":2,"updatedReplicas":)" +
         std::to_string(updated) + R"(,"availableReplicas":)" + std::to_string(available) +
         R"(,"conditions":)" + conditions + "}}";
}

// A ConfigMap: ready as soon as it exists.
inline std::string configMapJson(const std::string& name) {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name + R"("}})";
}

// A Job with the status fields `counts` (such as "\"succeeded\":1") and
// `conditions` (a JSON array).
inline std::string jobJson(const std::string& name, const std::string& counts,
                           const std::string& conditions) {
  return R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":")" + name +
         R"("},"spec":{},"status":{)" + counts + R"(,"conditions":)" + conditions + "}}";
}

// A pending pod labelled app=APP, with the container statuses `container`.
inline std::string podJson(const std::string& name, const std::string& app,
                           const std::string& container) {
  return R"({"kind":"Pod","metadata":{"name":")" + name + R"(","labels":{"app":")" + app +
         R"("}},"status":{"phase":"Pending","containerStatuses":[)" + container + "]}}";
}

// An event about the object KIND/NAME.
inline std::string eventJson(const std::string& kind, const std::string& name,
                             const std::string& type, const std::string& reason,
                             const std::string& message, int count, const std::string& time) {
  return R"({"involvedObject":{"kind":")" + kind + R"(","name":")" + name + R"("},"type":")" +
         type + R"(","reason":")" + reason + R"(","message":")" + message +
         R"(","count":)" + std::to_string(count) + R"(,"lastTimestamp":")" + time + R"("})";
}

// Container statuses of a container "api".
inline const std::string kImagePull =
    R"({"name":"api","restartCount":0,"state":{"waiting":{"reason":"ImagePullBackOff",)"
    R"("message":"Back-off pulling image \"registry.example.com/web:nope\""}}})";
inline const std::string kCrashLoop =
    R"({"name":"api","restartCount":4,"state":{"waiting":{"reason":"CrashLoopBackOff",)"
    R"("message":"back-off 40s"}},"lastState":{"terminated":{"exitCode":1,"reason":"Error"}}})";
inline const std::string kRunning = R"({"name":"api","restartCount":0,"state":{"running":{}}})";
inline const std::string kCreating =
    R"({"name":"api","restartCount":0,"state":{"waiting":{"reason":"ContainerCreating"}}})";

}  // namespace quorvane::testing
