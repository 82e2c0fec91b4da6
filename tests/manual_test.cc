// The manual page docs/quorvane.1, as man shows it: no warnings from man or
// groff, and an entry for every option of the tool's own listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "world/binary.h"
#include "world/temp_dir.h"

namespace quorvane::testing {
namespace {

const std::string kPage = std::string(QUORVANE_SOURCE_DIR) + "/docs/quorvane.1";
const std::string kMan = "/usr/bin/man";

// The page as man renders it for an 80-column terminal.
Outcome renderPage() {
  Invocation invocation;
  invocation.arguments = {"--warnings", "-l", kPage};
  invocation.environment = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANOPT", std::nullopt}};
  return runProgram(kMan, invocation);
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, pattern)) found.insert(match[1]);
  }
  return found;
}

class ManualTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kMan))
        << kMan << " is missing (scripts/install-deps test installs man-db)";
  }
};

TEST_F(ManualTest, RendersWithoutWarnings) {
  Outcome outcome = renderPage();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_THAT(outcome.output, ::testing::HasSubstr("EXIT STATUS"));
}

TEST_F(ManualTest, DocumentsEveryOptionOfTheUsageListing) {
  Invocation help;
  help.arguments = {"-h"};
  Outcome usage = runQuorvane(help);
  std::set<std::string> listed = matches(usage.errors, std::regex(R"(^  -([a-z][a-z-]*))"));
  ASSERT_FALSE(listed.empty()) << usage.errors;

  // An option's entry is a tagged paragraph whose tag names it, as in
  // ".TP" followed by ".BI \-config " file"".
  std::set<std::string> documented;
  std::istringstream source(readText(kPage));
  std::string line, previous;
  static const std::regex tag(R"(^\.(B|BI|BR) \\-([a-z][a-z\\-]*))");
  while (std::getline(source, line)) {
    std::smatch match;
    if (previous == ".TP" && std::regex_search(line, match, tag)) {
      documented.insert(std::regex_replace(match[2].str(), std::regex(R"(\\-)"), "-"));
    }
    previous = line;
  }
  for (const std::string& option : listed) {
    EXPECT_TRUE(documented.contains(option)) << "no entry for -" << option << " in " << kPage;
  }
}

}  // namespace
}  // namespace quorvane::testing
