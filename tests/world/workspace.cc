#include "world/workspace.h"

#include <regex>

#include "world/world.h"

namespace quorvane::testing {

Workspace::Workspace() : kubectl_(temp_.path() / "kubectl"), workDir_(temp_.path() / "wd") {
  std::filesystem::create_directories(workDir_);
}

std::string Workspace::baseDir() const { return (temp_.path() / "base").string() + "/"; }

std::filesystem::path Workspace::write(const std::string& relative, const std::string& text) const {
  return temp_.write("wd/" + relative, text);
}

void Workspace::useObjectCache(bool warmUpMayFail) {
  objectCache_ = true;
  warmUpMayFail_ = warmUpMayFail;
}

// Empty in cold mode until a first invocation has made a cache.
std::filesystem::path Workspace::cacheOfLastRun() const {
  if (warmCacheMode()) return world().cache();
  return coldCaches_.empty() ? std::filesystem::path() : coldCaches_.back()->path();
}

// Every call in cold mode adds a new cache directory, even if the invocation is never run. The
// directories live as long as the workspace, so a test can inspect them after the run.
Invocation Workspace::invocation(std::vector<std::string> arguments, const Environment& environment) const {
  Invocation invocation = runInvocation(kubectl_, std::move(arguments), workDir_, environment);
  if (!objectCache_) return invocation;
  if (warmCacheMode()) {
    invocation.environment["TEST_CACHE_DIR"] = world().cache().string();
    // The configuration is read now, so it must be written before the invocation is made. The
    // pattern takes the rest of the line after "uri: ", quotes and comments included.
    const std::string config = readText(workDir_ / "config.yaml");
    const std::regex uri("uri: ([^\n]+)");
    for (std::sregex_iterator it(config.begin(), config.end(), uri), end; it != end; ++it) {
      std::string failure = warmCache(world().cache().string(), (*it)[1], invocation.environment);
      if (!warmUpMayFail_) {
        EXPECT_EQ(failure, "") << (*it)[1];
      }
    }
  } else {
    coldCaches_.push_back(std::make_unique<TempDir>());
    invocation.environment["TEST_CACHE_DIR"] = coldCaches_.back()->path().string();
  }
  return invocation;
}

Outcome Workspace::run(std::vector<std::string> arguments, const Environment& environment) const {
  return runQuorvane(invocation(std::move(arguments), environment));
}

bool isApply(const KubectlStandIn::Call& call) {
  return call.arguments.size() > 2 && call.arguments[2] == "apply";
}

std::vector<KubectlStandIn::Call> Workspace::applies() const {
  std::vector<KubectlStandIn::Call> applies;
  for (KubectlStandIn::Call& call : kubectl_.calls()) {
    if (isApply(call)) applies.push_back(std::move(call));
  }
  return applies;
}

std::vector<KubectlStandIn::Call> Workspace::newCalls() {
  std::vector<KubectlStandIn::Call> calls = kubectl_.calls();
  // The minimum covers a record that has become shorter: with 5 calls seen and 3 now present, the
  // result is empty and counting resumes from 3.
  std::size_t seen = std::min(seenCalls_, calls.size());
  seenCalls_ = calls.size();
  return {std::make_move_iterator(calls.begin() + static_cast<long>(seen)), std::make_move_iterator(calls.end())};
}

// `more` is inserted as it stands before "repositories:", so it needs its own final line feed when
// repositories follow.
std::string repositoriesConfig(const std::string& baseDir, bool objectCache, const std::string& repositories,
                               const std::string& more) {
  std::string text = "baseDir: " + baseDir + "\n";
  if (objectCache) text += "cacheDir: \"{{.TEST_CACHE_DIR}}\"\n";
  text += "updateRepoVar: DEPLOY_REPO\nupdateRefVar: DEPLOY_REF\n" + more;
  if (!repositories.empty()) text += "repositories:\n" + repositories;
  return text;
}

// The counter gives the first test t0-api and t0-web, the next t1-api and t1-web, so tests can
// share one served root without their repositories colliding.
TwoRepositoriesTest::TwoRepositoriesTest() : prefix_("t" + std::to_string(counter_++) + "-") {
  world().clearRedis();
  api_ = std::make_unique<SourceRepo>(world().repos().string(), prefix_ + "api");
  web_ = std::make_unique<SourceRepo>(world().repos().string(), prefix_ + "web");
  std::filesystem::create_directories(baseDir());
}

std::string TwoRepositoriesTest::url(const std::string& name) const {
  return world().http().url(prefix_ + name + ".git");
}

std::string TwoRepositoriesTest::entries(const std::vector<std::string>& names) const {
  std::string text;
  // The "uri: " lines written here are the ones invocation() looks for when it warms the cache.
  for (const std::string& name : names) text += "- name: " + name + "\n  uri: " + url(name) + "\n";
  return text;
}

void TwoRepositoriesTest::writeConfig(const std::string& repositories, const std::string& more) const {
  write("config.yaml", repositoriesConfig(baseDir(), usesObjectCache(), repositories, more));
}

void TwoRepositoriesTest::writeTwoRepositories(const std::string& more) const {
  writeConfig(entries({"api", "web"}), more);
}

Outcome TwoRepositoriesTest::deploy(const Environment& environment, std::vector<std::string> more) const {
  std::vector<std::string> arguments = {"-config", "config.yaml", "-redis", world().redis().address()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return run(std::move(arguments), environment);
}

}  // namespace quorvane::testing
