// Deployment runs through the object cache: whatever the cache holds, fresh,
// stale or damaged, and however the fetches overlap, a run shows and does
// exactly what a run without the cache does. Each comparison runs the built
// binary with "cacheDir: off" and with a cache, against the same servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "world/binary.h"
#include "world/kubectl_standin.h"
#include "world/poll.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The world's SSH server, slow to start answering: fetches that begin after
// it end before it, on a busy machine too.
SshGitServer& slowSsh() { return world().sshRunning("sleep 5; eval \\\"$SSH_ORIGINAL_COMMAND\\\""); }

// Where the sessions of stuckSsh() leave a file as they begin: a directory
// that its user git may write to.
const fs::path& stuckSessions() {
  static const TempDir directory;
  static const bool open = (fs::permissions(directory.path(), fs::perms::all), true);
  (void)open;
  return directory.path();
}

// A server that answers only after a minute: a run cancelled while it fetches
// from it must not wait for it.
SshGitServer& stuckSsh() {
  return world().sshRunning("touch " + stuckSessions().string() +
                            "/$$; sleep 60; eval \\\"$SSH_ORIGINAL_COMMAND\\\"");
}

// Everything a run shows and leaves, apart from timestamps and the random
// names of rendered files.
struct RunReport {
  int exitStatus = -1;
  std::string output;
  std::vector<std::string> log;
  std::vector<std::string> applied;
  // Per work directory: its references, HEAD, remote and extracted files.
  std::map<std::string, std::string> workDirs;

  bool operator==(const RunReport&) const = default;
};

void PrintTo(const RunReport& result, std::ostream* out) {
  *out << "status " << result.exitStatus << "\noutput:\n" << result.output << "log:\n";
  for (const auto& line : result.log) *out << "  " << line << "\n";
  for (const auto& text : result.applied) *out << "applied: " << text;
  for (const auto& [name, text] : result.workDirs) *out << "[" << name << "]\n" << text;
}

// The state of a work directory that a clone defines.
std::string describeWorkDir(const fs::path& dir) {
  std::string text = runOrDie({"git", "-C", dir.string(), "for-each-ref",
                               "--format=%(refname) %(objectname)"});
  text += "HEAD: " + readText(dir / ".git/HEAD");
  text += runOrDie({"git", "-C", dir.string(), "config", "--get-regexp", "^(remote|branch)\\."});
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    struct stat info{};
    ::stat(it->path().c_str(), &info);
    std::string mode = std::to_string(info.st_mode & 0777);
    files.push_back(fs::relative(it->path(), dir).string() + " " + mode + " " +
                    ((info.st_mode & 0400) ? readText(it->path()) : "<unreadable>"));
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) text += file + "\n";
  return text;
}

class CacheTest : public ::testing::Test {
 protected:
  // Every server up front: two runs at once share the world.
  static void SetUpTestSuite() {
    world().ssh();
    slowSsh();
    stuckSsh();
    world().http();
    world().runEnvironment();
  }

  CacheTest() {
    prefix_ = "c" + std::to_string(counter_++) + "-";
    fs::create_directories(temp_.path() / "wd" / "k8s");
    temp_.write("wd/k8s/local.yaml", "local\n");
  }

  std::unique_ptr<SourceRepo> repo(const std::string& name) {
    return std::make_unique<SourceRepo>(world().repos().string(), prefix_ + name);
  }
  std::string path(const std::string& name) const {
    return world().repos().string() + "/" + prefix_ + name + ".git";
  }
  std::string sshUrl(const std::string& name) const { return world().ssh().url(path(name)); }
  std::string httpUrl(const std::string& name) const {
    return world().http().url(prefix_ + name + ".git");
  }
  std::string cacheDir() const { return (temp_.path() / "cache").string(); }

