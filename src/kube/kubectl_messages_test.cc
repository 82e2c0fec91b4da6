/*
 * Tests the parsing of kubectl's error text on two kinds of input: recorded output of the versions
 * in kCapturedVersions, read with readCapture, and short texts written here for the edge cases.
 * The recordings are checked by the start, line count and note flag of each message, the short
 * texts mostly by exact results. Several tests are tables of cases walked by one loop, where a
 * null pointer or nullopt stands for "nothing found".
 */
#include "kube/kubectl_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "world/kubectl_captures.h"

namespace quorvane {
namespace {

using testing::kCaptureDir;
using testing::readCapture;

struct Expected {
  std::string start;  // how the message begins
  std::size_t lines;
  bool note;
};

// A message's text has no final line feed, so it has one line more than line feeds: a text with
// one line feed gives 2.
std::size_t lineCount(const std::string& text) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every line of the captured errors ends up in exactly one message, the
// multi-line ones together, the read errors' list cut into its elements.
TEST(SplitKubectlMessages, CapturedErrorsOfBothVersions) {
  const std::string dir = std::string(kCaptureDir) + "/";
  // Added to the lines that name the conflicts: a single conflict stated on one line is expected
  // to span 1 + 11 = 12 lines, all in one message.
  const std::size_t advice = 11;  // kubectl's lines after a conflict
  // One row for each capture, with the messages expected in order. A version's own list is needed
  // where its wording or line count differs: in "apply-mixed-errors" the unknown kind takes one
  // line in v1.20 and two in v1.35. "apply-killed" expects no message at all.
  const struct {
    const char* capture;
    std::vector<Expected> v120;
    std::vector<Expected> v135;  // empty: as v1.20
  } cases[] = {
      {"apply-invalid-alone", {{"The Deployment \"bad\" is invalid: ", 3, false}}, {}},
      {"apply-invalid-one-cause",
       {{"The Deployment \"bad\" is invalid: spec.template.spec.containers[0].image: Required value", 1,
         false}},
       {}},
      {"apply-invalid-two",
       {{"Error from server (Invalid): error when creating \"" + dir + "0002-bad.yaml\"", 1, false},
        {"Error from server (Invalid): error when creating \"" + dir + "0003-bad2.yaml\"", 1, false}},
       {}},
      {"apply-forbidden-get",
       {{"Error from server (Forbidden): error when retrieving current configuration of:", 4, false}},
       {}},
      {"apply-forbidden-patch",
       {{"Error from server (Forbidden): error when applying patch:", 6, false}},
       {}},
      {"apply-parse-error", {{"error: error parsing " + dir + "0002-parse.yaml: ", 1, false}}, {}},
      {"apply-client-errors",
       {{"error parsing " + dir + "0002-parse.yaml: ", 1, false},
        {"error validating \"" + dir + "0003-nokind.yaml\": ", 1, false}},
       {}},
      {"apply-mixed-errors",
       {{"error parsing " + dir +
             "0002-parse.yaml: error converting YAML to JSON: yaml: line 5: did not "
             "find expected ',' or ']'",
         1, false},
        {"error validating \"" + dir + "0005-nokind.yaml\": ", 1, false},
        {"unable to recognize \"" + dir + "0006-widget.yaml\": no matches for kind \"Widget\"", 1, false},
        {"Error from server (Invalid): error when creating \"" + dir + "0003-bad.yaml\"", 1, false},
        {"Error from server (Invalid): error when creating \"" + dir + "0007-bad2.yaml\"", 1, false}},
       {{"error parsing " + dir + "0002-parse.yaml: ", 1, false},
        {"error validating \"" + dir + "0005-nokind.yaml\": ", 1, false},
        {"resource mapping not found for name: \"gadget\" namespace: \"\" from \"" + dir +
             "0006-widget.yaml\"",
         2, false},
        {"Error from server (Invalid): error when creating \"" + dir + "0003-bad.yaml\"", 1, false},
        {"Error from server (Invalid): error when creating \"" + dir + "0007-bad2.yaml\"", 1, false}}},
      {"apply-namespace-mismatch", {{"error: the namespace from the provided object", 1, false}}, {}},
      {"apply-warnings",
       {{"Warning: resource configmaps/settings is missing", 1, true},
        {"Warning: policy/v1beta1 PodDisruptionBudget is deprecated", 1, true}},
       {}},
      {"ssa-conflict-alone",
       {{"error: Apply failed with 1 conflict: conflict with \"kubectl-client-side-apply\" using apps/v1: "
         ".spec.replicas",
         1 + advice, false}},
       {}},
      {"ssa-conflicts-alone", {{"error: Apply failed with 3 conflicts: ", 5 + advice, false}}, {}},
      {"ssa-conflicts",
       {{"Apply failed with 3 conflicts: ", 4 + advice, false},
        {"Apply failed with 1 conflict: ", 1 + advice, false}},
       {}},
      {"delete-deleted",
       {{"warning: deleting cluster-scoped resources", 1, true}},
       {{"Warning: deleting cluster-scoped resources", 1, true}}},
      {"delete-two-failures",
       {{"Error from server (Forbidden): configmaps \"settings\" is forbidden", 1, false},
        {"Error from server (InternalError): Internal error occurred: etcdserver: request timed out", 1,
         false}},
       {}},
      {"apply-killed", {}, {}},
      {"diff-invalid", {{"The Deployment \"bad\" is invalid: ", 3, false}}, {}},
  };
  for (const auto& c : cases) {
    for (const std::string& version : testing::kCapturedVersions) {
      // Since an empty v135 means the v1.20 list, a row cannot expect messages in v1.20 and none
      // in v1.35.
      const std::vector<Expected>& expected = version == "v1.35" && !c.v135.empty() ? c.v135 : c.v120;
      testing::KubectlCapture capture = readCapture(version, c.capture);
      std::vector<KubectlMessage> messages = splitKubectlMessages(capture.errors);
      // Must stop the test on a mismatch, because the loop below uses one index for both vectors.
      ASSERT_EQ(messages.size(), expected.size()) << version << " " << c.capture;
      std::size_t lines = 0;
      for (std::size_t i = 0; i < messages.size(); ++i) {
        // Names the version, capture and message in each failure below, which would otherwise not
        // tell which row it came from.
        SCOPED_TRACE(version + " " + c.capture + " #" + std::to_string(i));
        // Only the start is compared, so the tail of a message may differ between versions; the
        // line count below catches lines lost from its end or wrongly joined to it.
        EXPECT_THAT(messages[i].text, ::testing::StartsWith(expected[i].start));
        EXPECT_EQ(lineCount(messages[i].text), expected[i].lines) << messages[i].text;
        EXPECT_EQ(messages[i].note, expected[i].note);
        EXPECT_FALSE(messages[i].text.ends_with('\n'));
        lines += lineCount(messages[i].text);
      }
      // The list's elements share a line: only messages of their own lines
      // add up to the stream's lines.
      if (std::string(c.capture) != "apply-mixed-errors") {
        // Comparing with the number of line feeds needs captures in which each line ends with one
        // and none is blank, since kubectlLines drops blank lines.
        EXPECT_EQ(lines,
                  static_cast<std::size_t>(std::count(capture.errors.begin(), capture.errors.end(), '\n')))
            << version << " " << c.capture;
      }
    }
  }
}

TEST(SplitKubectlMessages, ALineOfAnUnknownFormBeginsAMessageOfItsOwn) {
  // The carriage return is stripped, and the blank lines are dropped before the continuation
  // check, although one begins with two spaces, so "* a field" still joins "something else" across
  // them. The last line has no line feed and must not be lost.
  std::vector<KubectlMessage> messages = splitKubectlMessages(
      "error: something new\r\nsomething else\n\n   \n* a field\n"
      "W0102 10:00:00.000000    1234 warnings.go:70] old API\n"
      "I0102 10:00:00.000000    1234 request.go:655] Throttling request took 1.1s\n"
      "E0102 10:00:00.000000    1234 memcache.go:265] couldn't get resource list\n"
      "- .spec.replicas");
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].text, "error: something new");
  EXPECT_EQ(messages[1].text, "something else\n* a field");
  EXPECT_FALSE(messages[1].note);
  EXPECT_TRUE(messages[2].note);
  EXPECT_TRUE(messages[3].note);
  // klog's error lines are no notes, unlike its "W" and "I" lines, so a caller that skips notes
  // still sees them.
  EXPECT_FALSE(messages[4].note);
  EXPECT_EQ(messages[4].text,
            "E0102 10:00:00.000000    1234 memcache.go:265] couldn't get resource list\n- .spec.replicas");
  // A continuation with nothing before it is a message.
  messages = splitKubectlMessages("* alone\n");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "* alone");
  EXPECT_TRUE(splitKubectlMessages("").empty());
  EXPECT_TRUE(splitKubectlMessages("\n\n").empty());
}

