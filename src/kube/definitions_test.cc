/*
 * Checks the definition rules with hand-made objects and condition lists, without a cluster. Most
 * tests are tables whose rows differ in one respect from a row that matches. The conditions are
 * not built by hand as structs: they go through the JSON status reader first, so the wording is
 * tested on what that reader delivers.
 */
#include "kube/definitions.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// An object matches when both group and kind match one entry; its version, namespace and name play
// no part.
TEST(Definitions, WhichObjectsADefinitionOfTheRunDefines) {
  const std::vector<DefinedKind> definitions = {{"example.com", "Widget"},
                                                {"gateway.networking.k8s.io", "GatewayClass"}};
  const struct {
    KubeObject object;
    bool defined;
  } cases[] = {
      {{"example.com/v1", "Widget", "", "w"}, true},
      {{"example.com/v1beta2", "Widget", "ns", "w"}, true},  // any version of the group
      {{"gateway.networking.k8s.io/v1", "GatewayClass", "", "eg"}, true},
      {{"example.com/v1", "Gadget", "", "g"}, false},           // another kind of the group
      {{"other.example.com/v1", "Widget", "", "w"}, false},     // the kind in another group
      {{"example.com/v1", "widget", "", "w"}, false},           // kinds match exactly
      {{"v1", "Widget", "", "w"}, false},                       // the core group is never defined
      {{"networking.k8s.io/v1", "IngressClass", "", "nginx"}, false},
  };
  // The object's reference is printed on failure, to tell the rows apart.
  for (const auto& c : cases) {
    EXPECT_EQ(definedBy(definitions, c.object), c.defined) << kubeRef(c.object);
  }
  // With no definitions in the run, even a custom object is not defined by it.
  EXPECT_FALSE(definedBy({}, {"example.com/v1", "Widget", "", "w"}));
}

// Kind and group are both needed: the last two objects each have only one of them right.
TEST(Definitions, ADefinitionIsTheKindOfTheExtensionsGroup) {
  EXPECT_TRUE(isDefinition({"apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "widgets.example.com"}));
  EXPECT_TRUE(isDefinition({"apiextensions.k8s.io/v1beta1", "CustomResourceDefinition", "", "w"}));
  EXPECT_FALSE(isDefinition({"example.com/v1", "CustomResourceDefinition", "", "w"}));
  EXPECT_FALSE(isDefinition({"apiextensions.k8s.io/v1", "Widget", "", "w"}));
}

// These texts are compared in full, so any change of wording shows up here.
TEST(Definitions, Lines) {
  EXPECT_EQ(wouldCreateLine({"example.com/v1", "Widget", "", "blue"}),
            "Would create Widget.v1.example.com/blue: its definition is created by this run");
  EXPECT_EQ(establishedLine("widgets.example.com"),
            "Established: CustomResourceDefinition.v1.apiextensions.k8s.io/widgets.example.com");
  EXPECT_EQ(notEstablishedMessage("widgets.example.com", "2m", "Established Unknown"),
            "CustomResourceDefinition.v1.apiextensions.k8s.io/widgets.example.com not established "
            "after 2m: Established Unknown");
}

// The sizes step around the limit: 10 names still fit one read, 11 need a second, and 20 must not
// leave an empty third.
TEST(Definitions, ReadsOfAtMostTenNamesInOrder) {
  // Gives "d1", "d2" and so on; the numbered names make a lost, repeated or swapped one visible.
  auto names = [](int count) {
    std::vector<std::string> made;
    for (int i = 1; i <= count; ++i) made.push_back("d" + std::to_string(i));
    return made;
  };
  EXPECT_TRUE(definitionReads({}).empty());
  const struct {
    int names;
    std::vector<std::size_t> sizes;
  } cases[] = {{1, {1}}, {10, {10}}, {11, {10, 1}}, {20, {10, 10}}, {25, {10, 10, 5}}};
  for (const auto& c : cases) {
    auto reads = definitionReads(names(c.names));
    std::vector<std::size_t> sizes;
    std::vector<std::string> joined;
    for (const auto& read : reads) {
      sizes.push_back(read.size());
      // Joining the reads again must give back the input, which the sizes alone would not prove.
      joined.insert(joined.end(), read.begin(), read.end());
    }
    EXPECT_EQ(sizes, c.sizes) << c.names;
    EXPECT_EQ(joined, names(c.names)) << c.names;
  }
}

// The conditions as `kubectl get CustomResourceDefinition... -o json` shows
// them, read by the status reader the run uses.
std::vector<KubeCondition> conditionsOf(const std::string& conditions) {
  // The argument is a JSON array placed as the value of "conditions"; the two braces after it
  // close the status and the object.
  const std::string json = R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
      "metadata":{"name":"widgets.example.com"},"status":{"conditions":)" +
                           conditions + "}}";
  auto objects = parseObjectList(json);
  EXPECT_TRUE(objects.has_value()) << json;
  // EXPECT does not stop the function, so this guard keeps a failed parse from being dereferenced.
  // An ASSERT would not compile here, because the function returns a value.
  if (!objects || objects->size() != 1) return {};
  return objects->front().conditions;
}

// In each row `why` is the exact text expected, and nullopt stands for an established definition.
// The rows cover both conditions holding, either one missing, a conflict that hides the second
// condition, and each mix of reason and message.
TEST(Definitions, EstablishedWhenNamesAcceptedAndEstablishedAreTrue) {
  const struct {
    const char* name;
    const char* conditions;
    std::optional<std::string> why;
  } cases[] = {
      {"both true",
       R"([{"type":"NamesAccepted","status":"True","reason":"NoConflicts"},
           {"type":"Established","status":"True","reason":"InitialNamesAccepted"}])",
       std::nullopt},
      {"names accepted, not yet established",
       R"([{"type":"NamesAccepted","status":"True","reason":"NoConflicts"},
           {"type":"Established","status":"False","reason":"Installing","message":"the initial names have been accepted"}])",
       "Established Installing: the initial names have been accepted"},
      {"a name conflict is named rather than the Established it blocks",
       R"([{"type":"NamesAccepted","status":"False","reason":"NameConflict","message":"\"widgets\" is already in use"},
           {"type":"Established","status":"False","reason":"NotAccepted","message":"not all names are accepted"}])",
       "NamesAccepted NameConflict: \"widgets\" is already in use"},
      {"no conditions yet", "[]", "NamesAccepted not reported"},
      {"established missing", R"([{"type":"NamesAccepted","status":"True"}])", "Established not reported"},
      {"neither reason nor message", R"([{"type":"NamesAccepted","status":"True"},{"type":"Established","status":"Unknown"}])",
       "Established Unknown"},
      {"a message without a reason",
       R"([{"type":"NamesAccepted","status":"True"},{"type":"Established","status":"False","message":"waiting"}])",
       "Established: waiting"},
      {"a reason without a message",
       R"([{"type":"NamesAccepted","status":"True"},{"type":"Established","status":"False","reason":"Installing"}])",
       "Established Installing"},
      {"other conditions do not matter",
       R"([{"type":"KubernetesAPIApprovalPolicyConformant","status":"False"},
           {"type":"NamesAccepted","status":"True"},{"type":"Established","status":"True"}])",
       std::nullopt},
  };
  // The row's name is printed because the conditions themselves are long and look alike.
  for (const auto& c : cases) EXPECT_EQ(notEstablished(conditionsOf(c.conditions)), c.why) << c.name;
}

}  // namespace
}  // namespace quorvane
