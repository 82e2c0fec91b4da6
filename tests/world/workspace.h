// What an end-to-end test of whole runs works in: a workspace (its own
// directory, the kubectl stand-in, the run's working directory and the
// configuration's base directory) and, for the suites of configured
// repositories, a fixture with two repositories of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"

namespace quorvane::testing {

// A temporary directory holding kubectl/ (the stand-in's records), wd/ (the
// working directory of every run: config.yaml, the manifest folder k8s/) and
// base/ (meant as the configuration's baseDir; not made here, a run makes it).
class Workspace {
 public:
  Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const TempDir& temp() const { return temp_; }
  const KubectlStandIn& kubectl() const { return kubectl_; }
  const std::filesystem::path& workDir() const { return workDir_; }
  // TEMP/base/, with its final slash, as a configuration names it.
  std::string baseDir() const;

  // Writes `text` to the file wd/RELATIVE, making its folders; its path.
  std::filesystem::path write(const std::string& relative, const std::string& text) const;

  // Makes every later run use an object cache through TEST_CACHE_DIR (which
  // the configuration names: cacheDir: "{{.TEST_CACHE_DIR}}"). With
  // QUORVANE_E2E_CACHE=warm that is the world's cache, brought up to date
  // right before each run with every "uri:" of wd/config.yaml (a failed
  // warm-up fails the test unless `warmUpMayFail`); otherwise an empty cache
  // of the run's own.
  void useObjectCache(bool warmUpMayFail = false);
  bool usesObjectCache() const { return objectCache_; }
  // The object cache of the last run (of those that used one).
  std::filesystem::path cacheOfLastRun() const;

  // A run of the binary in wd/ against the world and the stand-in (see
  // runInvocation), with the object cache when the workspace uses one.
  Invocation invocation(std::vector<std::string> arguments = {"-config", "config.yaml"},
                        const Environment& environment = {}) const;
  Outcome run(std::vector<std::string> arguments = {"-config", "config.yaml"},
              const Environment& environment = {}) const;

  // The "-n NAMESPACE apply -f FILE" calls, in order.
  std::vector<KubectlStandIn::Call> applies() const;
  // The calls recorded since the last newCalls(), in order.
  std::vector<KubectlStandIn::Call> newCalls();

 private:
  TempDir temp_;
  KubectlStandIn kubectl_;
  std::filesystem::path workDir_;
  bool objectCache_ = false;
  bool warmUpMayFail_ = false;
  mutable std::vector<std::unique_ptr<TempDir>> coldCaches_;
  std::size_t seenCalls_ = 0;
};

// Whether `call` is "-n NAMESPACE apply ...", as a run applies a file.
bool isApply(const KubectlStandIn::Call& call);

// The configuration of a run over configured repositories: `baseDir`, the
// cacheDir of the test's object cache when `objectCache` (see
// useObjectCache), the update variables DEPLOY_REPO and DEPLOY_REF, `more`,
// and "repositories:" with `repositories` (entries) unless that is empty.
std::string repositoriesConfig(const std::string& baseDir, bool objectCache, const std::string& repositories,
                               const std::string& more = "");

// The fixture of the suites of runs over configured repositories: Redis
// emptied, a workspace whose base directory exists, and two fresh
// repositories "api" and "web" served by world().http() under names no other
// test of the program uses.
class TwoRepositoriesTest : public ::testing::Test, public Workspace {
 protected:
  TwoRepositoriesTest();

  // The URL of the test's repository `name` ("api", "web", or another that
  // a test made beside them).
  std::string url(const std::string& name) const;
  // The name every repository of this test carries in the world: PREFIX-NAME.
  std::string repositoryName(const std::string& name) const { return prefix_ + name; }
  // Configuration entries ("- name: NAME\n  uri: URL\n") for `names`.
  std::string entries(const std::vector<std::string>& names) const;

  // wd/config.yaml: repositoriesConfig with the workspace's base directory
  // and object cache.
  void writeConfig(const std::string& repositories, const std::string& more = "") const;
  // writeConfig with the entries of api and web.
  void writeTwoRepositories(const std::string& more = "") const;

  // A run with "-config config.yaml -redis ADDRESS" (the world's Redis) and
  // `more`.
  Outcome deploy(const Environment& environment = {}, std::vector<std::string> more = {}) const;

  std::unique_ptr<SourceRepo> api_;
  std::unique_ptr<SourceRepo> web_;

 private:
  static inline int counter_ = 0;
  std::string prefix_;
};

}  // namespace quorvane::testing
