#include "settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

Result<Settings> fromYaml(const std::string& yaml, std::string_view namespaceOption = "") {
  auto config = parseConfigYaml(yaml, typedSettingKeys());
  if (!config) return std::unexpected(config.error());
  return readSettings(std::move(*config), namespaceOption);
}

TEST(ReadSettings, EveryTypedKeyIsReadOnceWithItsDefault) {
  ::setenv("XDG_CACHE_HOME", "/var/cache/ci", 1);
  auto defaults = fromYaml("");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->namespaceName, "dev");
  EXPECT_EQ(defaults->kubeFolder, "k8s");
  EXPECT_EQ(defaults->localFolder(), "k8s");
  EXPECT_EQ(defaults->baseDir, "/tmp/quorvane/");
  EXPECT_EQ(defaults->defaultBranch, "master");
  EXPECT_EQ(defaults->cacheDir, "/var/cache/ci/quorvane");
  EXPECT_EQ(defaults->lockWait.limit, 10min);
  EXPECT_EQ(defaults->lockWait.text, "10m");
  EXPECT_TRUE(defaults->pruneLimit.percentage);
  EXPECT_EQ(defaults->pruneLimit.value, 50);
  EXPECT_EQ(defaults->wait.timeout, 5min);
  EXPECT_EQ(defaults->wait.failAfter, 30s);
  EXPECT_FALSE(defaults->orderByKinds);
  EXPECT_EQ(defaults->crdTimeout.limit, 2min);
  EXPECT_EQ(defaults->crdTimeout.text, "2m");
  EXPECT_EQ(defaults->localWave, 0);
  EXPECT_TRUE(defaults->repositoryWaves.empty());
  EXPECT_TRUE(defaults->createNamespace);
  EXPECT_FALSE(defaults->showKubectlErrors);

  auto configured = fromYaml(
      "namespace: shop\nkubernetesFolder: deploy/k8s/\ncacheDir: \"off\"\nlockWait: 90s\n"
      "pruneMax: \"10\"\nwaitTimeout: 1h30m\nwaitFailAfter: 1.5s\n"
      "applyOrder: kinds\ncrdTimeout: 45s\nlocalWave: -1\ncreateNamespace: false\nshowKubectlErrors: \"yes\"\n"
      "repositories:\n- name: api\n  uri: https://h/api.git\n  wave: \"+2\"\n- uri: https://h/web.git\n",
      "prod");
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_EQ(configured->namespaceName, "prod");  // the option wins
  EXPECT_EQ(configured->kubeFolder, "deploy/k8s/");
  EXPECT_EQ(configured->localFolder(), "deploy/k8s");
  EXPECT_EQ(configured->cacheDir, std::nullopt);
  EXPECT_EQ(configured->lockWait.limit, 90s);
  EXPECT_FALSE(configured->pruneLimit.percentage);
  EXPECT_EQ(configured->pruneLimit.value, 10);
  EXPECT_EQ(configured->wait.timeout, 90min);
  EXPECT_EQ(configured->wait.timeoutText, "1h30m");
  EXPECT_EQ(configured->wait.failAfter, 1500ms);
  EXPECT_TRUE(configured->orderByKinds);
  EXPECT_EQ(configured->crdTimeout.limit, 45s);
  EXPECT_EQ(configured->crdTimeout.text, "45s");
  EXPECT_EQ(configured->localWave, -1);
  EXPECT_FALSE(configured->createNamespace);
  EXPECT_TRUE(configured->showKubectlErrors);
  ASSERT_EQ(configured->repositories.size(), 2u);
  EXPECT_EQ(configured->repositories[0].URI, "https://h/api.git");
  EXPECT_EQ(configured->repositoryWaves, (std::vector<int>{2, 0}));
  auto files = fromYaml("applyOrder: files\n");
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_FALSE(files->orderByKinds);
  ::unsetenv("XDG_CACHE_HOME");
}

// With several faults at once, the first in the order the run has always
// checked them is reported: the namespace, lockWait, pruneMax, waitTimeout,
// waitFailAfter; then the keys of ordering, the switches, the repositories'
// waves last.
TEST(ReadSettings, ErrorsComeInTheirOrder) {
  const std::string bad[] = {"namespace: Bad_Name\n", "lockWait: soon\n", "pruneMax: 10x\n",
                             "waitTimeout: 5\n", "waitFailAfter: -1s\n", "applyOrder: Kinds\n",
                             "crdTimeout: 2\n", "localWave: 1.5\n", "createNamespace: 0\n",
                             "showKubectlErrors: tru\n",
                             "repositories:\n- uri: https://ci:pw@h/a.git\n  wave: 2147483648\n"};
  const std::string errors[] = {
      "Invalid namespace \"Bad_Name\"",
      "Invalid lockWait \"soon\": invalid duration \"soon\"; write it as \"90s\", \"10m\" or \"1h30m\"",
      "Invalid pruneMax \"10x\": it is neither a whole count nor a whole percentage; write it as a "
      "count such as \"10\" or a percentage such as \"50%\"",
      "Invalid waitTimeout \"5\": missing unit in duration \"5\"; write it as \"90s\", \"5m\" or "
      "\"1h30m\"",
      "Invalid waitFailAfter \"-1s\": it must not be negative; write it as \"30s\", \"1m\" or "
      "\"1m30s\"",
      "Invalid applyOrder \"Kinds\": use \"files\" or \"kinds\"",
      "Invalid crdTimeout \"2\": missing unit in duration \"2\"; write it as \"30s\", \"2m\" or "
      "\"1m30s\"",
      "Invalid localWave \"1.5\": must be an integer from -2147483648 to 2147483647",
      "Invalid createNamespace \"0\": write it as true or false",
      "Invalid showKubectlErrors \"tru\": write it as true or false",
      "Invalid wave \"2147483648\" of repository https://ci:xxxxx@h/a.git: must be an integer from "
      "-2147483648 to 2147483647",
  };
  for (std::size_t first = 0; first < std::size(bad); ++first) {
    // The faults from `first` on, written in the reverse order.
    std::string yaml;
    for (std::size_t i = std::size(bad); i-- > first;) yaml += bad[i];
    auto settings = fromYaml(yaml);
    ASSERT_FALSE(settings) << yaml;
    EXPECT_EQ(settings.error().message.substr(0, errors[first].size()), errors[first]) << yaml;
  }
}

TEST(ReadSettings, TheFileIsRenderedThenRead) {
  const std::string path = ::testing::TempDir() + "settings_test_config.yaml";
  {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("lockWait: {{.SETTINGS_TEST_WAIT}}\n", file);
    std::fclose(file);
  }
  ::setenv("SETTINGS_TEST_WAIT", "2m", 1);
  auto settings = readSettingsFile(path, "");
  ::unsetenv("SETTINGS_TEST_WAIT");
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->lockWait.limit, 2min);
  auto missing = readSettingsFile(path + ".missing", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + path + ".missing: no such file or directory");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quorvane
