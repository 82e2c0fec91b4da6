// The tool's CPU per poll of -wait, beyond kubectl: reading kubectl's answers
// for 500 Deployments and the 2,000 pods of their namespace, judging each
// object, matching the pods to them by label and looking for failing
// containers, as one poll of a large namespace does (target: 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "kube/status.h"
#include "kube/rollout_status.h"

namespace {

// Generates kubectl-style JSON text, then times parsing it and judging what was parsed. One
// function writes a Deployment, another a pod; a list builder joins them, and the two finished
// answers are kept in statics, so each is built once per process. The app label ties the answers
// together: the pods of Deployment i carry the value its selector asks for. The poll benchmark
// parses both texts, indexes the pods and looks up those of each Deployment, while the second
// benchmark only parses pods.
constexpr int kObjects = 500;
// podJson makes replica 3 the crashing one, so this must be at least 4 for every Deployment to
// have its one failing pod. With 3, no pod would crash and the poll benchmark would end with an
// error.
constexpr int kPodsPerObject = 4;

// Splices the number into raw string literals. The status is that of a rollout under way: 4
// replicas are wanted, the 25% surge allows 1 more, so 5 exist, of which 2 are ready and 3
// unavailable. The end of the uid is zero-padded to 12 digits, so 42 gives 000000000042 and the
// uids stay distinct.
std::string deploymentJson(int i) {
  std::string n = std::to_string(i);
  return R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"annotations":{"deployment.kubernetes.io/revision":"3","kubectl.kubernetes.io/last-applied-configuration":"{\"apiVersion\":\"apps/v1\",\"kind\":\"Deployment\",\"metadata\":{\"name\":\"service-)" +
         n + R"(\"}}\n"},"creationTimestamp":"2026-12-15T10:00:00Z","generation":3,"labels":{"app":"service-)" +
         n + R"(","team":"shop"},"name":"service-)" + n +
         R"(","namespace":"shop","resourceVersion":"123456)" + n +
         R"(","uid":"7d4b9c1e-0000-4000-8000-)" + std::string(12 - n.size(), '0') + n +
         R"("},"spec":{"progressDeadlineSeconds":600,"replicas":4,"revisionHistoryLimit":10,"selector":{"matchLabels":{"app":"service-)" +
         n + R"("}},"strategy":{"rollingUpdate":{"maxSurge":"25%","maxUnavailable":"25%"},"type":"RollingUpdate"},"template":{"metadata":{"labels":{"app":"service-)" +
         n + R"(","team":"shop"}},"spec":{"containers":[{"image":"registry.example.com/service-)" + n +
         R"(:237e3cc5fae57a6c50b92d6be4eb07f4e3695410","imagePullPolicy":"IfNotPresent","name":"api","ports":[{"containerPort":8080,"protocol":"TCP"}],"readinessProbe":{"httpGet":{"path":"/healthz","port":8080,"scheme":"HTTP"},"periodSeconds":5},"resources":{"limits":{"memory":"256Mi"},"requests":{"cpu":"100m","memory":"128Mi"}}}],"dnsPolicy":"ClusterFirst","restartPolicy":"Always","terminationGracePeriodSeconds":30}}},"status":{"availableReplicas":2,"conditions":[{"lastTransitionTime":"2026-12-15T10:00:00Z","lastUpdateTime":"2026-12-15T10:00:00Z","message":"Deployment does not have minimum availability.","reason":"MinimumReplicasUnavailable","status":"False","type":"Available"},{"lastTransitionTime":"2026-12-15T10:00:00Z","lastUpdateTime":"2026-12-15T11:44:10Z","message":"ReplicaSet \"service-)" +
         n + R"(-7d4b9\" is progressing.","reason":"ReplicaSetUpdated","status":"True","type":"Progressing"}],"observedGeneration":3,"readyReplicas":2,"replicas":5,"unavailableReplicas":3,"updatedReplicas":2}})";
}

