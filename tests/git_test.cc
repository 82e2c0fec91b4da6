// Checkout of repositories served by a real sshd and a real git http-backend.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "git/fetch_scheduler.h"
#include "git/working_copy.h"
#include "git/object_cache.h"
#include "world/redis_server.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/world.h"

namespace quorvane {
namespace {

using testing::FixtureRepo;
using testing::HttpGitServer;
using testing::readText;
using testing::runOrDie;
using testing::SshAgent;
using testing::SshGitServer;
using testing::TempDir;
using testing::world;

// The repositories of the suite, in the world's repository directory, and an
// agent whose key no server accepts.
struct Repositories {
  // The hashes map of this fixture names the commits and tag object that the expectations below
  // refer to, such as "head", "first" and "orphan".
  FixtureRepo fixture = testing::buildFixtureRepo(world().repos());
  std::string emptyRepo = testing::SourceRepo(world().repos(), "empty").bare();
  SshAgent strangerAgent;
};

// One call of the cloneFiles callback. Content and mode are read during the call, so they show
// what a receiver would find at that moment, not what the file became later.
struct Delivered {
  std::string path;
  std::string hash;
  std::string content;
  unsigned mode;
};

// The repositories are built once for the suite and shared, while the environment, the base
// directory and the checkout place are set up anew for each test. Tests change place_ or the
// environment freely, then call clone() and examine its result together with delivered_ and
// printed_. A test that clones several times does so into the same work directory.
class GitCheckout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a static pointer so that the repositories and the stranger agent live exactly from
    // suite set-up to suite tear-down, not until static destruction at exit.
    repos_ = new Repositories();
    world().ssh();
    world().http();
    world().privateHttp();
  }
  static void TearDownTestSuite() {
    delete repos_;
    repos_ = nullptr;
  }

  void SetUp() override {
    // Both variables must be saved before the setenv calls below, or TearDown would restore the
    // test's values instead of the caller's.
    saveVariable("HOME");
    saveVariable("SSH_AUTH_SOCK");
    ::setenv("HOME", world().home().path().c_str(), 1);
    ::setenv("SSH_AUTH_SOCK", world().agent().socketPath().c_str(), 1);
    // Repeated before each test because HostKeyMustBeKnownAndUnchanged rewrites known_hosts and
    // finally removes it; without this, later tests over SSH would fail on the host key.
    world().trustHosts();
    place_ = CheckoutPlace{base_.path().string() + "/", "k8s"};
  }

