/*
 * Feeds JSON as kubectl prints it through the parsers of the status module, then checks the
 * verdicts, selections and log texts derived from it. An input thus travels from raw text to a
 * parsed status and on to a judgement or a sentence, so a change in the parsers can break these
 * tests as well as one in the judging. Expected texts are compared whole in nearly every case,
 * which makes the wording part of the contract. No process or clock is involved and the tests
 * share no state, so they can run in any order.
 */
#include "kube/rollout_status.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// Parses JSON that must hold exactly one object. A bare object is accepted as well as a List,
// because kubectl prints the bare form when a single name is asked for. On bad input the test is
// marked as failed but goes on with a default status, so one broken case does not hide the others.
ObjectStatus object(const std::string& json) {
  auto objects = parseObjectList(json);
  // The streamed text is evaluated only when the expectation fails, so error() is not read on a
  // result that holds a value.
  EXPECT_TRUE(objects.has_value()) << json << ": " << objects.error().message;
  // An empty List parses without an error, so the size has to be checked too before front() is
  // called.
  if (!objects || objects->size() != 1) return {};
  return objects->front();
}

// One row of the table below. The name is printed when an expectation fails, since the loop itself
// gives no hint which row was at fault.
struct JudgeCase {
  const char* name;
  const char* json;  // one object, as `kubectl get REF -o json` prints it
  Progress progress;
  const char* text;
};