// The app label must stay the same as in deploymentJson's matchLabels, since the owner reference
// names a ReplicaSet and not the Deployment. For i = 7 and replica 3 the pod is
// service-7-7d4b9c5f6-x3z2q.
std::string podJson(int i, int replica) {
  std::string n = std::to_string(i);
  std::string pod = "service-" + n + "-7d4b9c5f6-x" + std::to_string(replica) + "z2q";
  // Switches several fields together: the container's state, lastState, ready flag and
  // restartCount, and the pod's Ready condition. The phase stays Running either way, so the
  // failure shows only in those fields.
  bool crashing = replica == 3;
  std::string state = crashing
      ? R"({"waiting":{"message":"back-off 40s restarting failed container=api pod=)" + pod + R"(","reason":"CrashLoopBackOff"}})"
      : R"({"running":{"startedAt":"2026-12-15T11:44:12Z"}})";
  // The remainders keep the address parts in range: i = 499 gives 249 in podIP. Deployments 250
  // apart therefore share pod addresses, which are not unique keys.
  return R"({"apiVersion":"v1","kind":"Pod","metadata":{"creationTimestamp":"2026-12-15T11:44:10Z","generateName":"service-)" +
         n + R"(-7d4b9c5f6-","labels":{"app":"service-)" + n +
         R"(","pod-template-hash":"7d4b9c5f6","team":"shop"},"name":")" + pod +
         R"(","namespace":"shop","ownerReferences":[{"apiVersion":"apps/v1","blockOwnerDeletion":true,"controller":true,"kind":"ReplicaSet","name":"service-)" +
         n + R"(-7d4b9c5f6","uid":"0b6f2d3e-1111-4222-8333-444455556666"}],"resourceVersion":"98765)" + n +
         R"(","uid":"5e1c7a2b-aaaa-4bbb-8ccc-ddddeeeeffff"},"spec":{"containers":[{"env":[{"name":"STAGE","value":"staging"},{"name":"LOG_LEVEL","value":"info"},{"name":"DATABASE_URL","valueFrom":{"secretKeyRef":{"key":"url","name":"db"}}}],"image":"registry.example.com/service-)" +
         n + R"(:237e3cc5fae57a6c50b92d6be4eb07f4e3695410","imagePullPolicy":"IfNotPresent","name":"api","ports":[{"containerPort":8080,"protocol":"TCP"}],"readinessProbe":{"failureThreshold":3,"httpGet":{"path":"/healthz","port":8080,"scheme":"HTTP"},"periodSeconds":5,"successThreshold":1,"timeoutSeconds":1},"resources":{"limits":{"memory":"256Mi"},"requests":{"cpu":"100m","memory":"128Mi"}},"terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","volumeMounts":[{"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount","name":"kube-api-access-abcde","readOnly":true}]}],"dnsPolicy":"ClusterFirst","enableServiceLinks":true,"nodeName":"node-)" +
         std::to_string(i % 7) + R"(","preemptionPolicy":"PreemptLowerPriority","priority":0,"restartPolicy":"Always","schedulerName":"default-scheduler","securityContext":{},"serviceAccount":"default","serviceAccountName":"default","terminationGracePeriodSeconds":30,"tolerations":[{"effect":"NoExecute","key":"node.kubernetes.io/not-ready","operator":"Exists","tolerationSeconds":300},{"effect":"NoExecute","key":"node.kubernetes.io/unreachable","operator":"Exists","tolerationSeconds":300}],"volumes":[{"name":"kube-api-access-abcde","projected":{"defaultMode":420,"sources":[{"serviceAccountToken":{"expirationSeconds":3607,"path":"token"}},{"configMap":{"items":[{"key":"ca.crt","path":"ca.crt"}],"name":"kube-root-ca.crt"}},{"downwardAPI":{"items":[{"fieldRef":{"apiVersion":"v1","fieldPath":"metadata.namespace"},"path":"namespace"}]}}]}}]},"status":{"conditions":[{"lastProbeTime":null,"lastTransitionTime":"2026-12-15T11:44:10Z","status":"True","type":"Initialized"},{"lastProbeTime":null,"lastTransitionTime":"2026-12-15T11:44:20Z","status":")" +
         (crashing ? "False" : "True") + R"(","type":"Ready"},{"lastProbeTime":null,"lastTransitionTime":"2026-12-15T11:44:20Z","status":"True","type":"ContainersReady"},{"lastProbeTime":null,"lastTransitionTime":"2026-12-15T11:44:10Z","status":"True","type":"PodScheduled"}],"containerStatuses":[{"containerID":"containerd://0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0","image":"registry.example.com/service-)" +
         n + R"(:237e3cc5fae57a6c50b92d6be4eb07f4e3695410","imageID":"registry.example.com/service-)" + n +
         R"(@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","lastState":)" +
         (crashing ? R"({"terminated":{"containerID":"containerd://aa","exitCode":1,"finishedAt":"2026-12-15T11:44:30Z","reason":"Error","startedAt":"2026-12-15T11:44:29Z"}})" : "{}") +
         R"(,"name":"api","ready":)" + (crashing ? "false" : "true") + R"(,"restartCount":)" +
         (crashing ? "4" : "0") + R"(,"started":true,"state":)" + state +
         R"(}],"hostIP":"10.0.0.)" + std::to_string(i % 7) + R"(","phase":"Running","podIP":"10.244.)" +
         std::to_string(i % 250) + "." + std::to_string(replica) +
         R"(","podIPs":[{"ip":"10.244.0.1"}],"qosClass":"Burstable","startTime":"2026-12-15T11:44:10Z"}})";
}