  void TearDown() override {
    // A variable that was unset before the test is unset again, not left as an empty string. This
    // also undoes what a test did itself, such as removing SSH_AUTH_SOCK.
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void saveVariable(const std::string& name) {
    // getenv returns null for an unset variable, which is kept as nullopt. The value is copied
    // into a string because the pointer may no longer be valid once setenv has changed the
    // variable.
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  // Clones and records every delivered file as the callback saw it.
  Result<std::string> clone(const std::string& url, const std::string& ref) {
    // Tests call this in loops, so the deliveries of the previous case must go first; otherwise a
    // failing clone would seem to have delivered files.
    delivered_.clear();
    ::testing::internal::CaptureStdout();
    // There must be no early return between starting the capture and fetching it: googletest
    // allows one capture of standard output at a time, and the next one would abort the program.
    Result<std::string> hash =
        cloneFiles(place_, Remote(url), ref, [this](const std::string& path, const std::string& hash) {
          // Zeroed first, so a path that cannot be examined is recorded with mode 0 and not with
          // stray memory.
          struct stat info{};
          ::stat(path.c_str(), &info);
          // The mask drops the file type and keeps the permission, set-id and sticky bits: a
          // regular file's 0100644 is recorded as 0644.
          delivered_.push_back(Delivered{path, hash, readText(path), info.st_mode & 07777u});
          // An empty result means success and lets the walk go on; CallbackErrorStopsTheWalk
          // covers the other answer.
          return Result<void>{};
        });
    printed_ = ::testing::internal::GetCapturedStdout();
    return hash;
  }

  std::string sshUrl() const { return world().ssh().url(repos_->fixture.path); }
  // at() throws for a name that the fixture lacks, so a mistyped name fails the test instead of
  // comparing with an empty hash.
  std::string hash(const std::string& name) const { return repos_->fixture.hashes.at(name); }
  // Where the tests expect a checkout of the fixture repository: a directory "fixture" directly
  // under the base directory that SetUp gives to place_.
  std::string workDir() const { return base_.path().string() + "/fixture"; }

  static Repositories* repos_;
  TempDir base_;
  CheckoutPlace place_;
  // This and printed_ hold the outcome of the latest clone() only; tests that call cloneFiles
  // directly leave them untouched.
  std::vector<Delivered> delivered_;
  std::string printed_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

Repositories* GitCheckout::repos_ = nullptr;

TEST_F(GitCheckout, EveryWayToNameARef) {
  std::string head = hash("head");
  std::string upper = head;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The result spells the same hash in capitals, which the table expects to be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string ref;
    std::string commit;  // expected hash, or empty for an error
    std::string error;   // expected text within the error
  } cases[] = {
      {"refs/remotes/origin/master", head, ""},
      {"refs/heads/master", head, ""},  // the remote's HEAD branch exists locally
      {"refs/remotes/origin/feature/x", hash("feature"), ""},
      {"refs/tags/v1", hash("first"), ""},
      {"refs/tags/kept", hash("orphan"), ""},
      {head, head, ""},
      {hash("orphan"), hash("orphan"), ""},  // reached only through a tag
      {"refs/heads/feature/x", "", "refs/heads/feature/x"},
      {"refs/tags/v2", "", "type"},  // holds the tag object, not a commit
      {"refs/tags/none", "", "refs/tags/none"},
      {"refs/", "", "refs/"},
      {head.substr(0, 7), "", "Could not find commit"},
      {upper, "", "Could not find commit"},
      {"master", "", "Could not find commit"},
      {"refs", "", "Could not find commit"},
      {hash("v2object"), "", "Could not find commit"},  // a tag object is no commit
      {std::string(40, '0'), "", "Could not find commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<std::string> result = clone(sshUrl(), c.ref);
    // The line is expected for failing refs too, so it is printed whether or not the ref can be
    // resolved.
    EXPECT_EQ(printed_, sshUrl() + " " + c.ref + "\n");
    if (c.commit.empty()) {
      // The streamed *result is evaluated only when the assertion fails, which is just when a
      // value exists.
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
      // For this error the whole message is compared; for the others it is enough that the text
      // occurs, for instance the name of the ref.
      if (c.error == "Could not find commit") {
        EXPECT_EQ(result.error().message, c.error);
      }
      EXPECT_TRUE(delivered_.empty());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, c.commit);
    }
  }
}

TEST_F(GitCheckout, WritesTheFolderInTreeOrderWithModes) {
  std::string dir = workDir();
  std::filesystem::create_directories(dir + "/k8s");
  // Planted where the clone will write, to show that a checkout does not keep files of a former
  // one.
  testing::writeFile(dir + "/k8s/stale.yaml", "from an earlier run");

  Result<std::string> result = clone(sshUrl(), "refs/heads/master");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  std::string head = hash("head");
  EXPECT_EQ(*result, head);

  // The rows stand in the order of delivery. Git sorts a directory as if its name ended in a
  // slash, and '-' (0x2D), '.' (0x2E) and '/' (0x2F) follow each other, so k8s-old/ comes first,
  // then k8s.yaml, then the contents of k8s/.
  struct Expected {
    std::string path;
    std::string content;
    unsigned mode;
  } expected[] = {
      // A plain prefix test: k8s-old/ and k8s.yaml match "k8s" too.
      {"k8s-old/old.yaml", "kind: Old\n", 0644},
      {"k8s.yaml", "kind: Root\n", 0644},
      {"k8s/a.yaml", "kind: A2\n", 0644},
      {"k8s/link", "a.yaml", 0000},
      {"k8s/run.sh", "#!/bin/sh\necho run\n", 0755},
      {"k8s/sub/b.yaml", "kind: B\n", 0644},
      {"k8s/sub/deeper/c.yaml", "kind: C\n", 0644},
      {"k8s/z.yaml", "kind: Z\n", 0644},
      // k8s/vendor, a submodule, is skipped; README does not match.
  };
  // This must be an ASSERT: the loop indexes expected by the position in delivered_, and a surplus
  // delivery would read past the end of the array.
  ASSERT_EQ(delivered_.size(), std::size(expected));
  for (std::size_t i = 0; i < delivered_.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(delivered_[i].path, dir + "/" + expected[i].path);
    // The callback gets the hash of the commit checked out, the same for each file, not the hash
    // of the file's own content.
    EXPECT_EQ(delivered_[i].hash, head);
    EXPECT_EQ(delivered_[i].content, expected[i].content);  // complete when delivered
    EXPECT_EQ(delivered_[i].mode, expected[i].mode);
  }

  // Nothing but the repository data and the extracted files, nothing stale.
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    top.push_back(entry.path().filename());
  }
  // A directory iterator gives entries in no specified order, so they are sorted before the
  // comparison.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".git", "k8s", "k8s-old", "k8s.yaml"}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/k8s/stale.yaml"));

  // The clone: every branch under origin, every tag as on the server, HEAD
  // on the local branch of the remote's HEAD.
  std::string refs = runOrDie({"git", "-C", dir, "for-each-ref", "--format=%(refname) %(objectname)"});
  // The newline appended in the search ties the match to the end of a line. Tag v2 is listed with
  // its tag object, not the commit behind it, which is why EveryWayToNameARef gets a type error
  // for it.
  for (const std::string& line :
       {"refs/heads/master " + head, "refs/remotes/origin/master " + head,
        "refs/remotes/origin/feature/x " + hash("feature"), "refs/tags/v1 " + hash("first"),
        "refs/tags/v2 " + hash("v2object"), "refs/tags/kept " + hash("orphan")}) {
    EXPECT_NE(refs.find(line + "\n"), std::string::npos) << line << " in\n" << refs;
  }
  EXPECT_EQ(runOrDie({"git", "-C", dir, "symbolic-ref", "HEAD"}), "refs/heads/master\n");
  EXPECT_EQ(runOrDie({"git", "-C", dir, "config", "remote.origin.url"}), sshUrl() + "\n");
  // Two commits show that the history came along; a clone cut down to the tip would count 1.
  EXPECT_EQ(runOrDie({"git", "-C", dir, "rev-list", "--count", "refs/heads/master"}), "2\n");
}

TEST_F(GitCheckout, NestedFolderPrefix) {
  // The folder is matched as a prefix of the whole path from the repository root, so it may span
  // several levels; here it selects two of the fixture's files.
  place_.kubeFolder = "k8s/sub";
  Result<std::string> result = clone(sshUrl(), hash("head"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0].path, workDir() + "/k8s/sub/b.yaml");
  EXPECT_EQ(delivered_[1].path, workDir() + "/k8s/sub/deeper/c.yaml");
  // A file outside the folder is not even written, which the number of deliveries alone would not
  // show.
  EXPECT_FALSE(std::filesystem::exists(workDir() + "/k8s/a.yaml"));
}

TEST_F(GitCheckout, CallbackErrorStopsTheWalk) {
  std::vector<std::string> seen;
  ::testing::internal::CaptureStdout();
  // Called directly because the callback inside clone() always succeeds, and this test needs one
  // that fails.
  Result<std::string> result = cloneFiles(
      place_, Remote(sshUrl()), "refs/heads/master",
      [&seen](const std::string& path, const std::string&) -> Result<void> {
        seen.push_back(path);
        // In tree order the third file is k8s/a.yaml, after k8s-old/old.yaml and k8s.yaml. Its
        // error must come back word for word as the result of cloneFiles.
        if (seen.size() == 3) return fail("apply failed for " + path);
        return {};
      });
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "apply failed for " + workDir() + "/k8s/a.yaml");
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(workDir() + "/k8s.yaml"));  // written before stays
  // k8s/run.sh follows k8s/a.yaml in tree order, so its absence shows that files are written one
  // by one as the walk reaches them, not all ahead of the callbacks.
  EXPECT_FALSE(std::filesystem::exists(workDir() + "/k8s/run.sh"));
}