// Takes each kind through its ready and waiting states, and its failed one where it has one. In
// the half-way Deployment 4 replicas run and 1 is updated, so 4 - 1 = 3 are old. In the
// partitioned StatefulSet 3 replicas less partition 2 leave 1 to update, so 1 updated is enough
// and the differing revisions do not matter.
TEST(JudgeObject, EachKindByItsOwnRules) {
  // Rows change as little as possible from a neighbour, so that one rule decides each. The
  // unobserved Deployment has all its counts equal and still waits, which shows that the
  // generation is looked at before the counts: they may describe the previous spec.
  const JudgeCase cases[] = {
      {"deployment rolled out",
       R"({"kind":"Deployment","metadata":{"name":"web","generation":2},"spec":{"replicas":3},
           "status":{"observedGeneration":2,"replicas":3,"updatedReplicas":3,"availableReplicas":3}})",
       Progress::ready, ""},
      {"deployment half way, old replicas still running",
       R"({"kind":"Deployment","metadata":{"name":"web","generation":2},"spec":{"replicas":3},
           "status":{"observedGeneration":2,"replicas":4,"updatedReplicas":1,"availableReplicas":3}})",
       Progress::waiting, "1 of 3 updated, 3 available, 3 old replicas pending termination"},
      {"deployment whose new generation is not observed yet",
       R"({"kind":"Deployment","metadata":{"name":"web","generation":3},"spec":{"replicas":1},
           "status":{"observedGeneration":2,"replicas":1,"updatedReplicas":1,"availableReplicas":1}})",
       Progress::waiting, "generation 3 not yet observed"},
      {"deployment without spec.replicas wants one, without status has none",
       R"({"kind":"Deployment","metadata":{"name":"web","generation":1},"spec":{}})",
       Progress::waiting, "generation 1 not yet observed"},
      {"deployment without spec.replicas, one available",
       R"({"kind":"Deployment","metadata":{"name":"web","generation":1},"spec":{},
           "status":{"observedGeneration":1,"replicas":1,"updatedReplicas":1,"availableReplicas":1}})",
       Progress::ready, ""},
      {"deployment past its progress deadline",
       R"({"kind":"Deployment","metadata":{"name":"web","generation":1},"spec":{"replicas":2},
           "status":{"observedGeneration":1,"conditions":[
             {"type":"Available","status":"False","reason":"MinimumReplicasUnavailable"},
             {"type":"Progressing","status":"False","reason":"ProgressDeadlineExceeded",
              "message":"ReplicaSet \"web-7d4b9\" has timed out progressing."}]}})",
       Progress::failed, "ProgressDeadlineExceeded: ReplicaSet \"web-7d4b9\" has timed out progressing."},
      {"statefulset ready with equal revisions",
       R"({"kind":"StatefulSet","metadata":{"name":"db","generation":4},"spec":{"replicas":2},
           "status":{"observedGeneration":4,"readyReplicas":2,"updatedReplicas":2,
                     "currentRevision":"db-1","updateRevision":"db-1"}})",
       Progress::ready, ""},
      {"statefulset whose revisions differ without a partition",
       R"({"kind":"StatefulSet","metadata":{"name":"db","generation":4},"spec":{"replicas":2},
           "status":{"observedGeneration":4,"readyReplicas":2,"updatedReplicas":2,
                     "currentRevision":"db-1","updateRevision":"db-2"}})",
       Progress::waiting, "2 of 2 ready, 2 updated"},
      {"statefulset with a partition needs only the replicas above it updated",
       R"({"kind":"StatefulSet","metadata":{"name":"db","generation":4},
           "spec":{"replicas":3,"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"partition":2}}},
           "status":{"observedGeneration":4,"readyReplicas":3,"updatedReplicas":1,
                     "currentRevision":"db-1","updateRevision":"db-2"}})",
       Progress::ready, ""},
      {"statefulset not all ready",
       R"({"kind":"StatefulSet","metadata":{"name":"db","generation":1},"spec":{"replicas":3},
           "status":{"observedGeneration":1,"readyReplicas":1,"updatedReplicas":3}})",
       Progress::waiting, "1 of 3 ready, 3 updated"},
      {"daemonset on every node",
       R"({"kind":"DaemonSet","metadata":{"name":"agent","generation":1},
           "status":{"observedGeneration":1,"desiredNumberScheduled":5,"updatedNumberScheduled":5,"numberAvailable":5}})",
       Progress::ready, ""},
      {"daemonset still updating",
       R"({"kind":"DaemonSet","metadata":{"name":"agent","generation":1},
           "status":{"observedGeneration":1,"desiredNumberScheduled":5,"updatedNumberScheduled":2,"numberAvailable":4}})",
       Progress::waiting, "2 of 5 updated, 4 available"},
      {"job complete",
       R"({"kind":"Job","metadata":{"name":"migrate"},
           "status":{"succeeded":1,"conditions":[{"type":"Complete","status":"True"}]}})",
       Progress::ready, ""},
      {"job failed",
       R"({"kind":"Job","metadata":{"name":"migrate"},
           "status":{"failed":3,"conditions":[{"type":"Failed","status":"True","reason":"BackoffLimitExceeded",
             "message":"Job has reached the specified backoff limit"}]}})",
       Progress::failed, "BackoffLimitExceeded: Job has reached the specified backoff limit"},
      {"job running",
       R"({"kind":"Job","metadata":{"name":"migrate"},"status":{"active":1,"failed":1}})",
       Progress::waiting, "0 succeeded, 1 active, 1 failed"},
      {"pod ready",
       R"({"kind":"Pod","metadata":{"name":"tool"},"status":{"phase":"Running",
           "conditions":[{"type":"Ready","status":"True"}]}})",
       Progress::ready, ""},
      {"pod succeeded without being ready",
       R"({"kind":"Pod","metadata":{"name":"tool"},"status":{"phase":"Succeeded",
           "conditions":[{"type":"Ready","status":"False"}]}})",
       Progress::ready, ""},
      {"pod failed",
       R"({"kind":"Pod","metadata":{"name":"tool"},"status":{"phase":"Failed","reason":"Evicted",
           "message":"The node was low on resource: memory."}})",
       Progress::failed, "phase Failed: Evicted: The node was low on resource: memory."},
      {"pod pending",
       R"({"kind":"Pod","metadata":{"name":"tool"},"status":{"phase":"Pending"}})",
       Progress::waiting, "phase Pending, not ready"},
      {"another kind with a Ready condition that is not yet True",
       R"({"apiVersion":"cert-manager.io/v1","kind":"Certificate","metadata":{"name":"tls"},
           "status":{"conditions":[{"type":"Ready","status":"False","reason":"Issuing","message":"Issuing certificate"}]}})",
       Progress::waiting, "Ready is False: Issuing: Issuing certificate"},
      {"another kind with a Ready condition that is True",
       R"({"kind":"Certificate","metadata":{"name":"tls"},"status":{"conditions":[{"type":"Ready","status":"True"}]}})",
       Progress::ready, ""},
      {"another kind without conditions is ready once it exists",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings"},"data":{"a":"b"}})",
       Progress::ready, ""},
  };
  for (const JudgeCase& c : cases) {
    // Progress and text are both compared: a ready verdict must carry an empty text, and a waiting
    // one must name the counts that hold it back.
    Verdict verdict = judgeObject(object(c.json));
    EXPECT_EQ(verdict.progress, c.progress) << c.name;
    EXPECT_EQ(verdict.text, c.text) << c.name;
  }
}