TEST(SplitKubectlMessages, AListIsCutOnlyBeforeAKnownElement) {
  // The first line holds four elements: the quoted ']' inside it does not end the list, as only
  // the message's last character is checked, and ", something else" stays with its element because
  // no known element starts so. "[not, a list" has no closing bracket and stays whole. The last
  // list loses its "error: ".
  std::vector<KubectlMessage> messages = splitKubectlMessages(
      "[error parsing /d/0001-a.yaml: did not find expected ',' or ']', open /d/0002-b.yaml: permission "
      "denied, error reading x, something else, unable to decode \"/d/0003-c.yaml\": bad]\n"
      "[not, a list\n"
      "error: [error when creating \"/d/0004-d.yaml\": no, Error from server (NotFound): gone]\n");
  std::vector<std::string> texts;
  for (const KubectlMessage& message : messages) texts.push_back(message.text);
  EXPECT_THAT(texts, ::testing::ElementsAre(
                         "error parsing /d/0001-a.yaml: did not find expected ',' or ']'",
                         "open /d/0002-b.yaml: permission denied", "error reading x, something else",
                         "unable to decode \"/d/0003-c.yaml\": bad", "[not, a list",
                         "error when creating \"/d/0004-d.yaml\": no", "Error from server (NotFound): gone"));
}