TEST_F(GitCheckout, RefusesTreePathsThatLeaveTheWorkDirectory) {
  struct Case {
    std::string ref;
    std::string folder;
    std::string error;
  } cases[] = {
      {"refs/remotes/origin/evil-dotdot", "k8s", "Refusing to write unsafe path k8s/../x.yaml"},
      {hash("dotgit"), "", "Refusing to write unsafe path .GIT/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // The second case needs the empty folder: it is a prefix of any path, while "k8s" would pass
    // over .GIT/config and the check would never be reached.
    place_.kubeFolder = c.folder;
    Result<std::string> result = clone(sshUrl(), c.ref);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_TRUE(delivered_.empty());
    // From the work directory, k8s/../x.yaml leads to x.yaml in the work directory itself, checked
    // next; this line looks one level further up, in the base directory.
    EXPECT_FALSE(std::filesystem::exists(base_.path().string() + "/x.yaml"));
    EXPECT_FALSE(std::filesystem::exists(workDir() + "/x.yaml"));
    // On a file system that ignores case, .GIT/config is the clone's own .git/config, so that file
    // is searched for the text from the repository.
    EXPECT_EQ(readText(workDir() + "/.git/config").find("Evil"), std::string::npos);
  }
}

TEST_F(GitCheckout, UrlForms) {
  const HttpGitServer& open = world().http();
  // This server wants a login: the table expects success with the right password, and failure with
  // a wrong one or none.
  const HttpGitServer& closed = world().privateHttp();
  struct Case {
    std::string url;
    std::string printed;  // the URL as shown on standard output
    bool succeeds;
  } cases[] = {
      {sshUrl(), sshUrl(), true},
      {world().ssh().url(repos_->fixture.path, ""), world().ssh().url(repos_->fixture.path, ""), true},
      {open.url("fixture.git"), open.url("fixture.git"), true},
      {closed.url("fixture.git", "deploy:s3cret"), closed.url("fixture.git", "deploy:xxxxx"), true},
      {closed.url("fixture.git", "deploy:wrong"), closed.url("fixture.git", "deploy:xxxxx"), false},
      {closed.url("fixture.git"), closed.url("fixture.git"), false},
      {world().ssh().url(repos_->fixture.path, "nobody"), world().ssh().url(repos_->fixture.path, "nobody"), false},
      {"git://127.0.0.1:1/fixture.git", "git://127.0.0.1:1/fixture.git", false},
      {"file://" + repos_->fixture.path, "file://" + repos_->fixture.path, false},
      {repos_->fixture.path, repos_->fixture.path, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> result = clone(c.url, "refs/remotes/origin/master");
    // The password is shown as xxxxx whether it was right or wrong, and the line is printed for
    // URLs that fail as well.
    EXPECT_EQ(printed_, c.printed + " refs/remotes/origin/master\n");
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, hash("head"));
      // The same eight files that WritesTheFolderInTreeOrderWithModes lists, whichever transport
      // carried them.
      EXPECT_EQ(delivered_.size(), 8u);
    } else {
      ASSERT_FALSE(result.has_value());
      // Neither the accepted nor the mistaken password may appear in an error, where the URL could
      // easily be quoted.
      EXPECT_EQ(result.error().message.find("s3cret"), std::string::npos);
      EXPECT_EQ(result.error().message.find("wrong"), std::string::npos);
    }
  }
}

