/*
 * Feeds JSON texts to the readers declared in kube/status.h and compares the fields they return,
 * or the text of the error they give. Most tests loop over a table of texts or check a few local
 * strings. For broken answers to the list reader, simdjson's own parse of the same text supplies
 * the expected result, so those refusals follow the linked library and not a list kept here.
 */
#include "kube/status.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <string>

namespace quorvane {
namespace {

// Of these five conditions one is to survive: the number and the string are no objects, Available
// is not kept, and Progressing comes twice with opposite statuses, so that the status tells which
// of the two was read.
const std::string kDeployment =
    R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"},"status":{"replicas":2,)"
    R"("conditions":[0,{"type":"Available"},{"type":"Progressing","status":"True"},"x",)"
    R"({"type":"Progressing","status":"False"}]}})";

// The answer of the issue that took 1.35 GB for 5 MB: one object, then a
// long run of items that are not objects, each two bytes.
std::string tinyItems(const std::string& first, std::size_t count) {
  std::string json = R"({"kind":"List","items":[)" + first;
  // Two bytes for each ",0" and two for the closing "]}", so the appends need no reallocation: a
  // count of 200000 adds 400002 bytes to what `first` takes.
  json.reserve(json.size() + 2 * count + 2);
  // The comma comes before each number, so `first` must be a complete item; an empty one would
  // leave the array starting with a comma.
  for (std::size_t i = 0; i < count; ++i) json += ",0";
  return json + "]}";
}

TEST(KubeStatus, ItemsThatAreNotObjectsAreSkippedAndNothingIsReservedByTheirCount) {
  auto objects = parseObjectList(tinyItems(kDeployment, 200000));
  ASSERT_TRUE(objects) << objects.error().message;
  ASSERT_EQ(objects->size(), 1u);
  // The list has 200001 items but one object. A reader that reserved by the number of items would
  // end with a capacity of at least 200001, while one that grows by what it keeps stays far below
  // 16.
  EXPECT_LT(objects->capacity(), 16u);
  EXPECT_EQ(objects->front().name, "web");
  EXPECT_EQ(objects->front().replicas, 2);
  // Of the conditions, only the first of a type the rules read.
  ASSERT_EQ(objects->front().conditions.size(), 1u);
  EXPECT_EQ(objects->front().conditions.front().type, "Progressing");
  EXPECT_EQ(objects->front().conditions.front().status, "True");

  auto pods = parsePodList(tinyItems(R"({"kind":"Pod","metadata":{"name":"p"},"status":{)"
                                     R"("containerStatuses":[1,{"name":"api"},null]}})",
                                     1000));
  ASSERT_TRUE(pods) << pods.error().message;
  ASSERT_EQ(pods->size(), 1u);
  ASSERT_EQ(pods->front().containers.size(), 1u);
  EXPECT_EQ(pods->front().containers.front().name, "api");

  auto events = parseEventList(tinyItems(R"({"type":"Warning","reason":"BackOff"})", 1000));
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().reason, "BackOff");
}

// The readers look at a few fields only, yet refuse an answer for exactly
// what the document reader refuses, with its text, wherever the fault lies.
TEST(KubeStatus, RefusesWhatTheDocumentReaderRefusesWithItsText) {
  // These brackets are never closed, so the answer that ends with them is both too deep and cut
  // short; which of the two is reported is left to simdjson.
  const std::string deep(1100, '[');
  // Nested arrays in the root object, the innermost holding `inner`: the
  // document reader's limit lies between 1022 and 1023 of them.
  auto nested = [](std::size_t depth, const std::string& inner) {
    // Each bracket opened is closed again, so with the values of `inner` used here nothing but the
    // depth can make such an answer invalid.
    return R"({"kind":"List","items":[],"x":)" + std::string(depth, '[') + inner + std::string(depth, ']') + "}";
  };
  // No verdict stands beside an answer, since the loop works it out. The list covers three
  // outcomes: broken JSON, valid JSON whose root is no object, such as [1, 2], and objects that
  // must be read although a field has an unexpected type, such as the phase 7 in the last one.
  const std::string answers[] = {
      "",
      "   ",
      "ConfigMap/old",
      "nul",
      "1 2",
      "\"text\"",
      "[1, 2]",
      "[1, 2,]",
      R"({"kind":"List","items":[]} x)",
      R"({"kind":"List","items":[]}})",
      R"({"kind":"List","items":[],"metadata":{"x":[1,2,}}})",
      R"({"kind":"List","items":[],"metadata":{"x":tru}})",
      R"({"kind":"List","items":[],"metadata":{"x":fals}})",
      R"({"kind":"List","items":[],"metadata":{"x":nulll}})",
      R"({"kind":"List","items":[],"metadata":{"x":01}})",
      R"({"kind":"List","items":[],"metadata":{"x":1e999}})",
      R"({"kind":"List","items":[],"metadata":{"x":"\q"}})",
      R"({"kind":"List","items":[],"metadata":{"x":"open})",
      R"({"kind":"List","items":[],"metadata":{"x" 1}})",
      R"({"kind":"List","items":[0,{"a":[}]})",
      R"({"kind":"List","items":[],"x":)" + deep,
      nested(1022, "1"),
      nested(1023, "1"),
      nested(1023, ""),
      nested(1024, ""),
      nested(1100, "{}"),
      R"({"kind":"List","items":[],"x":"\xff"})",
      R"({"kind":"List","items":[{"kind":"Pod","status":{"phase":7,"x":[true,false,null,{}]}}]})",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 80));
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::error_code expected = parser.parse(answer).get(root);
    auto read = parseObjectList(std::string_view(answer));
    // root holds an element only after a successful parse, so the error is tested before root is
    // asked for its type.
    if (expected != simdjson::SUCCESS) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "invalid JSON: " + std::string(simdjson::error_message(expected)));
    } else if (!root.is_object()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "not a Kubernetes List");
    } else {
      EXPECT_TRUE(read) << read.error().message;
    }
  }
}

