// -version of the built binary, and the build step that finds the commit it
// names (cmake/version_info.cmake), run on small checkouts made with git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "world/binary.h"
#include "world/servers.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"

#ifndef QUORVANE_PROJECT_VERSION
#error "QUORVANE_PROJECT_VERSION must be the CMake project version"
#endif

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sets nothing but the arguments and does not go through runInvocation(), so these tests start
// none of the world's servers.
Outcome runWith(std::vector<std::string> arguments) {
  Invocation invocation;
  invocation.arguments = std::move(arguments);
  return runQuorvane(invocation);
}

// The commit HEAD of the source tree resolves to, when the tree is a Git
// checkout of its own; empty otherwise.
std::string sourceTreeCommit() {
  fs::path source = QUORVANE_SOURCE_DIR;
  // Git searches parent directories, so without this check a source tree unpacked inside another
  // checkout would yield that checkout's commit. In a linked worktree .git is a file, which
  // exists() accepts too.
  if (!fs::exists(source / ".git")) return "";
  // Keeps the 40 hex digits and drops the line feed after them.
  return runOrDie({"git", "-C", source.string(), "rev-parse", "HEAD"}).substr(0, 40);
}

// The expected commit is read when the test runs, but the binary carries the one from its build,
// so committing without rebuilding makes this fail.
TEST(Version, PrintsTheProjectVersionAndTheCommitOfTheBuild) {
  Outcome outcome = runWith({"-version"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.errors, IsEmpty());
  std::string commit = sourceTreeCommit();
  if (commit.empty()) {
    EXPECT_EQ(outcome.output, "quorvane " QUORVANE_PROJECT_VERSION "\n");
  } else {
    // Twelve digits of the hash are shown: version 1.2.3 would print as "quorvane 1.2.3
    // (0123456789ab)".
    EXPECT_EQ(outcome.output, "quorvane " QUORVANE_PROJECT_VERSION " (" + commit.substr(0, 12) + ")\n");
  }
}

TEST(Version, WinsOverEverythingButOptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    bool printsVersion;
    std::string error;  // a part of standard error
  };
  // The exit statuses tell the paths apart: 0 for a printed version, 2 for a bad option or help
  // even after -version, and 1 where -version=false lets the run go on to the ordinary check for a
  // config.
  const Case cases[] = {
      {{"--version"}, 0, true, ""},
      {{"-version=true"}, 0, true, ""},
      // Nothing is read or contacted: the file is missing, nothing listens.
      {{"-config", "absent.yaml", "-redis", "127.0.0.1:1", "-version"}, 0, true, ""},
      {{"-clear-state", "-namespace", "dev", "-version"}, 0, true, ""},
      {{"-version=false"}, 1, false, "Missing required field: config"},
      {{"-version", "-no-such"}, 2, false, "flag provided but not defined: -no-such"},
      {{"-version", "-h"}, 2, false, "Usage of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Outcome outcome = runWith(c.arguments);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    if (c.printsVersion) {
      // Compares just the start, because a commit may follow depending on the source tree; the
      // test above checks the full line.
      EXPECT_THAT(outcome.output, ::testing::StartsWith("quorvane " QUORVANE_PROJECT_VERSION));
      EXPECT_THAT(outcome.errors, IsEmpty());
    } else {
      EXPECT_THAT(outcome.output, IsEmpty());
      EXPECT_THAT(outcome.errors, HasSubstr(c.error));
    }
  }
}

TEST(Version, IsListedInItsSortedPlaceInTheUsage) {
  Outcome outcome = runWith({"-h"});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_THAT(outcome.errors, EndsWith("  -state string\n"
                                       "    \tKeep the deployment state in the cluster: kubernetes, or "
                                       "kubernetes:NAMESPACE\n"
                                       "  -version\n"
                                       "    \tPrint the version and exit\n"
                                       "  -wait\n"
                                       "    \tWait until the applied objects are ready; fail the "
                                       "run if they are not\n"));
}

