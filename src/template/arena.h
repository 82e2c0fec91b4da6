// The memory of parsed templates: a bump allocator, and the blocks it keeps
// from one template to the next.
//
// A run renders its manifests one after the other, each parsed afresh. The
// blocks of a template's arena would go back to the allocator when the
// template ends, and the allocator would hand the pages back to the system,
// for the next template to fault them in again, page by page (a 200 KB
// template's arena is over a megabyte). So an arena that ends gives its
// blocks to a cache shared by the process, and the next arena takes them
// from there before it asks the allocator.
//
// The bound: the cache holds at most as many bytes as the largest arena of
// the process held (what the largest template parsed so far needed); blocks
// beyond that go back to the allocator.
//
// The few growing buffers of a render that do not live in an arena (the
// parser's pending children, the escaper's undo log, the executor's output
// buffer) are kept the same way, one of each per thread: see Reused below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::tmpl {

// A bump allocator for objects that need no destructor. Memory is given back
// all at once when the arena is destroyed (to the block cache above); what
// it hands out never moves, so pointers stay valid when the arena (held by
// pointer) changes owner. Safe to use from one thread at a time; arenas of
// different threads share the cache safely.
class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(size_t size, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    if (size + pad > left_) return allocateSlow(size, align);
    void* p = cur_ + pad;
    cur_ += pad + size;
    left_ -= pad + size;
    return p;
  }

  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // Copies `items` into the arena.
  template <class T>
  std::span<T> copy(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (items.empty()) return {};
    T* p = static_cast<T*>(allocate(items.size() * sizeof(T), alignof(T)));
    std::memcpy(static_cast<void*>(p), items.data(), items.size() * sizeof(T));
    return {p, items.size()};
  }

  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // Bytes of the blocks this arena holds, taken from the cache or new.
  size_t reserved() const { return reserved_; }

 private:
  struct Block {
    std::byte* data;
    size_t size;
  };
  void* allocateSlow(size_t size, size_t align);

  std::vector<Block> blocks_;
  std::byte* cur_ = nullptr;
  size_t left_ = 0;
  size_t nextBlock_ = 4096;
  size_t reserved_ = 0;
};

struct ArenaCacheStats {
  size_t cachedBytes = 0;   // in the cache now, held by no arena
  size_t largestArena = 0;  // the most one ended arena held: the cache's bound
  size_t newBytes = 0;      // taken from the allocator by arenas, in all
};
ArenaCacheStats arenaCacheStats();

// Gives every cached block back to the allocator and forgets the largest
// arena, as if no template had been parsed yet. Arenas alive keep theirs.
void releaseArenaCache();

// A container whose room is kept per thread from one holder to the next: a
// holder gets it empty, with the room the largest one before it left, and
// gives it back when it ends. A holder made while another of the same type
// lives in the same thread starts with a container of its own. What is kept
// is at most the largest a holder needed.
template <class C>
class Reused {
 public:
  Reused() {
    items_.swap(spare());
    items_.clear();
  }
  ~Reused() {
    if (items_.capacity() > spare().capacity()) items_.swap(spare());
  }
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;

  C& operator*() { return items_; }
  C* operator->() { return &items_; }

 private:
  static C& spare() {
    static thread_local C kept;
    return kept;
  }
  C items_;
};

}  // namespace quorvane::tmpl