TEST_F(GitCheckout, AgentIsRequiredWhateverTheScheme) {
  // The HTTP URL needs no key, yet it must fail in the same way.
  for (const std::string& url : {sshUrl(), world().http().url("fixture.git")}) {
    SCOPED_TRACE(url);
    ::unsetenv("SSH_AUTH_SOCK");
    Result<std::string> result = clone(url, "refs/heads/master");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to connect to SSH agent: SSH_AUTH_SOCK is not set");
    // Nothing is printed, so the agent is checked before the line with URL and ref is written.
    EXPECT_EQ(printed_, "");

    // Nothing creates this path, so connecting fails because the socket is missing, an error
    // distinct from that of the unset variable.
    std::string absent = base_.path().string() + "/no-agent.sock";
    ::setenv("SSH_AUTH_SOCK", absent.c_str(), 1);
    result = clone(url, "refs/heads/master");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "Failed to connect to SSH agent: dial unix " + absent + ": no such file or directory");
  }
}

TEST_F(GitCheckout, AgentKeysThatAreRefusedFailOnce) {
  ::setenv("SSH_AUTH_SOCK", repos_->strangerAgent.socketPath().c_str(), 1);
  // Connecting to this agent works, unlike in the test above; it is the login that fails, since
  // the server does not accept the key it offers.
  Result<std::string> result = clone(sshUrl(), "refs/heads/master");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("authentication"), std::string::npos)
      << result.error().message;
}

