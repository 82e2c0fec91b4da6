/*
 * Checks that kubectl's server-side apply conflicts come back as (manager, field) pairs and that
 * the lines explaining them have their exact wording. Captured standard errors are split into
 * messages and parsed one by one for each captured version; a hand-written table then gives
 * parseApplyConflicts single messages, some well formed and some it must refuse. Last,
 * notAppliedLines gets conflicts built by hand, so its wording is checked apart from the parser.
 */
#include "kube/apply_conflict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "world/kubectl_captures.h"
#include "kube/kubectl_messages.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;
using testing::readCapture;

using Conflicts = std::vector<FieldConflict>;

// The conflicts of each message of a captured standard error.
std::vector<Conflicts> capturedConflicts(const std::string& version, const std::string& name) {
  std::vector<Conflicts> found;
  for (const KubectlMessage& message : splitKubectlMessages(readCapture(version, name).errors)) {
    std::optional<Conflicts> conflicts = parseApplyConflicts(message.text);
    // A message that is no conflict adds an empty list instead of being dropped, so the result
    // keeps one entry per message. A stray extra message therefore shows up as an extra {} and
    // fails the ElementsAre below.
    found.push_back(conflicts ? *conflicts : Conflicts{});
  }
  return found;
}

TEST(ParseApplyConflicts, CapturedConflictsOfBothVersions) {
  const FieldConflict replicas{"kubectl-client-side-apply", ".spec.replicas"};
  const FieldConflict a{"kubectl-client-side-apply", ".data.a"};
  const FieldConflict b{"kubectl-client-side-apply", ".data.b"};
  for (const std::string& version : testing::kCapturedVersions) {
    // Names the version in a failure, since the same three checks run for each of them.
    SCOPED_TRACE(version);
    // The only error of the call: after "error: ".
    EXPECT_THAT(capturedConflicts(version, "ssa-conflict-alone"), ElementsAre(Conflicts{replicas}));
    // Two managers of one object.
    EXPECT_THAT(capturedConflicts(version, "ssa-conflicts-alone"),
                ElementsAre(Conflicts{a, b, {"kubectl-label", ".metadata.labels.team"}}));
    // Two objects: one message each, neither naming its object.
    EXPECT_THAT(capturedConflicts(version, "ssa-conflicts"),
                ElementsAre(Conflicts{a, b, {"kubectl-client-side-apply", ".metadata.labels.team"}},
                            Conflicts{replicas}));
  }
}

// The API server's wording for the managers the test world's server does
// not produce: an applying manager (no version), a subresource, the time of
// older servers, a quote in a name, keyed list items in a field.
TEST(ParseApplyConflicts, EveryFormOfTheApiServersMessage) {
  // Given to the parser whole, without splitKubectlMessages. In the row with 3 conflicts "b" heads
  // two "- FIELD" lines and comes back twice, once per field. The first colon after the manager is
  // not enough to find the field: the time in the kubectl-edit row holds colons of its own.
  const struct {
    const char* message;
    // nullopt is not the same as an empty list: a message that starts as a conflict but cannot be
    // read to its field gives nothing at all, not a partial result.
    std::optional<Conflicts> conflicts;
  } cases[] = {
      {"Apply failed with 1 conflict: conflict with \"helm\": .spec.replicas",
       Conflicts{{"helm", ".spec.replicas"}}},
      {"Error from server (Conflict): Apply failed with 1 conflict: conflict with "
       "\"kube-controller-manager\" "
       "with subresource \"scale\" using apps/v1: .spec.replicas",
       Conflicts{{"kube-controller-manager", ".spec.replicas"}}},
      {"Apply failed with 1 conflict: conflict with \"kubectl-edit\" using apps/v1 at 2024-01-02T03:04:05Z: "
       ".spec.template.spec.containers[name=\"web\"].image",
       Conflicts{{"kubectl-edit", ".spec.template.spec.containers[name=\"web\"].image"}}},
      {"Apply failed with 1 conflict: conflict with \"say \\\"hi\\\" \\\\ bye\": .data.x",
       Conflicts{{"say \"hi\" \\ bye", ".data.x"}}},
      {"Apply failed with 3 conflicts: conflicts with \"a\":\n- .spec.replicas\nconflicts with \"b\" with "
       "subresource \"status\" using v1:\n- .status.x\n- .metadata.labels.k\nPlease review the fields above",
       Conflicts{{"a", ".spec.replicas"}, {"b", ".status.x"}, {"b", ".metadata.labels.k"}}},
      // Not a conflict of fields, or not readable as one.
      {"Error from server (Conflict): error when applying patch: Operation cannot be fulfilled on "
       "deployments.apps \"web\": the object has been modified",
       std::nullopt},
      {"The Deployment \"bad\" is invalid: x", std::nullopt},
      {"Apply failed with 1 conflict: conflict with helm: .spec.replicas", std::nullopt},
      {"Apply failed with 1 conflict: conflict with \"helm\" somehow: .spec.replicas", std::nullopt},
      {"Apply failed with 1 conflict: conflict with \"helm\":", std::nullopt},
      {"Apply failed with 2 conflicts: conflicts with \"a\":\nno field", std::nullopt},
      {"Apply failed with 1 conflict: conflict with \"unterminated: .x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseApplyConflicts(c.message), c.conflicts) << c.message;
}

// Two conflicts of one object repeat the same reference and source on both lines. The apiVersion
// "apps/v1" is turned round in the reference: kind, version, group, then the name.
TEST(NotAppliedLines, OneLinePerField) {
  EXPECT_THAT(
      notAppliedLines({"apps/v1", "Deployment", "", "web"}, "https://git.example.com/app.git",
                      {{"kubectl-client-side-apply", ".spec.replicas"}, {"hpa", ".spec.template"}}),
      ElementsAre("Not applied: Deployment.v1.apps/web (from https://git.example.com/app.git): "
                  ".spec.replicas is managed by kubectl-client-side-apply; remove it from the manifest "
                  "or set forceConflicts: true to take it over",
                  "Not applied: Deployment.v1.apps/web (from https://git.example.com/app.git): "
                  ".spec.template is managed by hpa; remove it from the manifest or set "
                  "forceConflicts: true to take it over"));
  // Without conflicts there is no line at all, neither a heading nor an empty string.
  EXPECT_TRUE(notAppliedLines({"v1", "ConfigMap", "", "x"}, "local", {}).empty());
}

}  // namespace
}  // namespace quorvane