// Runs one pod with five containers through the filter and the description. Three are reported:
// migrate has terminated and is not waiting, and sidecar waits with ContainerCreating, a normal
// step of starting. Its earlier OOMKilled run does not count, since the present waiting reason
// alone decides.
TEST(FailingContainers, OnlyTheReasonsThatDoNotHealAndTheirDescription) {
  auto pods = parsePodList(R"({"kind":"List","items":[{"kind":"Pod","metadata":{"name":"web-7d4b9-x2x"},
    "status":{"phase":"Pending",
      "initContainerStatuses":[{"name":"migrate","restartCount":0,"state":{"terminated":{"exitCode":0}}}],
      "containerStatuses":[
        {"name":"api","restartCount":4,"state":{"waiting":{"reason":"CrashLoopBackOff",
           "message":"back-off 40s restarting failed container=api"}},
         "lastState":{"terminated":{"exitCode":1,"reason":"Error"}}},
        {"name":"proxy","restartCount":0,"state":{"waiting":{"reason":"ImagePullBackOff",
           "message":"Back-off pulling image \"registry.example.com/proxy:nope\""}},"lastState":{}},
        {"name":"sidecar","restartCount":1,"state":{"waiting":{"reason":"ContainerCreating"}},
         "lastState":{"terminated":{"exitCode":137,"reason":"OOMKilled"}}},
        {"name":"config","restartCount":0,"state":{"waiting":{"reason":"CreateContainerConfigError",
           "message":"secret \"db\" not found"}}}]}}]})");
  // An ASSERT is used here because the lines below dereference the result and call front(), which
  // must not happen on an error or an empty list.
  ASSERT_TRUE(pods.has_value()) << pods.error().message;
  ASSERT_EQ(pods->size(), 1u);
  // One init container and four ordinary ones, merged into a single list of five.
  ASSERT_EQ(pods->front().containers.size(), 5u);
  EXPECT_EQ(pods->front().containers.front().name, "migrate");  // init containers first

  std::vector<std::string> described;
  for (const FailingContainer& failing : failingContainers(pods->front())) {
    described.push_back(describeFailingContainer(failing));
  }
  // The three texts cover the optional parts. For api the back-off message is dropped, but the
  // exit code and the restarts are told. For proxy and config there is no earlier run and no
  // restart, so the message follows the reason directly.
  EXPECT_EQ(described, (std::vector<std::string>{
                           "container api in pod web-7d4b9-x2x: CrashLoopBackOff, exit code 1, "
                           "restarted 4 times",
                           "container proxy in pod web-7d4b9-x2x: ImagePullBackOff: Back-off "
                           "pulling image \"registry.example.com/proxy:nope\"",
                           "container config in pod web-7d4b9-x2x: CreateContainerConfigError: "
                           "secret \"db\" not found"}));
  for (const char* reason : {"CrashLoopBackOff", "ImagePullBackOff", "ErrImagePull",
                             "CreateContainerConfigError", "CreateContainerError", "InvalidImageName"}) {
    EXPECT_TRUE(isFailingReason(reason)) << reason;
  }
  // The match is exact and case-sensitive, and an empty reason, as a running container would have,
  // is not a failure.
  for (const char* reason : {"", "ContainerCreating", "PodInitializing", "crashloopbackoff"}) {
    EXPECT_FALSE(isFailingReason(reason)) << reason;
  }
  // Built by hand to reach the singular "1 time". The fields are given in order, so 1 is the
  // restart count and 2 the exit code; swapping them in the struct would show up here. The
  // trailing "Error" does not appear in the text.
  EXPECT_EQ(describeFailingContainer({"p", {"c", "CrashLoopBackOff", "", 1, 2, "Error"}}),
            "container c in pod p: CrashLoopBackOff, exit code 2, restarted 1 time");
}