TEST_F(GitCheckout, HostKeyMustBeKnownAndUnchanged) {
  TempDir other;
  runOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.path().string() + "/key"});
  std::string otherKey = readText(other.path().string() + "/key.pub");
  // A public key file holds type, key and comment. Cutting at the last space drops the comment and
  // the newline, leaving the "type key" form that a known_hosts line needs after the host.
  otherKey = otherKey.substr(0, otherKey.rfind(' '));
  std::string port = std::to_string(world().ssh().port());
  struct Case {
    std::vector<std::string> knownHosts;
    std::string error;  // empty when the clone succeeds
  } cases[] = {
      {{}, "is not in"},
      {{"[127.0.0.1]:" + port + " " + otherKey}, "does not match"},
      {{"127.0.0.1 " + world().ssh().hostKey()}, "is not in"},  // another port
      {{"# comment", "@cert-authority * " + otherKey, "[localhost]:" + port + " " + otherKey,
        "[127.0.0.1]:" + port + " " + world().ssh().hostKey()},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knownHosts.empty() ? "empty" : c.knownHosts.back());
    world().home().setKnownHosts(c.knownHosts);
    Result<std::string> result = clone(sshUrl(), "refs/heads/master");
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    }
  }
  // A missing file is a different case from the empty one in the table, and must refuse the host
  // too.
  std::filesystem::remove(world().home().path() + "/.ssh/known_hosts");
  EXPECT_FALSE(clone(sshUrl(), "refs/heads/master").has_value());
}

TEST_F(GitCheckout, EmptyRemoteFails) {
  // Both transports must give the same message, whatever their servers say about a repository
  // without refs.
  for (const std::string& url : {world().ssh().url(repos_->emptyRepo), world().http().url("empty.git")}) {
    SCOPED_TRACE(url);
    Result<std::string> result = clone(url, "refs/heads/master");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "remote repository is empty");
  }
}

TEST_F(GitCheckout, ServerThatStopsAnsweringFailsTheFetch) {
  // Connections complete in the kernel and then hear nothing: neither the
  // HTTP request nor the SSH handshake ever gets an answer.
  Result<std::unique_ptr<testing::SilentServer>> silent = testing::SilentServer::start();
  ASSERT_TRUE(silent.has_value()) << silent.error().message;
  const std::string port = std::to_string((*silent)->port());
  // Short to keep the test quick; it stays in force for the muted SSH server below, until it is
  // raised for the final clone.
  place_.stallTimeout = std::chrono::seconds(2);
  for (const std::string& url : {"http://127.0.0.1:" + port + "/fixture.git",
                                 "ssh://git@127.0.0.1:" + port + "/fixture.git"}) {
    SCOPED_TRACE(url);
    auto started = std::chrono::steady_clock::now();
    Result<std::string> result = clone(url, "refs/heads/master");
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "no data from the server for 2 seconds");
    // The lower bound shows that the clone really waited for data and did not fail at once, as on
    // a refused connection; the upper bound leaves room for a slow machine.
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_TRUE(delivered_.empty());
  }
  // Past the handshake and the login: the SSH server runs a command that
  // never writes.
  SshGitServer& mute = world().sshRunning("cat >/dev/null");
  Result<std::string> muted = clone(mute.url(repos_->fixture.path), "refs/heads/master");
  ASSERT_FALSE(muted.has_value());
  EXPECT_EQ(muted.error().message, "no data from the server for 2 seconds");

  // The same process clones normally afterwards: no signal is left behind.
  // (Watched with a patience that a busy machine's SSH server never needs.)
  place_.stallTimeout = std::chrono::seconds(30);
  Result<std::string> result = clone(sshUrl(), "refs/heads/master");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, hash("head"));
}

