#pragma once
// A bump allocator for tree nodes: one tree's nodes are freed together, and allocation is a
// pointer increment, which is most of why parsing is fast.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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
  void grow(size_t at_least) {
    size_t size = next_size_;
    if (size < at_least) size = at_least;
    blocks_.emplace_back(new char[size]);
    cur_ = blocks_.back().get();
    end_ = cur_ + size;
    reserved_ += size;
    if (next_size_ < (1u << 20)) next_size_ *= 2;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_size_ = 16 * 1024;
  size_t reserved_ = 0;
};

}  // namespace quorvel::python_ast
