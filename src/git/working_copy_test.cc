/*
 * Checks getLocalRemote and getLocalRef against repositories that the git command line builds, so
 * the expected values come from git itself. Each test gets a fresh repository in its own temporary
 * directory, shapes it through git() and commit(), and passes its .git path to the function under
 * test.
 */
#include "git/working_copy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace quorvane {
namespace {

// A working copy built with the git CLI in a temporary directory.
class LocalRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/quorvane-git-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Naming the branch keeps the tests independent of the user's init.defaultBranch; one of them
    // looks for refs/heads/main.
    git({"init", "-q", "-b", "main", dir_});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string git(std::vector<std::string> arguments) {
    // The identity is given on each call, so commits work on a machine where none is configured.
    std::vector<std::string> full = {"-c", "user.name=t", "-c", "user.email=t@e", "-C", dir_};
    full.insert(full.end(), arguments.begin(), arguments.end());
    Result<ProcessResult> run = runProcess("git", full);
    EXPECT_TRUE(run.has_value());
    EXPECT_TRUE(run->succeeded()) << run->errors;
    // Trailing newlines are dropped so that a printed hash compares equal to the one the library
    // returns.
    std::string output = run->output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  std::string commit(const std::string& message) {
    // Empty commits are allowed, so no test has to create files.
    git({"commit", "-q", "--allow-empty", "-m", message});
    return git({"rev-parse", "HEAD"});
  }

  std::string gitDir() const { return dir_ + "/.git"; }
  std::string dir_;
};

TEST_F(LocalRepository, RemoteIsTheLastUrlAsWritten) {
  git({"config", "--add", "remote.origin.url", "https://first/a.git"});
  git({"config", "--add", "remote.origin.url", "git@h:team/b.git"});
  git({"config", "remote.upstream.url", "https://other/c.git"});
  // Rewriting rules of the user's configuration must not change what is read.
  git({"config", "url.https://rewritten/.insteadOf", "git@h:"});
  Result<std::string> url = getLocalRemote(gitDir());
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(*url, "git@h:team/b.git");
}

TEST_F(LocalRepository, MissingOriginIsAnError) {
  // Another remote is present, so the error must come from the missing origin section and not from
  // an empty configuration.
  git({"config", "remote.upstream.url", "https://other/c.git"});
  Result<std::string> url = getLocalRemote(gitDir());
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message, "remote 'origin' does not exist");
}

TEST_F(LocalRepository, HeadThroughLooseOrPackedBranchOrDetached) {
  std::string first = commit("one");
  std::string second = commit("two");
  Result<std::string> head = getLocalRef(gitDir());
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(*head, second);

  // Moves the branch into packed-refs and deletes its loose file; the assertion below makes sure
  // the next lookup really depends on the packed entry.
  git({"pack-refs", "--all", "--prune"});
  ASSERT_FALSE(std::filesystem::exists(gitDir() + "/refs/heads/main"));
  head = getLocalRef(gitDir());
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(*head, second);

  // The older commit is chosen because main still points at the second, so following the branch
  // would give the wrong hash.
  git({"checkout", "-q", "--detach", first});
  head = getLocalRef(gitDir());
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(*head, first);
}

TEST_F(LocalRepository, UnbornHeadIsAnError) {
  // After init, HEAD names a branch that has no commit yet, so it resolves to nothing.
  EXPECT_FALSE(getLocalRef(gitDir()).has_value());
}

TEST_F(LocalRepository, GitFileIsRefused) {
  commit("one");
  git({"config", "remote.origin.url", "https://h/a.git"});
  std::string linked = dir_ + "/linked";
  // A linked worktree has a .git file pointing to the main repository's data. Origin is set there,
  // so following the file would find a URL instead of failing.
  git({"worktree", "add", "-q", linked});
  ASSERT_TRUE(std::filesystem::is_regular_file(linked + "/.git"));
  Result<std::string> url = getLocalRemote(linked + "/.git");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message, "open " + linked + "/.git: not a directory");
  EXPECT_FALSE(getLocalRef(linked + "/.git").has_value());
  EXPECT_FALSE(getLocalRef(dir_ + "/absent/.git").has_value());
}

}  // namespace
}  // namespace quorvane