  // Runs a deployment of `repositories` ("uri[ commit]" each) with the cache
  // setting `cache`, in a work directory of its own, and describes it.
  RunReport deploy(const std::vector<std::string>& repositories, const std::string& cache,
                std::function<void(KubectlStandIn&)> prepare = {},
                std::map<std::string, std::optional<std::string>> environment = {}) {
    std::string run = "run" + std::to_string(runs_++);
    fs::path base = temp_.path() / run / "base";
    fs::create_directories(base);
    std::string config = "baseDir: " + base.string() + "/\n";
    if (!cache.empty()) config += "cacheDir: " + cache + "\n";
    config += "repositories:\n";
    for (const std::string& entry : repositories) {
      std::size_t space = entry.find(' ');
      config += "- uri: " + entry.substr(0, space) + "\n";
      if (space != std::string::npos) config += "  commit: " + entry.substr(space + 1) + "\n";
    }
    temp_.write(run + "/config.yaml", config);
    KubectlStandIn kubectl(temp_.path() / run / "kubectl");
    if (prepare) prepare(kubectl);
    environment.try_emplace("XDG_CACHE_HOME", std::nullopt);
    Outcome outcome = runQuorvane(runInvocation(
        kubectl, {"-config", (temp_.path() / run / "config.yaml").string()}, temp_.path() / "wd", environment));

    RunReport result{outcome.exitStatus, outcome.output, outcome.logMessages(), {}, {}};
    for (const auto& call : kubectl.calls()) {
      if (call.arguments.size() > 2 && call.arguments[2] == "apply") {
        result.applied.push_back(call.file.value_or("<missing>"));
      }
    }
    for (const auto& entry : fs::directory_iterator(base)) {
      if (fs::exists(entry.path() / ".git")) {
        result.workDirs[entry.path().filename()] = describeWorkDir(entry.path());
      }
    }
    return result;
  }

  // The mirror of the only remote in the cache.
  fs::path onlyMirror() const {
    std::vector<fs::path> mirrors;
    for (const auto& entry : fs::directory_iterator(cacheDir())) {
      if (entry.path().extension() == ".git") mirrors.push_back(entry.path());
    }
    EXPECT_EQ(mirrors.size(), 1u);
    return mirrors.empty() ? fs::path() : mirrors[0];
  }

  static std::vector<fs::path> packs(const fs::path& mirror) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(mirror / "objects/pack")) {
      if (entry.path().extension() == ".pack") found.push_back(entry.path());
    }
    return found;
  }

  static inline int counter_ = 0;
  TempDir temp_;
  std::string prefix_;
  std::atomic<int> runs_ = 0;
};

const std::string kDeploy = "image: {{.TAG}}\n";

// A repository with what a clone must reproduce: two branches, a lightweight
// and an annotated tag, nested, executable and linked files.
std::string fillRepository(SourceRepo& source) {
  std::string first = source.commit({{"k8s/a.yaml", "a {{.TAG}}\n"}, {"README", "r\n"}});
  source.tag("v1");
  source.git({"checkout", "-q", "-b", "feature/x"});
  source.git({"commit", "-q", "--allow-empty", "-m", "feature"});
  source.git({"push", "-q", "origin", "feature/x"});
  source.git({"checkout", "-q", "master"});
  std::string head = source.commit({{"k8s/sub/b.yaml", kDeploy}, {"k8s/run.sh", "#!/bin/sh\n"}});
  source.git({"update-index", "--chmod=+x", "k8s/run.sh"});
  source.git({"commit", "-q", "-m", "exec"});
  source.git({"tag", "-a", "-m", "annotated", "v2"});
  source.git({"push", "-q", "origin", "master", "v2"});
  return first;
}