TEST(BatchLinkIn, TheFirstPathUnderTheDirectory) {
  // The link ends at the quote, colon or comma that follows the path, or with the text. Of two
  // paths in one text the first counts, so 0004-x.yaml is found and not 0005-y.yaml. In
  // "/w/batch-1/: x" the colon follows the slash at once, which leaves an empty link and therefore
  // nothing.
  const struct {
    const char* text;
    std::optional<std::string> link;
  } cases[] = {
      {"error when creating \"/w/batch-1/0002-web.yaml\": x", "0002-web.yaml"},
      {"error parsing /w/batch-1/0002-parse.yaml: error converting", "0002-parse.yaml"},
      {"from server for: \"/w/batch-1/0003-a.yml\": no", "0003-a.yml"},
      {"[error parsing /w/batch-1/0001-a.yaml, x]", "0001-a.yaml"},
      {"for: \"/w/batch-1/0004-x.yaml\": error when patching \"/w/batch-1/0005-y.yaml\"", "0004-x.yaml"},
      {"error reading /w/batch-1/0006-z.yaml", "0006-z.yaml"},
      // Another directory whose name begins the same, or none at all.
      {"error when creating \"/w/batch-12/0002-web.yaml\": x", std::nullopt},
      {"error reading [/w/batch-1]: recognized file extensions", std::nullopt},
      {"error reading /w/batch-1/: x", std::nullopt},
      {"The Deployment \"bad\" is invalid: x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(batchLinkIn(c.text, "/w/batch-1"), c.link) << c.text;
}

TEST(InvalidObjectIn, KubectlsFormOfAnInvalidObject) {
  // Each rejected text fails at another step: it does not begin with "The ", has no quoted name,
  // lacks "is invalid" after the name, or has a kind of two words.
  const struct {
    const char* text;
    const char* kind;  // nullptr: none
    const char* name;
  } cases[] = {
      {"The Deployment \"bad\" is invalid: \n* spec: Required value", "Deployment", "bad"},
      {"The CustomResourceDefinition \"widgets.example.com\" is invalid: metadata.annotations: Too long: "
       "must have at most 262144 bytes",
       "CustomResourceDefinition", "widgets.example.com"},
      {"error: The Widget \"w\" is invalid: spec.size: Invalid value", "Widget", "w"},
      {"Error from server (Invalid): error when creating \"/d/0002-bad.yaml\": Deployment.apps \"bad\" is "
       "invalid: [x]",
       nullptr, nullptr},
      {"The request is invalid", nullptr, nullptr},
      {"The Deployment \"bad\" was fine", nullptr, nullptr},
      {"The big Deployment \"bad\" is invalid", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<InvalidObject> found = invalidObjectIn(c.text);
    if (c.kind == nullptr) {
      EXPECT_FALSE(found) << c.text;
    } else {
      ASSERT_TRUE(found) << c.text;
      EXPECT_EQ(found->kind, c.kind);
      EXPECT_EQ(found->name, c.name);
    }
  }
}

TEST(ResourceIn, TheFirstResourceAndNameOfTheMessage) {
  // Only the word right before a quote can be the resource, so "Operation cannot be fulfilled on"
  // is passed over. The group is all that follows the first dot, further dots included. "User" is
  // rejected for its capital letter, and the last text because its quote is never closed.
  const struct {
    const char* text;
    const char* resource;  // nullptr: none
    const char* group;
    const char* name;
  } cases[] = {
      {"Error from server (Forbidden): configmaps \"settings\" is forbidden: User \"system:x\" cannot",
       "configmaps", "", "settings"},
      {"Error from server (Conflict): Operation cannot be fulfilled on deployments.apps \"web\": the object",
       "deployments", "apps", "web"},
      {"Error from server (NotFound): clusterroles.rbac.authorization.k8s.io \"reader\" not found",
       "clusterroles", "rbac.authorization.k8s.io", "reader"},
      {"Error from server (InternalError): Internal error occurred: etcdserver: request timed out", nullptr,
       nullptr, nullptr},
      {"Error from server (Forbidden): User \"x\" cannot list", nullptr, nullptr, nullptr},
      {"no quote closes \"this", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<NamedResource> found = resourceIn(c.text);
    // A null resource comes with a null group and name, which must not be compared with a
    // std::string.
    if (c.resource == nullptr) {
      EXPECT_FALSE(found) << c.text;
    } else {
      ASSERT_TRUE(found) << c.text;
      EXPECT_EQ(found->resource, c.resource);
      EXPECT_EQ(found->group, c.group);
      EXPECT_EQ(found->name, c.name);
    }
  }
}

TEST(PrintedKind, LowerCaseKindAndGroup) {
  // printedKind reads only the API version and the kind; "v1" has no group, so nothing is added
  // after "configmap".
  EXPECT_EQ(printedKind({"apps/v1", "Deployment", "", "web"}), "deployment.apps");
  EXPECT_EQ(printedKind({"v1", "ConfigMap", "", "x"}), "configmap");
  EXPECT_EQ(printedKind({"rbac.authorization.k8s.io/v1", "ClusterRole", "", "r"}),
            "clusterrole.rbac.authorization.k8s.io");
  // The plural is built from the kind and never the other way round, so "configmap" is not
  // accepted for ConfigMaps. "Polic" yields "polics" and "polices" but not "policies", as "ies"
  // replaces only a final "y".
  const struct {
    const char* resource;
    const char* kind;
    bool plural;
  } cases[] = {
      {"configmaps", "ConfigMap", true},   {"networkpolicies", "NetworkPolicy", true},
      {"ingresses", "Ingress", true},      {"endpoints", "Endpoints", true},
      {"deployments", "ConfigMap", false}, {"configmap", "ConfigMaps", false},
      {"policies", "Polic", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pluralOfKind(c.resource, c.kind), c.plural) << c.resource;
}

}  // namespace
}  // namespace quorvane