// Five pods with overlapping labels, so that neither app nor tier alone gives the answer for the
// pair. One pod has no labels at all and must not turn up for any selector, nor break the building
// of the index.
TEST(PodIndex, MatchesEveryPairOfTheSelectorAndNothingForAnEmptyOne) {
  auto pods = parsePodList(R"({"kind":"PodList","items":[
    {"metadata":{"name":"web-1","labels":{"app":"web","tier":"front"}}},
    {"metadata":{"name":"web-canary","labels":{"app":"web","tier":"canary"}}},
    {"metadata":{"name":"api-1","labels":{"app":"api","tier":"front"}}},
    {"metadata":{"name":"bare"}},
    {"metadata":{"name":"web-2","labels":{"tier":"front","app":"web"}}}]})");
  ASSERT_TRUE(pods.has_value()) << pods.error().message;
  // The index keeps pointers into this vector, so the vector must stay alive and unchanged while
  // the index is used.
  PodIndex index(*pods);
  // Turns the pointers found into names, so that a mismatch prints readable text and the order of
  // the pods is compared too.
  auto names = [&](const Labels& selector) {
    std::vector<std::string> found;
    for (const PodStatus* pod : index.matching(selector)) found.push_back(pod->name);
    return found;
  };
  // web-2 lists its labels the other way round and is still found: the order of labels in the JSON
  // has no influence. The result keeps the order of the pods in the answer.
  EXPECT_EQ(names({{"app", "web"}, {"tier", "front"}}), (std::vector<std::string>{"web-1", "web-2"}));
  EXPECT_EQ(names({{"app", "web"}}), (std::vector<std::string>{"web-1", "web-canary", "web-2"}));
  EXPECT_EQ(names({{"tier", "front"}}), (std::vector<std::string>{"web-1", "api-1", "web-2"}));
  // Three pods have app=web but none has tier=back, and a pair without any pod must empty the
  // whole result rather than be skipped.
  EXPECT_EQ(names({{"app", "web"}, {"tier", "back"}}), std::vector<std::string>{});
  EXPECT_EQ(names({}), std::vector<std::string>{});
  // "a=b" and "a\0=b" style collisions cannot join two labels into one.
  EXPECT_FALSE(selects({{"app", "web"}}, {{"ap", "pweb"}}));
}

