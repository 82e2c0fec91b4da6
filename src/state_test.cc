#include "state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace quorvane {
namespace {

using ::testing::ElementsAre;

// A store held in memory; a key listed in `failing` fails to read.
class MemoryStore final : public State {
 public:
  std::map<std::string, std::string> entries;
  std::string failing;
  int reads = 0;

  Result<void> Clear(const std::string&) override { return fail("not used"); }
  Result<std::optional<std::string>> Get(const std::string& key) override {
    ++reads;
    if (key == failing) return fail("i/o timeout");
    auto found = entries.find(key);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
  Result<void> Set(const std::string& key, const std::string& value) override {
    entries[key] = value;
    return {};
  }
  Result<std::vector<std::string>> Keys(const std::string& namespaceName) override {
    std::vector<std::string> keys;
    for (const auto& entry : entries) {
      if (entry.first.starts_with("quorvane/" + namespaceName + "/")) keys.push_back(entry.first);
    }
    return keys;
  }
};

std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> messages;
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    messages.push_back(log.substr(begin + 20, end - begin - 20));  // after "YYYY/MM/DD HH:MM:SS "
    begin = end + 1;
  }
  return messages;
}

// The masking of the clear-state log is redactUrl's: a password in the URL at
// the key's end becomes "xxxxx", nothing else changes. (The store's own
// masking, which this replaced, gave the same text for every key here.)
TEST(DryRunState, ClearListsTheKeysWithPasswordsMaskedAndRemovesNothing) {
  auto memory = std::make_unique<MemoryStore>();
  MemoryStore& store = *memory;
  store.entries = {
      {"quorvane/dev/https://ci:s3cr3t@git.example.com/team/api.git", "1"},
      {"quorvane/dev/https://ci:p@ss:w@rd@git.example.com/a.git", "2"},  // host after the last "@"
      {"quorvane/dev/https://ci@git.example.com/b.git", "3"},            // no password
      {"quorvane/dev/https://git.example.com/c@d.git", "4"},             // "@" in the path
      {"quorvane/dev/git@example.com:team/e.git", "5"},                  // short SSH form
      {"quorvane/dev/ssh://:token@host:2222/f.git", "6"},                // empty user
      {"quorvane/dev/https://u:x@h?q=a:b@c", "7"},                       // query ends the authority
      {"quorvane/prod/https://ci:s3cr3t@git.example.com/team/api.git", "8"},
  };
  auto view = NewDryRunState(std::move(memory));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(view->Clear("dev"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logMessages(log),
              ElementsAre("Would remove: quorvane/dev/git@example.com:team/e.git",
                          "Would remove: quorvane/dev/https://ci:xxxxx@git.example.com/a.git",
                          "Would remove: quorvane/dev/https://ci:xxxxx@git.example.com/team/api.git",
                          "Would remove: quorvane/dev/https://ci@git.example.com/b.git",
                          "Would remove: quorvane/dev/https://git.example.com/c@d.git",
                          "Would remove: quorvane/dev/https://u:xxxxx@h?q=a:b@c",
                          "Would remove: quorvane/dev/ssh://:xxxxx@host:2222/f.git"));
  EXPECT_EQ(store.entries.size(), 8u);
}

TEST(DryRunState, AMissingKeyIsAnEmptyValueAndWritesStayInTheView) {
  auto memory = std::make_unique<MemoryStore>();
  MemoryStore& store = *memory;
  store.entries = {{"quorvane/dev/a", "1111"}};
  store.failing = "quorvane/dev/broken";
  auto view = NewDryRunState(std::move(memory));

  auto missing = view->Get("quorvane/dev/b");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_EQ(view->Get("quorvane/dev/a").value_or(std::nullopt), "1111");

  // Written to the view only: later reads see it, the store never does.
  ASSERT_TRUE(view->Set("quorvane/dev/b", "2222"));
  ASSERT_TRUE(view->Set("quorvane/dev/a", "3333"));
  EXPECT_EQ(view->Get("quorvane/dev/b").value_or(std::nullopt), "2222");
  EXPECT_EQ(view->Get("quorvane/dev/a").value_or(std::nullopt), "3333");
  EXPECT_EQ(store.entries, (std::map<std::string, std::string>{{"quorvane/dev/a", "1111"}}));

  // A failed read is an error, never "no entry".
  auto broken = view->Get("quorvane/dev/broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "i/o timeout");
}

}  // namespace
}  // namespace quorvane