// The fetch workers of a run: each fetch is watched on its own, so a stalled
// one is killed without touching another fetch from the same server, and a
// cache entry that another run keeps locked is not waited for without end.
TEST_F(GitCheckout, PrefetchedCheckoutsStallAloneAndNeverWaitForEver) {
  // The server looks at the command the client asked for: a path containing "stall" gets a silent
  // sleep, and others are run as usual. One server can thus stall one fetch and serve another.
  SshGitServer& picky = world().sshRunning(
      "case \\\"$SSH_ORIGINAL_COMMAND\\\" in *stall*) exec sleep 60;; *) eval \\\"$SSH_ORIGINAL_COMMAND\\\";; esac");
  TempDir cache;
  // No such repository is needed, since the name alone makes the server sleep.
  const std::string stalled = picky.url(world().repos().string() + "/stall.git");
  const std::string served = picky.url(repos_->fixture.path);
  const std::string locked = world().http().url("fixture.git");
  // The test plays the other run: it takes the entry's lock without waiting and holds it to the
  // end of the test, so the fetch at index 3 cannot get it.
  auto held = FileLock::acquire(cacheEntry(cache.path().string(), Remote(locked)).lockFile,
                                std::chrono::milliseconds(0), {});
  // Two layers are checked: the attempt may fail with an error, or succeed without obtaining the
  // lock.
  ASSERT_TRUE(held.has_value() && held->has_value());

  // A stall timeout that the fetches that are served never reach, on a busy
  // machine too.
  FetchSettings settings{cache.path().string(), QUORVANE_BINARY, std::chrono::seconds(5)};
  // The position in this list is the index for wait() and source(): 0 stalls, 1 and 2 fetch the
  // same repository, and 3 meets the locked entry.
  auto scheduler = FetchScheduler::start(settings, {Remote(stalled), Remote(served), Remote(served), Remote(locked)});
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error().message;
  Result<Prefetched> first = (*scheduler)->wait(0);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "no data from the server for 5 seconds");

  for (std::size_t index : {1u, 2u, 3u}) {
    SCOPED_TRACE(index);
    std::string url = index == 3 ? locked : served;
    ::testing::internal::CaptureStdout();
    // The checkout takes the prefetched source in place of a remote, and still prints the plain
    // URL and ref as a direct clone does.
    Result<std::string> result = cloneFiles(
        place_, (*scheduler)->source(index), "refs/heads/master",
        [](const std::string&, const std::string&) { return Result<void>{}; });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), url + " refs/heads/master\n");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, hash("head"));
  }
  // The locked entry was left alone: that fetch went to a mirror of its own.
  EXPECT_FALSE(std::filesystem::exists(cacheEntry(cache.path().string(), Remote(locked)).mirror));
  // In contrast, the entry that nobody held was filled in the cache and contains the fetched
  // branch.
  EXPECT_TRUE(std::filesystem::exists(cacheEntry(cache.path().string(), Remote(served)).mirror + "/refs/heads/master"));

  // Aborting ends what still runs at once.
  auto again = FetchScheduler::start(settings, {Remote(stalled)});
  ASSERT_TRUE(again.has_value());
  (*again)->abort();
  // The message tells the two endings apart: had the stall watch ended this fetch, it would read
  // "no data from the server for 5 seconds".
  Result<Prefetched> aborted = (*again)->wait(0);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().message, "fetch aborted");
}

}  // namespace
}  // namespace quorvane
