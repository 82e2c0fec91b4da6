#include "kube/empty_manifest.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// The files kubectl's apply refuses with "error: no objects passed to
// apply" (its diff exits 0 on each), and files it refuses otherwise or
// applies.
TEST(RendersToNoObject, EmptyDocumentsAndEmptyListsOnly) {
  const struct {
    const char* text;
    bool empty;
  } cases[] = {
      {"", true},
      {"\n\n", true},
      {"# only a comment\n", true},
      {"# c\n---\n---\n", true},
      {"null\n", true},
      {"~\n---\nNULL\n", true},
      {"apiVersion: v1\nkind: List\nitems: []\n", true},
      {"kind: List\nitems: ~\n", true},
      {"kind: List\nmetadata: {resourceVersion: \"\"}\n", true},
      {"---\nkind: List\nitems: []\n---\n# end\n", true},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n", false},
      {"# c\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n", false},
      {"kind: List\nitems:\n- kind: ConfigMap\n  metadata: {name: a}\n", false},
      {"kind: List\nitems: [null]\n", false},
      {"{}\n", false},
      {"a: b\n", false},
      {"\"\"\n", false},
      {"- a\n", false},
      {"x\n", false},
      {"!!null null\n", false},
      {"a: b: c\n", false},  // not YAML
      {"&a ~\n---\n*a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rendersToNoObject(c.text), c.empty) << c.text;
}

}  // namespace
}  // namespace quorvane
