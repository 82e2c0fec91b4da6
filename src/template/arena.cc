#include "template/arena.h"

#include <algorithm>
#include <mutex>

namespace quorvane::tmpl {
namespace {

struct CachedBlock {
  std::byte* data;
  size_t size;
};

struct BlockCache {
  std::mutex mutex;
  std::vector<CachedBlock> blocks;
  ArenaCacheStats stats;

  // The smallest block of at least `preferred` bytes, else the largest of at
  // least `least`; {nullptr, 0} when none is that large. A run of templates
  // of one size thus gets back the very blocks, in the order of their sizes,
  // that the last one grew through.
  CachedBlock take(size_t preferred, size_t least) {
    auto best = blocks.end();
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (it->size < least) continue;
      if (best == blocks.end()) {
        best = it;
      } else if (it->size >= preferred) {
        if (best->size < preferred || it->size < best->size) best = it;
      } else if (best->size < preferred && it->size > best->size) {
        best = it;
      }
    }
    if (best == blocks.end()) return {nullptr, 0};
    CachedBlock found = *best;
    *best = blocks.back();
    blocks.pop_back();
    stats.cachedBytes -= found.size;
    return found;
  }
};

// Never destroyed: an arena of a static object may end after it would be.
BlockCache& blockCache() {
  static BlockCache* cache = new BlockCache;
  return *cache;
}

}  // namespace

void* Arena::allocateSlow(size_t size, size_t align) {
  // Blocks double up to 256 KB, so a small template takes little and a big
  // one few blocks, with at most one block's worth left unused. A request
  // too big for a block gets a block of its own.
  constexpr size_t kMaxBlock = size_t(256) << 10;
  const size_t want = size + align;
  const size_t preferred = std::max(nextBlock_, want);
  blocks_.reserve(blocks_.size() + 1);
  BlockCache& cache = blockCache();
  Block block{nullptr, 0};
  {
    std::lock_guard lock(cache.mutex);
    CachedBlock cached = cache.take(preferred, want);
    if (cached.data == nullptr) {
      cached = {static_cast<std::byte*>(::operator new(preferred)), preferred};
      cache.stats.newBytes += preferred;
    }
    block = {cached.data, cached.size};
  }
  blocks_.push_back(block);
  reserved_ += block.size;
  if (nextBlock_ < kMaxBlock) nextBlock_ *= 2;
  cur_ = block.data;
  left_ = block.size;
  return allocate(size, align);
}

Arena::~Arena() {
  if (blocks_.empty()) return;
  BlockCache& cache = blockCache();
  std::lock_guard lock(cache.mutex);
  cache.stats.largestArena = std::max(cache.stats.largestArena, reserved_);
  // The later blocks are the larger ones: kept first.
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    if (cache.stats.cachedBytes + it->size <= cache.stats.largestArena) {
      cache.blocks.push_back({it->data, it->size});
      cache.stats.cachedBytes += it->size;
    } else {
      ::operator delete(it->data);
    }
  }
}

ArenaCacheStats arenaCacheStats() {
  BlockCache& cache = blockCache();
  std::lock_guard lock(cache.mutex);
  return cache.stats;
}

void releaseArenaCache() {
  BlockCache& cache = blockCache();
  std::lock_guard lock(cache.mutex);
  for (const CachedBlock& block : cache.blocks) ::operator delete(block.data);
  cache.blocks.clear();
  cache.stats.cachedBytes = 0;
  cache.stats.largestArena = 0;
}

}  // namespace quorvane::tmpl