// Takes a function or a lambda that turns an index into the JSON of one object.
std::string listJson(int count, const auto& item) {
  std::string json = R"({"apiVersion":"v1","items":[)";
  for (int i = 0; i < count; ++i) {
    // The comma goes before each item but the first, as JSON allows none after the last; a count
    // of 0 gives an empty array.
    if (i > 0) json += ",";
    json += item(i);
  }
  return json + R"(],"kind":"List","metadata":{"resourceVersion":""}})";
}

// The reference stays valid until the process ends, because the string is a static built at the
// first call.
const std::string& objectsAnswer() {
  static const std::string json = listJson(kObjects, deploymentJson);
  return json;
}

const std::string& podsAnswer() {
  // Spreads one running index over Deployments and replicas: 7 becomes Deployment 1, replica 3.
  // Pods of one Deployment are thus neighbours in the list.
  static const std::string json = listJson(kObjects * kPodsPerObject, [](int i) {
    return podJson(i / kPodsPerObject, i % kPodsPerObject);
  });
  return json;
}

// What a poll does with the two answers once kubectl has given them.
void BM_PollOf500ObjectsAnd2000Pods(benchmark::State& state) {
  // Read in place, as the poll reads kubectl's captured output.
  std::string objectsText = objectsAnswer();
  // Copied before timing starts. Each iteration parses these same strings again, so parsing must
  // leave them readable.
  std::string podsText = podsAnswer();
  for (auto _ : state) {
    auto objects = quorvane::parseObjectList(objectsText);
    auto pods = quorvane::parsePodList(podsText);
    // The size is looked at only once both results are known to hold a value. SkipWithError does
    // not leave the loop by itself, hence the break.
    if (!objects || !pods || objects->size() != kObjects) {
      state.SkipWithError("the recorded answers do not read");
      break;
    }
    // Built inside the timed loop, as its cost belongs to each poll. The matches are pointers to
    // PodStatus, so keep pods and index in scope while they are used.
    quorvane::PodIndex index(*pods);
    // Starts at zero in each iteration, because the check below expects the count of a single
    // poll.
    std::size_t failing = 0;
    for (const quorvane::ObjectStatus& object : *objects) {
      quorvane::Verdict verdict = quorvane::judgeObject(object);
      // The verdict is not used otherwise, and the compiler could drop the work of judging.
      benchmark::DoNotOptimize(verdict);
      for (const quorvane::PodStatus* pod : index.matching(object.matchLabels)) {
        failing += quorvane::failingContainers(*pod).size();
      }
    }
    // One crashing container for each of 500 Deployments makes 500. If no labels matched, the sum
    // would be 0; if every pod matched every Deployment, it would be 250,000.
    if (failing != kObjects) {
      state.SkipWithError("pods were not matched to their Deployments");
      break;
    }
  }
  // A plain value, not a rate: the size of both texts together, in units of 1024 × 1024 bytes.
  state.counters["answer_MB"] =
      static_cast<double>(objectsText.size() + podsText.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PollOf500ObjectsAnd2000Pods)->Unit(benchmark::kMillisecond);

// The reading alone, to tell the JSON reader's share from the judging.
void BM_ReadPodList(benchmark::State& state) {
  std::string podsText = podsAnswer();
  for (auto _ : state) {
    auto pods = quorvane::parsePodList(podsText);
    benchmark::DoNotOptimize(pods);
  }
  // Total bytes over all iterations, from which the library reports the parsing speed in bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * podsText.size()));
}
BENCHMARK(BM_ReadPodList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