// Of six events three belong to the Deployment web: its own, that of its ReplicaSet web-7d4b9 and
// that of the pod given by name. The Normal event, the pod "other" and the ReplicaSet webshop-1
// are left out; the last one shows that the name must be followed by a dash, not just share a
// beginning.
TEST(WarningEvents, AboutTheObjectItsPodsAndReplicaSetsMostRecentLast) {
  auto events = parseEventList(R"({"kind":"List","items":[
    {"involvedObject":{"kind":"Pod","name":"web-1"},"type":"Warning","reason":"BackOff",
     "message":"Back-off restarting failed container","count":7,"lastTimestamp":"2026-12-15T11:44:30Z"},
    {"involvedObject":{"kind":"Pod","name":"web-1"},"type":"Normal","reason":"Pulled",
     "lastTimestamp":"2026-12-15T11:44:31Z"},
    {"involvedObject":{"kind":"ReplicaSet","name":"web-7d4b9"},"type":"Warning","reason":"FailedCreate",
     "message":"exceeded quota","lastTimestamp":null,"eventTime":"2026-12-15T11:44:05.000000Z"},
    {"involvedObject":{"kind":"ReplicaSet","name":"webshop-1"},"type":"Warning","reason":"FailedCreate"},
    {"involvedObject":{"kind":"Pod","name":"other"},"type":"Warning","reason":"BackOff"},
    {"involvedObject":{"kind":"Deployment","name":"web"},"type":"Warning","reason":"Odd",
     "metadata":{"creationTimestamp":"2026-12-15T11:44:00Z"}}]})");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  std::vector<std::string> described;
  for (const KubeEvent& event : warningEventsFor(*events, "Deployment", "web", {"web-1"})) {
    described.push_back(describeEvent(event));
  }
  // Oldest first, the reverse of the input. The times come from different fields:
  // creationTimestamp 11:44:00, eventTime 11:44:05 where lastTimestamp is null, and lastTimestamp
  // 11:44:30. An event without a message ends after its reason, and the count is told only above
  // one.
  EXPECT_EQ(described, (std::vector<std::string>{
                           "Deployment/web Odd", "ReplicaSet/web-7d4b9 FailedCreate: exceeded quota",
                           "Pod/web-1 BackOff: Back-off restarting failed container (7 times)"}));
  // With a limit of 1 the newest event must survive, so the cut is made at the old end of the
  // sorted list and not at its tail.
  EXPECT_EQ(warningEventsFor(*events, "Deployment", "web", {"web-1"}, 1).size(), 1u);
  EXPECT_EQ(warningEventsFor(*events, "Deployment", "web", {"web-1"}, 1).front().reason, "BackOff");
}

// Separates text that is not JSON from JSON of the wrong shape. The wait needs the difference
// between an error and an empty List: the first is an unreadable poll, the second means that
// nothing was found.
TEST(KubeStatus, AnswersThatAreNotAListAreErrors) {
  // rfind with position 0 is a test for the beginning of the text; what follows comes from the
  // JSON parser and is not pinned down.
  EXPECT_EQ(parseObjectList("").error().message.rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(parseObjectList(R"({"kind":"List","items":[)").error().message.rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(parseObjectList("[1, 2]").error().message, "not a Kubernetes List");
  EXPECT_EQ(parseObjectList(R"({"apiVersion":"v1"})").error().message, "not a Kubernetes List");
  // A List without items is refused rather than read as empty, or a damaged answer would look like
  // missing objects.
  EXPECT_EQ(parseObjectList(R"({"kind":"List"})").error().message, "not a Kubernetes List");
  auto empty = parseObjectList(R"({"apiVersion":"v1","items":[],"kind":"List","metadata":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Values of an unexpected type read as absent rather than failing the poll.
  ObjectStatus odd = object(R"({"kind":"Deployment","metadata":{"name":"w","generation":"2"},
      "spec":{"replicas":1.5,"selector":{"matchLabels":{"app":7}}},"status":{"replicas":null}})");
  // The generation is the string "2" here, not a number, so it reads as 0.
  EXPECT_EQ(odd.generation, 0);
  // 1.5 is no whole number, so the count stays unset.
  EXPECT_FALSE(odd.specReplicas.has_value());
  // The key is kept with an empty value, so the selector does not become empty through a value of
  // the wrong type.
  EXPECT_EQ(odd.matchLabels, (Labels{{"app", ""}}));
}

}  // namespace
}  // namespace quorvane
