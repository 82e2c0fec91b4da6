#include "kube/manifest_objects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quorvane {
namespace {

struct ObjectsCase {
  const char* name;
  const char* text;
  std::vector<KubeObject> objects;
};

TEST(ManifestObjects, EachNamedDocumentAndEachListItemIsOneObject) {
  const ObjectsCase cases[] = {
      {"one deployment",
       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: 3\n",
       {{"apps/v1", "Deployment", "", "web"}}},
      {"several documents, empty and comment-only ones skipped",
       "---\n# nothing here\n---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings, "
       "namespace: other}\n---\n---\nkind: Service\nmetadata:\n  name: api\n...\n",
       {{"v1", "ConfigMap", "other", "settings"}, {"", "Service", "", "api"}}},
      {"a List contributes its items, not itself",
       "apiVersion: v1\nkind: List\nmetadata: {name: ignored}\nitems:\n"
       "- {apiVersion: v1, kind: Secret, metadata: {name: token}}\n"
       "- just text\n"
       "- {apiVersion: batch/v1, kind: Job, metadata: {name: migrate, namespace: shop}}\n",
       {{"v1", "Secret", "", "token"}, {"batch/v1", "Job", "shop", "migrate"}}},
      {"documents without kind or name, or with non-scalar ones, name nothing",
       "kind: Deployment\n---\nmetadata: {name: web}\n---\nkind: [a]\nmetadata: {name: x}\n---\n"
       "kind: Pod\nmetadata: {name: {a: b}}\n---\n- a list\n---\nplain text\n",
       {}},
      {"aliases are followed and a repeated key takes the later value",
       "kind: List\nitems:\n- kind: &k Deployment\n  metadata: {name: a}\n"
       "- kind: *k\n  metadata: {name: b, name: c}\n",
       {{"", "Deployment", "", "a"}, {"", "Deployment", "", "c"}}},
      {"empty text", "", {}},
  };
  for (const ObjectsCase& c : cases) {
    auto objects = parseManifestObjects(c.text);
    ASSERT_TRUE(objects.has_value()) << c.name << ": " << objects.error().message;
    EXPECT_EQ(*objects, c.objects) << c.name;
  }
}

TEST(ManifestObjects, TextThatIsNotYamlIsAnErrorWithItsLine) {
  auto broken = parseManifestObjects("kind: Deployment\nmetadata:\n  name: web\n   bad: [\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("yaml: line ")) << broken.error().message;

  // A later broken document spoils the whole file, even after good ones.
  auto late = parseManifestObjects("kind: A\nmetadata: {name: a}\n---\nkey: \"unterminated\n");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message.starts_with("yaml: line ")) << late.error().message;
}

TEST(ManifestObjects, ReadsAFileAndReportsAMissingOne) {
  std::string path = ::testing::TempDir() + "manifest_objects_" + std::to_string(::getpid());
  std::ofstream(path) << "apiVersion: apps/v1\nkind: StatefulSet\nmetadata:\n  name: db\n";
  auto objects = readManifestObjects(path);
  ASSERT_TRUE(objects.has_value()) << objects.error().message;
  EXPECT_EQ(*objects, (std::vector<KubeObject>{{"apps/v1", "StatefulSet", "", "db"}}));
  std::remove(path.c_str());

  auto missing = readManifestObjects(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace quorvane
