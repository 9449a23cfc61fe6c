#pragma once
// A bump allocator for tree nodes: one tree's nodes are freed together, and allocation is a
// pointer increment, which is most of why parsing is fast.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvel::python_ast {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (Block& b : blocks_) spare().give(std::move(b));
  }

  /// Frees the blocks kept for later trees, once a run of parses is over.
  static void release_spare() { (void)spare().take_all(); }

  /// Raw storage of `size` bytes aligned to `align`.
  void* allocate(size_t size, size_t align) {
    uintptr_t p = (reinterpret_cast<uintptr_t>(cur_) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
    if (cur_ == nullptr || p + size > reinterpret_cast<uintptr_t>(end_)) {
      grow(size + align);
      p = (reinterpret_cast<uintptr_t>(cur_) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
    }
    cur_ = reinterpret_cast<char*>(p + size);
    return reinterpret_cast<void*>(p);
  }

  /// A new node of type T, value-initialised.
  template <typename T>
  T* make() {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T();
  }

  /// A copy of `n` elements.
  template <typename T>
  T* copy(const T* src, size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (n == 0) return nullptr;
    // T is often a pointer type (lists of nodes): sizeof(T) is the element size meant.
    T* dst = static_cast<T*>(allocate(sizeof(T) * n, alignof(T)));  // NOLINT(bugprone-sizeof-expression)
    std::memcpy(dst, src, sizeof(T) * n);                           // NOLINT(bugprone-sizeof-expression)
    return dst;
  }

  /// A copy of a text that outlives its source buffer.
  std::string_view copy_text(std::string_view s) {
    if (s.empty()) return {};
    char* dst = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(dst, s.data(), s.size());
    return {dst, s.size()};
  }

  /// Bytes reserved from the system so far.
  size_t reserved() const { return reserved_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  // Blocks of freed trees, for the next trees made: the pre-scan parses file after file, and
  // fresh blocks would cost page faults on every file (the allocator hands large freed blocks
  // back to the system). A few MB at most are kept, until `release_spare`.
  class Spare {
   public:
    void give(Block&& b) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_ + b.size > kMaxKept) return;  // freed here
      kept_ += b.size;
      blocks_.push_back(std::move(b));
    }
    // The smallest kept block of at least `size` bytes, or an empty one.
    Block take(size_t size) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto best = blocks_.end();
      for (auto it = blocks_.begin(); it != blocks_.end(); ++it)
        if (it->size >= size && (best == blocks_.end() || it->size < best->size)) best = it;
      if (best == blocks_.end()) return {};
      Block b = std::move(*best);
      blocks_.erase(best);
      kept_ -= b.size;
      return b;
    }
    std::vector<Block> take_all() {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_ = 0;
      std::vector<Block> out;
      out.swap(blocks_);
      return out;
    }

   private:
    static constexpr size_t kMaxKept = 4u << 20;
    std::mutex mutex_;
    std::vector<Block> blocks_;
    size_t kept_ = 0;
  };

  // Never destroyed: a tree may be freed during the program's exit.
  static Spare& spare() {
    static Spare* pool = new Spare;
    return *pool;
  }

  void grow(size_t at_least) {
    size_t size = next_size_;
    if (size < at_least) size = at_least;
    Block b = spare().take(size);
    if (!b.data) b = Block{std::unique_ptr<char[]>(new char[size]), size};
    blocks_.push_back(std::move(b));
    cur_ = blocks_.back().data.get();
    end_ = cur_ + blocks_.back().size;
    reserved_ += blocks_.back().size;
    if (next_size_ < (1u << 20)) next_size_ *= 2;
  }

  std::vector<Block> blocks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_size_ = 16 * 1024;
  size_t reserved_ = 0;
};

}  // namespace quorvel::python_ast