TEST(KubeStatus, FoundObjectsForPruning) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<KubeObject> found;  // when `error` is empty
    std::string error = {};
  };
  // Each KubeObject is written as apiVersion, kind, namespace, name, so an empty third text means
  // no usable namespace. In the repeated-field case the later metadata is ignored as a whole and
  // not merged: its namespace x does not appear, and the later items of 7 does not replace the
  // array.
  const Case cases[] = {
      {"a List, in order",
       R"({"kind":"List","items":[{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"shop"}},)"
       R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","metadata":{"name":"r"}}]})",
       {{"v1", "ConfigMap", "shop", "a"}, {"rbac.authorization.k8s.io/v1", "ClusterRole", "", "r"}}},
      {"a single object", R"({"metadata":{"name":"a","namespace":"shop"},"kind":"ConfigMap","apiVersion":"v1"})",
       {{"v1", "ConfigMap", "shop", "a"}}},
      {"the first of a repeated field counts",
       R"({"items":[{"apiVersion":"v1","kind":"ConfigMap","kind":"Secret","metadata":{"name":"a","name":"b"},)"
       R"("metadata":{"namespace":"x"}}],"items":7})",
       {{"v1", "ConfigMap", "", "a"}}},
      {"a namespace that is not text", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":1}})",
       {{"v1", "ConfigMap", "", "a"}}},
      {"items that are no array, with metadata: the object itself",
       R"({"apiVersion":"v1","kind":"ConfigMap","items":{},"metadata":{"name":"a"}})", {{"v1", "ConfigMap", "", "a"}}},
      {"an empty List", R"({"kind":"List","items":[]})", {}},
      {"no items, no metadata", R"({"kind":"List"})", {}, "no List in kubectl's answer"},
      {"no object", "[1]", {}, "no List in kubectl's answer"},
      {"an item that is no object", R"({"items":[0]})", {},
       "an item without apiVersion, kind or metadata.name in kubectl's answer"},
      {"a name that is not text", R"({"items":[{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":1}}]})", {},
       "an item without apiVersion, kind or metadata.name in kubectl's answer"},
      {"not JSON", "ConfigMap/old", {},
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = c.json;
    auto found = parseFoundObjects(json);
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      // The whole message is compared. For text that is not JSON it is simdjson's sentence alone,
      // without the "invalid JSON: " that parseObjectList puts before it.
      EXPECT_EQ(found.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().message;
    // Compares all four fields of each object and the order of the objects; for the empty List it
    // also asks for an empty result in place of an error.
    EXPECT_EQ(*found, c.found);
  }
}