// Runs the build step for `source` and returns the header it wrote.
std::string versionHeader(const fs::path& source, const fs::path& output,
                          std::map<std::string, std::optional<std::string>> environment = {}) {
  Invocation invocation;
  // CMake handles these in order, so the definitions must precede -P for the script to see them.
  invocation.arguments = {"-DSOURCE_DIR=" + source.string(), "-DVERSION=1.2.3",
                          "-DOUTPUT=" + output.string(), "-P",
                          std::string(QUORVANE_SOURCE_DIR) + "/cmake/version_info.cmake"};
  invocation.environment = std::move(environment);
  Outcome outcome = runProgram(QUORVANE_CMAKE_COMMAND, invocation);
  // A fatal assertion cannot be used in a function that returns a value. After a failure the
  // caller goes on with whatever the file holds, or with empty text if there is none.
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.errors;
  return readText(output);
}

std::string commitIn(const std::string& header) {
  std::smatch match;
  // The delimiter "re" is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  static const std::regex pattern(R"re(#define QUORVANE_COMMIT "([^"]*)")re");
  // The marker keeps a header that lacks the definition apart from one that defines an empty
  // commit, which returns "". Tests for a tree without a commit expect the latter.
  if (!std::regex_search(header, match, pattern)) return "<no QUORVANE_COMMIT>";
  return match[1];
}

// Lays out source trees side by side in one temporary directory: a checkout with one commit, a
// directory inside it, a plain directory, a checkout without commits and a link to the first. The
// order of the members matters: temp_ must exist before repo_ is built in it, and head_ is filled
// in the constructor's body.
class VersionInfoTest : public ::testing::Test {
 protected:
  VersionInfoTest() : repo_(temp_.path().string(), "app") {
    head_ = repo_.commit({{"README", "app\n"}});
    fs::create_directories(checkout() / "unpacked-archive");
    fs::create_directories(temp_.path() / "plain");
    // The object is dropped at once, but its directories stay: empty.git and work-empty, whose
    // HEAD names a branch with no commit yet.
    SourceRepo(temp_.path().string(), "empty");
    fs::create_directory_symlink(checkout(), temp_.path() / "link");
  }

  // Follows SourceRepo's naming, "work-" plus the name given to repo_.
  fs::path checkout() const { return temp_.path() / "work-app"; }
  // Lies outside the checkout, so repo_.commit() does not pick the header up.
  fs::path output() const { return temp_.path() / "version_info.h"; }

  TempDir temp_;
  SourceRepo repo_;
  std::string head_;
};

TEST_F(VersionInfoTest, NamesTheCommitOnlyOfATreeThatIsItselfACheckout) {
  struct Case {
    std::string what;
    fs::path source;
    std::map<std::string, std::optional<std::string>> environment;
    bool hasCommit;
  };
  const Case cases[] = {
      {"a checkout", checkout(), {}, true},
      {"a checkout reached through a symbolic link", temp_.path() / "link", {}, true},
      // A source archive unpacked inside someone else's checkout must not
      // take that checkout's commit.
      {"a directory inside a checkout", checkout() / "unpacked-archive", {}, false},
      {"a directory outside any checkout", temp_.path() / "plain", {}, false},
      {"a checkout without a commit", temp_.path() / "work-empty", {}, false},
      // As inside a Git hook: GIT_DIR names another repository.
      {"a directory while GIT_DIR names a checkout", temp_.path() / "plain",
       {{"GIT_DIR", (checkout() / ".git").string()}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a step that wrote nothing would be judged by the header of the case before.
    fs::remove(output());
    std::string header = versionHeader(c.source, output(), c.environment);
    EXPECT_THAT(header, HasSubstr("#define QUORVANE_VERSION \"1.2.3\"\n"));
    // Without a commit the macro must still be defined, as an empty string; a missing definition
    // yields commitIn()'s marker and fails.
    EXPECT_EQ(commitIn(header), c.hasCommit ? head_.substr(0, 12) : "");
  }
}

TEST_F(VersionInfoTest, RewritesTheHeaderOnlyWhenTheCommitChanges) {
  versionHeader(checkout(), output());
  // Backdating by an hour makes a rewrite visible: two runs close together could otherwise leave
  // equal times on a file system with coarse timestamps.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(output(), old);

  versionHeader(checkout(), output());
  EXPECT_EQ(fs::last_write_time(output()), old) << "an unchanged header would rebuild the binary";

  // The counterpart: a step that never touched an existing header would pass the check above but
  // fail here, since the new commit has a different hash.
  std::string next = repo_.commit({{"README", "app, again\n"}});
  EXPECT_EQ(commitIn(versionHeader(checkout(), output())), next.substr(0, 12));
}

}  // namespace
}  // namespace quorvane::testing