TEST_F(CacheTest, AColdAndAWarmCacheGiveTheResultsOfARunWithout) {
  auto api = repo("api");
  std::string first = fillRepository(*api);
  auto web = repo("web");
  web->commit({{"k8s/w.yaml", "w {{.TAG}}\n"}});
  struct Case {
    std::string name;
    std::vector<std::string> repositories;
  } cases[] = {
      {"default branches, one repository twice", {httpUrl("web"), sshUrl("api"), httpUrl("web")}},
      {"lightweight tag and hash", {sshUrl("api") + " refs/tags/v1", httpUrl("web") + " " + first}},
      {"hash of another repository", {httpUrl("web"), sshUrl("api") + " " + std::string(40, 'a')}},
      {"annotated tag", {httpUrl("web"), sshUrl("api") + " refs/tags/v2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cacheDir());
    RunReport without = deploy(c.repositories, "off");
    RunReport cold = deploy(c.repositories, cacheDir());
    RunReport warm = deploy(c.repositories, cacheDir());
    EXPECT_EQ(cold, without);
    EXPECT_EQ(warm, without);
  }
  // The failing cases did fail, at the right repository.
  RunReport annotated = deploy({httpUrl("web"), sshUrl("api") + " refs/tags/v2"}, cacheDir());
  EXPECT_EQ(annotated.exitStatus, 1);
  EXPECT_THAT(annotated.log.back(), HasSubstr("Failure while cloning files for " + sshUrl("api")));
  EXPECT_EQ(annotated.applied.size(), 2u);  // local, web
}

TEST_F(CacheTest, ChangesOnTheServerShowUpAsInAFreshClone) {
  struct Case {
    std::string name;
    std::string commit;  // the configured commit; "$pinned" for the hash the first run deployed
    std::function<void(SourceRepo&)> change;
    std::string fatal;   // text of the second run's last line, when it fails
  };
  const Case cases[] = {
      {"deleted branch", "refs/remotes/origin/gone",
       [](SourceRepo& source) { source.git({"push", "-q", "origin", ":refs/heads/gone"}); },
       "reference 'refs/remotes/origin/gone' not found"},
      {"deleted tag", "refs/tags/old",
       [](SourceRepo& source) { source.git({"push", "-q", "origin", ":refs/tags/old"}); },
       "reference 'refs/tags/old' not found"},
      {"moved tag", "refs/tags/old",
       [](SourceRepo& source) {
         source.commit({{"k8s/a.yaml", "moved {{.TAG}}\n"}});
         source.git({"tag", "-f", "old"});
         source.git({"push", "-q", "-f", "origin", "refs/tags/old"});
       },
       ""},
      // Master starts again from nothing: the deployed commit is reached by
      // no branch or tag, though the cache still holds it.
      {"force push orphans the pinned hash", "$pinned",
       [](SourceRepo& source) {
         source.git({"checkout", "-q", "--orphan", "fresh"});
         source.git({"commit", "-q", "-m", "fresh"});
         source.git({"push", "-q", "-f", "origin", "HEAD:refs/heads/master"});
         source.git({"push", "-q", "origin", ":refs/heads/gone", ":refs/tags/old"});
       },
       "Could not find commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefix_ = "c" + std::to_string(counter_++) + "-";
    auto source = repo("app");
    std::string pinned = source->commit({{"k8s/a.yaml", "one {{.TAG}}\n"}});
    source->tag("old");
    source->git({"push", "-q", "origin", "HEAD:refs/heads/gone"});
    std::string ref = c.commit == "$pinned" ? pinned : c.commit;
    std::vector<std::string> repositories = {sshUrl("app") + " " + ref};

    ASSERT_EQ(deploy(repositories, cacheDir()).exitStatus, 0);
    c.change(*source);
    RunReport without = deploy(repositories, "off");
    RunReport cached = deploy(repositories, cacheDir());
    EXPECT_EQ(cached, without);
    if (c.fatal.empty()) {
      EXPECT_EQ(cached.exitStatus, 0);
      EXPECT_THAT(cached.applied.back(), HasSubstr("moved"));
    } else {
      ASSERT_FALSE(cached.log.empty());
      EXPECT_EQ(cached.log.back(),
                "Failure while cloning files for " + sshUrl("app") + ": " + c.fatal);
    }
    // The work directory knows only what the server has now.
    std::string refs = cached.workDirs[prefix_ + "app"];
    if (c.name != "moved tag") {
      EXPECT_THAT(refs, ::testing::Not(HasSubstr(c.fatal == "Could not find commit"
                                                     ? "refs/remotes/origin/gone"
                                                     : c.commit)));
    }
  }
}

TEST_F(CacheTest, DamageIsRepairedFromTheRemoteAndNeverTrusted) {
  auto source = repo("app");
  // Incompressible content, so that the pack has a middle to damage.
  std::string noise;
  for (int i = 0; i < 4000; ++i) noise += std::to_string(i * 7919 % 10007) + "\n";
  std::string first = source->commit({{"k8s/a.yaml", "a {{.TAG}}\n" + noise}, {"k8s/b.yaml", kDeploy}});
  std::string second = source->commit({{"k8s/b.yaml", "second {{.TAG}}\n"}});
  struct Case {
    std::string name;
    std::function<void(const fs::path& mirror)> damage;
  };
  auto overwrite = [](const fs::path& file, std::size_t at, const std::string& bytes) {
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(at));
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const Case cases[] = {
      {"not a repository",
       [](const fs::path& mirror) {
         fs::remove_all(mirror);
         writeFile(mirror.string(), "not a repository\n");
       }},
      {"truncated pack",
       [](const fs::path& mirror) {
         for (const fs::path& pack : packs(mirror)) fs::resize_file(pack, fs::file_size(pack) / 2);
       }},
      {"corrupt pack",
       [&](const fs::path& mirror) {
         for (const fs::path& pack : packs(mirror)) {
           overwrite(pack, fs::file_size(pack) / 2, std::string(64, '\x5a'));
         }
       }},
      {"missing objects",
       [](const fs::path& mirror) {
         for (const fs::path& pack : packs(mirror)) {
           fs::remove(pack);
           fs::remove(fs::path(pack).replace_extension(".idx"));
         }
       }},
      {"left by a killed fetch",
       [](const fs::path& mirror) {
         writeFile((mirror / "objects/pack/tmp_pack_Xq1Zk2").string(), "PACK half");
         writeFile((mirror / "objects/pack/pack-0123.pack").string(), "PACK without index");
         writeFile((mirror / "refs/heads/master.lock").string(), "0123\n");
         writeFile((mirror / "packed-refs.lock").string(), "");
       }},
      {"mirror of another remote",
       [](const fs::path& mirror) {
         runOrDie({"git", "--git-dir", mirror.string(), "config", "remote.origin.url",
                   "ssh://git@127.0.0.1:1/elsewhere.git"});
       }},
  };
  // Each damage with the default branch; those that hit objects also with a
  // pinned hash, which is looked for in the history rather than by name.
  const std::vector<std::string> byBranch = {sshUrl("app")};
  const std::vector<std::string> byHash = {sshUrl("app") + " " + first};
  const RunReport withoutByBranch = deploy(byBranch, "off");
  const RunReport withoutByHash = deploy(byHash, "off");
  ASSERT_EQ(withoutByBranch.exitStatus, 0);
  ASSERT_EQ(withoutByHash.exitStatus, 0);
  for (const Case& c : cases) {
    bool hashToo = c.name == "corrupt pack" || c.name == "missing objects";
    for (bool pinned : {false, true}) {
      if (pinned && !hashToo) continue;
      SCOPED_TRACE(c.name + (pinned ? " (hash)" : " (branch)"));
      const auto& repositories = pinned ? byHash : byBranch;
      const RunReport& without = pinned ? withoutByHash : withoutByBranch;
      fs::remove_all(cacheDir());
      ASSERT_EQ(deploy(repositories, cacheDir()).exitStatus, 0);
      c.damage(onlyMirror());
      EXPECT_EQ(deploy(repositories, cacheDir()), without);
      // Repaired for good: the next run finds it sound.
      EXPECT_EQ(deploy(repositories, cacheDir()), without);
    }
  }
  EXPECT_THAT(withoutByBranch.applied.back(), HasSubstr(second));
}

TEST_F(CacheTest, OlderHistoryLostFromTheCacheIsFetchedAgain) {
  auto source = repo("app");
  std::string first = source->commit({{"k8s/a.yaml", "first\n"}});
  std::vector<std::string> pinned = {sshUrl("app") + " " + first};
  ASSERT_EQ(deploy({sshUrl("app")}, cacheDir()).exitStatus, 0);
  fs::path mirror = onlyMirror();
  std::vector<fs::path> old = packs(mirror);
  source->commit({{"k8s/a.yaml", "second\n"}});
  ASSERT_EQ(deploy({sshUrl("app")}, cacheDir()).exitStatus, 0);
  ASSERT_EQ(packs(mirror).size(), 2u);
  // The first pack held the pinned commit; the second one's refs still look
  // complete.
  for (const fs::path& pack : old) {
    fs::remove(pack);
    fs::remove(fs::path(pack).replace_extension(".idx"));
  }
  RunReport without = deploy(pinned, "off");
  RunReport cached = deploy(pinned, cacheDir());
  EXPECT_EQ(cached, without);
  EXPECT_EQ(cached.exitStatus, 0);
}

TEST_F(CacheTest, TwoRunsShareOneCacheAtOnce) {
  std::vector<std::string> repositories;
  for (const std::string name : {"one", "two", "three"}) {
    repo(name)->commit({{"k8s/" + name + ".yaml", name + " {{.TAG}}\n"}});
    repositories.push_back(sshUrl(name));
  }
  repositories.push_back(httpUrl("one"));
  RunReport without = deploy(repositories, "off");
  ASSERT_EQ(without.exitStatus, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "cold" : "warm");
    auto a = std::async(std::launch::async, [&] { return deploy(repositories, cacheDir()); });
    auto b = std::async(std::launch::async, [&] { return deploy(repositories, cacheDir()); });
    EXPECT_EQ(a.get(), without);
    EXPECT_EQ(b.get(), without);
  }
}

TEST_F(CacheTest, ASlowFirstRepositoryKeepsTheOrderOfEverything) {
  std::vector<std::string> repositories = {slowSsh().url(path("slow"))};
  repo("slow")->commit({{"k8s/1.yaml", "slow 1\n"}, {"k8s/2.yaml", "slow 2\n"}});
  for (const std::string name : {"b", "c"}) {
    repo(name)->commit({{"k8s/" + name + ".yaml", name + "\n"}});
    repositories.push_back(sshUrl(name));
  }
  RunReport without = deploy(repositories, "off");
  ASSERT_EQ(without.exitStatus, 0);
  // When the slow repository's first manifest is applied, the other two are
  // already in the cache: they were fetched while it was still waiting. Yet
  // their work directories do not exist before their turn.
  fs::path seen = temp_.path() / "seen";
  fs::path workDirs = temp_.path() / "work-dirs";
  RunReport cached = deploy(repositories, cacheDir(), [&](KubectlStandIn& kubectl) {
    kubectl.script("apply", "run",
                   "ls " + cacheDir() + "/*.git/refs/heads/master | wc -l > " + seen.string() +
                       "; find " + (temp_.path() / "run1/base").string() +
                       " -mindepth 1 -maxdepth 1 -type d -printf '%f\\n' > " + workDirs.string(),
                   2);
  });
  EXPECT_EQ(cached, without);
  EXPECT_EQ(readText(seen), "3\n");
  EXPECT_EQ(readText(workDirs), prefix_ + "slow\n");
  EXPECT_EQ(cached.output, repositories[0] + " refs/remotes/origin/master\n" + repositories[1] +
                               " refs/remotes/origin/master\n" + repositories[2] +
                               " refs/remotes/origin/master\n");
}

TEST_F(CacheTest, WhereTheCacheLiesAndWhoMayOwnIt) {
  repo("app")->commit({{"k8s/a.yaml", "a\n"}});
  std::vector<std::string> repositories = {httpUrl("app")};
  fs::path home = temp_.path() / "home";
  fs::path xdg = temp_.path() / "xdg";
  auto mirrorsIn = [](const fs::path& dir) {
    std::size_t count = 0;
    if (fs::exists(dir)) {
      for (const auto& entry : fs::directory_iterator(dir)) count += entry.path().extension() == ".git";
    }
    return count;
  };

  // The default: $HOME/.cache/quorvane, made private.
  ASSERT_EQ(deploy(repositories, "", {}, {{"HOME", home.string()}}).exitStatus, 0);
  EXPECT_EQ(mirrorsIn(home / ".cache/quorvane"), 1u);
  EXPECT_EQ(fs::status(home / ".cache").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(home / ".cache/quorvane").permissions(), fs::perms::owner_all);
  // $XDG_CACHE_HOME/quorvane before it.
  ASSERT_EQ(deploy(repositories, "", {}, {{"HOME", home.string()}, {"XDG_CACHE_HOME", xdg.string()}})
                .exitStatus,
            0);
  EXPECT_EQ(mirrorsIn(xdg / "quorvane"), 1u);
  // "off": none at all.
  fs::remove_all(home);
  ASSERT_EQ(deploy(repositories, "off", {}, {{"HOME", home.string()}}).exitStatus, 0);
  EXPECT_FALSE(fs::exists(home / ".cache"));

  // A cache that others may write to is refused before any repository.
  fs::create_directories(cacheDir());
  fs::permissions(cacheDir(), fs::perms(0777));
  RunReport unsafe = deploy(repositories, cacheDir());
  EXPECT_EQ(unsafe.exitStatus, 1);
  EXPECT_EQ(unsafe.log.back(), "Unsafe cache directory \"" + cacheDir() +
                                   "\": it must belong to this user or root and must not be "
                                   "writable by others");
  EXPECT_EQ(unsafe.applied, std::vector<std::string>{"local\n"});
  EXPECT_EQ(unsafe.output, "");
  fs::permissions(cacheDir(), fs::perms(0700));

  // A file where the directory should be.
  fs::path file = temp_.path() / "file";
  writeFile(file.string(), "x");
  RunReport blocked = deploy(repositories, (file / "cache").string());
  EXPECT_EQ(blocked.exitStatus, 1);
  EXPECT_EQ(blocked.log.back(), "Failed to create the cache directory " + (file / "cache").string() +
                                    ": not a directory");
}

// SIGTERM while a repository is being fetched, in the run's own process
// (cache off) or in a worker (cache on): the run stops at once with the
// stop's line, leaves that repository unrecorded and unapplied, and leaves no
// worker behind.
TEST_F(CacheTest, ASignalDuringAFetchStopsTheRunAtOnce) {
  repo("stuck")->commit({{"k8s/s.yaml", "stuck\n"}});
  const std::string url = stuckSsh().url(path("stuck"));
  for (const std::string& cache : std::vector<std::string>{"off", cacheDir()}) {
    SCOPED_TRACE(cache);
    for (const auto& session : fs::directory_iterator(stuckSessions())) fs::remove(session.path());
    fs::path dir = temp_.path() / ("stop-" + std::to_string(runs_++));
    fs::create_directories(dir / "base");
    temp_.write(fs::relative(dir / "config.yaml", temp_.path()).string(),
                "baseDir: " + (dir / "base").string() + "/\ncacheDir: " + cache +
                    "\nrepositories:\n- uri: " + url + "\n");
    KubectlStandIn kubectl(dir / "kubectl");
    const fs::path applied = dir / "local-applied";
    kubectl.script("apply", "run", "touch " + applied.string(), 1);
    auto running = startQuorvane(runInvocation(kubectl, {"-config", (dir / "config.yaml").string()},
                                               temp_.path() / "wd", {{"XDG_CACHE_HOME", std::nullopt}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(applied); }));
    // Once the server's session has begun, the fetch is under way.
    ASSERT_TRUE(eventually([] { return !fs::is_empty(stuckSessions()); }));
    running->signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    Outcome outcome = running->wait();
    // Well before the server would have answered.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(30));
    EXPECT_EQ(outcome.exitStatus, 1);
    ASSERT_FALSE(outcome.logMessages().empty());
    EXPECT_EQ(outcome.logMessages().back(), "Stopped by signal: terminated");
    EXPECT_EQ(kubectl.calls().size(), 3u);  // get, create, the local apply
    std::string workers = runOrDie(
        {"sh", "-c", "grep -lzx QUORVANE_FETCH_WORKER=" + std::to_string(running->pid()) +
                         " /proc/[0-9]*/environ 2>/dev/null | wc -l"});
    EXPECT_EQ(workers, "0\n");
  }
}

}  // namespace
}  // namespace quorvane::testing
