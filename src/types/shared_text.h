/*
 * Holds immutable text by reference count: a Rep header with an atomic count and the length is
 * followed by the bytes and a NUL in one allocation. Copies add to the count, moves take the
 * pointer, and the last release destroys and frees the block. A null rep_ is the empty text, so
 * default-built and moved-from objects read as empty.
 */
#pragma once
// Immutable text shared by reference counting: one allocation holds the count,
// the length and the bytes, so copying is an atomic increment.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

namespace quorvel::types {

class SharedText {
 public:
  SharedText() noexcept = default;
  explicit SharedText(std::string_view text) : rep_(make(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}

  SharedText(const SharedText& other) noexcept : rep_(other.rep_) { retain(); }
  SharedText(SharedText&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept {
    if (this != &other) {
      // Retaining before releasing keeps the count above zero when both objects already share one
      // Rep.
      other.retain();
      release();
      rep_ = other.rep_;
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  ~SharedText() { release(); }

  /// Builds the text from pieces with a single allocation of the final length.
  template <typename... Parts>
  static SharedText concat(const Parts&... parts) {
    // The fold ends in + 0, so concat with no parts has total 0 and still allocates an empty,
    // NUL-terminated text.
    std::size_t total = (std::string_view(parts).size() + ... + 0);
    SharedText out;
    out.rep_ = allocate(total);
    char* p = out.rep_->data();
    ((p = copy_into(p, std::string_view(parts))), ...);
    return out;
  }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(rep_->data(), rep_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  // Always NUL-terminated: allocate writes the terminator, and a null rep gives "".
  const char* data() const noexcept { return rep_ ? rep_->data() : ""; }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  /// True when both share one buffer (not merely equal texts).
  bool same_buffer(const SharedText& other) const noexcept { return rep_ == other.rep_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    // Sharing one Rep short-cuts the byte comparison; a null rep and an empty allocated one still
    // compare equal by view.
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) noexcept { return a.view() <=> b.view(); }

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::size_t size;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

  static Rep* allocate(std::size_t size) {
    // One extra byte past size holds the NUL; the count starts at 1 for the creating owner.
    void* mem = ::operator new(sizeof(Rep) + size + 1);
    Rep* rep = new (mem) Rep{{1}, size};
    rep->data()[size] = '\0';
    return rep;
  }
  static Rep* make(std::string_view text) {
    Rep* rep = allocate(text.size());
    // memcpy is skipped for empty text, whose data pointer may be null.
    if (!text.empty()) std::memcpy(rep->data(), text.data(), text.size());
    return rep;
  }
  static char* copy_into(char* p, std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    // The last owner's acq_rel decrement makes the other owners' prior work visible before the
    // block is freed; rep_ is nulled in every case.
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      rep_->~Rep();
      ::operator delete(rep_);
    }
    rep_ = nullptr;
  }

  Rep* rep_ = nullptr;
};

}  // namespace quorvel::types

template <>
struct std::hash<quorvel::types::SharedText> {
  std::size_t operator()(const quorvel::types::SharedText& t) const noexcept {
    // Hashes the bytes, matching operator==, which also compares bytes.
    return std::hash<std::string_view>()(t.view());
  }
};