// The state's objects keep every label and annotation, which a write gives
// back; a value that is not text reads as empty, as elsewhere.
TEST(KubeStatus, TheStatesConfigMapAndLease) {
  std::string configMap =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"quorvane-objects","namespace":"dev",)"
      R"("resourceVersion":"4711","labels":{"app.kubernetes.io/managed-by":"quorvane","team":"shop"},)"
      R"("annotations":{"quorvane/r-0123456789abcdef":"https://h/a.git"}},)"
      R"("data":{"local":"quorvane-objects v1\n","r-0123456789abcdef":"x","r-0123456789abcdef":"y","n":1}})";
  auto read = parseConfigMap(configMap);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->name, "quorvane-objects");
  EXPECT_EQ(read->resourceVersion, "4711");
  EXPECT_EQ(read->labels, (Labels{{"app.kubernetes.io/managed-by", "quorvane"}, {"team", "shop"}}));
  EXPECT_EQ(read->annotations, (Labels{{"quorvane/r-0123456789abcdef", "https://h/a.git"}}));
  // Of the repeated r- key the first value, x, stays, and n keeps its key although its number
  // reads as empty text.
  EXPECT_EQ(read->data, (std::map<std::string, std::string>{
                            {"local", "quorvane-objects v1\n"}, {"n", ""}, {"r-0123456789abcdef", "x"}}));

  std::string lease =
      R"({"apiVersion":"coordination.k8s.io/v1","kind":"Lease","metadata":{"name":"quorvane-lock",)"
      R"("resourceVersion":"12","annotations":{"quorvane/host":"ci-7","quorvane/pid":"4242"}},)"
      R"("spec":{"holderIdentity":"0f3a","leaseDurationSeconds":15,"acquireTime":"2026-12-15T11:44:10.000000Z",)"
      R"("renewTime":"2026-12-15T11:44:15.500000Z","leaseTransitions":3}})";
  auto held = parseLease(lease);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->resourceVersion, "12");
  EXPECT_EQ(held->holderIdentity, "0f3a");
  EXPECT_EQ(held->leaseDurationSeconds, 15);
  EXPECT_EQ(held->acquireTime, "2026-12-15T11:44:10.000000Z");
  EXPECT_EQ(held->renewTime, "2026-12-15T11:44:15.500000Z");
  EXPECT_EQ(held->leaseTransitions, 3);
  EXPECT_EQ(held->annotations, (Labels{{"quorvane/host", "ci-7"}, {"quorvane/pid", "4242"}}));
  std::string free = R"({"kind":"Lease","metadata":{"name":"quorvane-lock"},"spec":{}})";
  auto freed = parseLease(free);
  ASSERT_TRUE(freed) << freed.error().message;
  EXPECT_EQ(freed->holderIdentity, "");
  // A missing holder reads as empty text, but a missing duration as no value, so it can be told
  // from a duration of 0.
  EXPECT_EQ(freed->leaseDurationSeconds, std::nullopt);

  std::string other = R"({"kind":"Secret","metadata":{"name":"quorvane-state"}})";
  EXPECT_EQ(parseConfigMap(other).error().message, "not a ConfigMap");
  EXPECT_EQ(parseLease(other).error().message, "not a Lease");
  std::string array = "[]";
  EXPECT_EQ(parseConfigMap(array).error().message, "not a ConfigMap");
  std::string broken = R"({"kind":"ConfigMap",)";
  // Only the 14 characters of the prefix are compared; the rest is the parser's own wording.
  EXPECT_EQ(parseConfigMap(broken).error().message.substr(0, 14), "invalid JSON: ");
}

// An empty commit is refused with the same words as a missing one, and a number as uri counts as
// no text. Fields that are not read, such as note, may hold nested values, and the order of uri
// and commit does not matter.
TEST(KubeStatus, StateRecords) {
  struct Case {
    const char* json;
    StateRecord record;  // when `error` is empty
    std::string error = {};
  } cases[] = {
      {R"({"uri":"https://deploy:xxxxx@h/a.git","commit":"0123abc"})", {"https://deploy:xxxxx@h/a.git", "0123abc"}},
      {R"({"commit":"c","note":[1,{}],"uri":"u"})", {"u", "c"}},
      {R"({"uri":"u"})", {}, "no \"commit\" text"},
      {R"({"uri":"u","commit":""})", {}, "no \"commit\" text"},
      {R"({"uri":7,"commit":"c"})", {}, "no \"uri\" text"},
      {R"(["u","c"])", {}, "not a JSON object"},
      {"0123abc", {}, "invalid JSON: "},
      {R"({"uri":"u","commit":"c"} x)", {}, "invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = parseStateRecord(c.json);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      // Compares as many characters as the expected text has, so "invalid JSON: " matches whatever
      // detail the parser adds after it.
      EXPECT_EQ(read.error().message.substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->uri, c.record.uri);
    EXPECT_EQ(read->commit, c.record.commit);
  }
}

}  // namespace
}  // namespace quorvane
