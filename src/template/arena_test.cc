#include "template/arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "template/template.h"

namespace quorvane::tmpl {
namespace {

// Fills a new arena the way a parse does, with `count` requests of `size`
// bytes, and returns what it reserved.
size_t fillArena(size_t count, size_t size) {
  Arena arena;
  for (size_t k = 0; k < count; ++k) {
    auto* p = static_cast<char*>(arena.allocate(size, 8));
    p[0] = p[size - 1] = 'x';  // touched, so a sanitizer sees the block is ours
  }
  return arena.reserved();
}

TEST(ArenaCache, AnArenaNoLargerThanTheLargestTakesNoNewMemory) {
  releaseArenaCache();
  const size_t first = fillArena(8000, 48);  // blocks from 4 KB to 256 KB
  const ArenaCacheStats afterFirst = arenaCacheStats();
  EXPECT_EQ(afterFirst.largestArena, first);
  EXPECT_EQ(afterFirst.cachedBytes, first);

  // The same again, then smaller ones, then one request bigger than any
  // block: only the last takes memory from the allocator.
  EXPECT_EQ(fillArena(8000, 48), first);
  fillArena(10, 48);
  fillArena(1000, 100);
  EXPECT_EQ(arenaCacheStats().newBytes, afterFirst.newBytes);
  fillArena(1, size_t(1) << 20);
  EXPECT_GT(arenaCacheStats().newBytes, afterFirst.newBytes);
  releaseArenaCache();
}

// After every arena ends, the cache holds at most what the largest one held,
// whatever the order of sizes; arenas alive at the same time add up while
// they live, not in the cache afterwards.
TEST(ArenaCache, KeepsAtMostWhatTheLargestArenaHeld) {
  const std::vector<std::vector<size_t>> orders = {
      {10, 4000, 100, 4000, 10},
      {4000, 20000, 10, 50},
      {20000, 100, 100, 4000},
  };
  for (const auto& order : orders) {
    releaseArenaCache();
    size_t largest = 0;
    for (size_t count : order) {
      SCOPED_TRACE(count);
      largest = std::max(largest, fillArena(count, 64));
      const ArenaCacheStats stats = arenaCacheStats();
      EXPECT_EQ(stats.largestArena, largest);
      EXPECT_LE(stats.cachedBytes, largest);
      EXPECT_GT(stats.cachedBytes, 0u);
    }
  }

  releaseArenaCache();
  {
    Arena a, b;
    for (int k = 0; k < 3000; ++k) {
      a.allocate(64, 8);
      b.allocate(64, 8);
    }
    EXPECT_EQ(arenaCacheStats().cachedBytes, 0u);
  }
  const ArenaCacheStats stats = arenaCacheStats();
  EXPECT_GT(stats.cachedBytes, 0u);
  EXPECT_LE(stats.cachedBytes, stats.largestArena);
  releaseArenaCache();
  EXPECT_EQ(arenaCacheStats().cachedBytes, 0u);
}

// Templates with many actions, parsed and rendered one after the other as a
// run does: each renders as when rendered first, and the second round takes
// no new memory for arenas.
TEST(ArenaCache, TemplatesRenderTheSameOnReusedMemory) {
  auto manifest = [](int services, const std::string& extra) {
    std::string text;
    for (int i = 0; i < services; ++i) {
      text += "- name: svc-" + std::to_string(i) + "\n  image: \"{{ .IMAGE | TrimPrefix \"r/\" }}\"\n" +
              "  ns: {{ if eq .NAMESPACE \"prod\" }}3{{ else }}{{ .NAMESPACE | ToUpper }}{{ end }}\n" + extra;
    }
    return text;
  };
  const std::vector<std::string> texts = {
      manifest(1000, "  note: {{ .NOTE }}\n"),
      manifest(3, ""),
      "{{ define \"x\" }}[{{ . }}]{{ end }}" + manifest(500, "  x: {{ template \"x\" .NOTE }}\n"),
  };
  const Variables vars = {{"IMAGE", "r/app:1+2"}, {"NAMESPACE", "staging"}, {"NOTE", "a & b"}};
  auto render = [&vars](const std::string& text) {
    auto t = Template::parse("config", text, manifestFunctions());
    EXPECT_TRUE(t.has_value());
    std::ostringstream out;
    EXPECT_TRUE(t.has_value() && t->execute(out, vars).has_value());
    return out.str();
  };

  releaseArenaCache();
  std::vector<std::string> first;
  for (const auto& text : texts) first.push_back(render(text));
  EXPECT_NE(first[0].find("\n  ns: STAGING\n  note: a &amp; b\n"), std::string::npos);
  const size_t newBytes = arenaCacheStats().newBytes;
  for (int round = 0; round < 2; ++round) {
    for (size_t k = texts.size(); k-- > 0;) EXPECT_EQ(render(texts[k]), first[k]) << k;
  }
  EXPECT_EQ(arenaCacheStats().newBytes, newBytes);

  // Threads share the cache.
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = t; k < t + 5; ++k) mismatches[t] += render(texts[k % texts.size()]) != first[k % texts.size()];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
  EXPECT_LE(arenaCacheStats().cachedBytes, arenaCacheStats().largestArena);
}

TEST(Reused, HandsOverTheLargestRoomEmptyAndGivesNestedHoldersTheirOwn) {
  struct Tag {};  // a type of its own, so no other holder touches the room
  using Room = std::vector<Tag>;
  {
    Reused<Room> big;
    big->resize(5000);
  }
  {
    Reused<Room> small;
    small->resize(10);
  }
  {
    Reused<Room> outer;
    EXPECT_TRUE(outer->empty());
    EXPECT_GE(outer->capacity(), 5000u);
    outer->resize(3);
    Reused<Room> nested;
    EXPECT_EQ(nested->capacity(), 0u);
    nested->resize(100);
  }
  Reused<Room> after;
  EXPECT_TRUE(after->empty());
  EXPECT_GE(after->capacity(), 5000u);
}

}  // namespace
}  // namespace quorvane::tmpl
