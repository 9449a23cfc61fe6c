/*
 * Builds a JsonValue tree from JSON text by driving nlohmann's SAX parser with a Builder, while a
 * CountingIter records how many bytes have been read so that errors raised inside callbacks can
 * name a line and column. Builder keeps a stack of pointers to the open containers it keeps; each
 * completed value is placed in its parent, and when that parent is the top-level container an
 * optional TopLevelHook may inspect, drop or refuse it, or decline a member so its value is only
 * checked for depth. parse_json turns a stopped parse into a JsonError; describe and format_f64
 * render values for messages.
 */
#include "json/value.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace quorvel::json {

namespace {

using Kind = JsonValue::Kind;

// Walks the text like a pointer and records how far the parser has read, so that errors
// raised from inside the callbacks can say where reading stopped.
class CountingIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  CountingIter(const char* p, const char* base, std::size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  // Each step stores the offset from base_ into *consumed_; only the begin iterator gets a
  // counter, so the end iterator only compares.
  CountingIter& operator++() {
    ++p_;
    if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  friend bool operator!=(const CountingIter& a, const CountingIter& b) { return a.p_ != b.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

std::string with_position(std::string message, std::string_view text, std::size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The parser quotes the bytes it last read; they may be anything a worker wrote, and the text
// may end up on a terminal, so bytes that are not UTF-8 become U+FFFD.
std::string valid_utf8(std::string_view text) { return util::decode_utf8_lossy(text).text; }

class Builder {
 public:
  using json = nlohmann::json;

  // text_ serves only error positions; with a null hook every value is kept and only depth is
  // checked.
  Builder(std::string_view text, TopLevelHook* hook) : text_(text), hook_(hook) {}

  std::size_t consumed = 0;
  JsonValue root;
  std::optional<JsonError> error;

  bool null() { return scalar(JsonValue{}); }
  bool boolean(bool b) {
    JsonValue v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    JsonValue v;
    if (n < 0) {
      v.kind = Kind::Int;
      v.int_value = n;
    } else {
      v.kind = Kind::Uint;
      v.uint_value = static_cast<std::uint64_t>(n);
    }
    return scalar(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    JsonValue v;
    v.kind = Kind::Uint;
    v.uint_value = n;
    return scalar(std::move(v));
  }
  bool number_float(json::number_float_t f, const json::string_t&) {
    JsonValue v;
    v.kind = Kind::Float;
    v.float_value = f;
    return scalar(std::move(v));
  }
  bool string(json::string_t& s) {
    // Checked before building the value, so the string of a declined member is never moved into
    // the tree.
    if (skipping()) return scalar_skipped();
    JsonValue v;
    v.kind = Kind::String;
    v.string = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(json::binary_t&) { return fail_syntax("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    // Keys inside a declined value are ignored; at stack size 1, inside the top-level object, the
    // hook decides, and a refusal sets skip_next_ so the member's value is read but not kept.
    if (skip_depth_ > 0) return true;
    if (stack_.size() == 1 && hook_ && !hook_->keep_member(k)) {
      skip_next_ = true;
      return true;
    }
    pending_key_ = std::move(k);
    return true;
  }

  // The library's message already carries its own position, so it is not run through
  // with_position; like fail_syntax, it is marked as a syntax error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its own position.
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    error = JsonError{valid_utf8(what), true};
    return false;
  }

 private:
  bool skipping() const noexcept { return skip_next_ || skip_depth_ > 0; }

  bool scalar_skipped() {
    skip_next_ = false;
    return true;
  }

  bool fail_here(std::string message) {
    error = JsonError{with_position(std::move(message), text_, consumed), false};
    return false;
  }
  bool fail_syntax(std::string message) {
    error = JsonError{with_position(std::move(message), text_, consumed), true};
    return false;
  }

  // Callers count kept containers plus declined ones, so a declined member is held to kMaxNesting
  // too.
  bool check_depth(std::size_t depth) {
    if (depth > kMaxNesting) return fail_here(fmt::format("nesting deeper than {} levels", kMaxNesting));
    return true;
  }

  // The returned pointer goes onto stack_ for containers; it stays valid because a parent gets no
  // other element while its child is open, and pending_key_ is consumed here.
  JsonValue* place(JsonValue&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* parent = stack_.back();
    if (parent->kind == Kind::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.push_back(JsonMember{std::move(pending_key_), std::move(v)});
    return &parent->members.back().value;
  }

  bool scalar(JsonValue&& v) {
    // On the root value on_start is called first, so the hook can refuse a document whose
    // top-level kind it does not want.
    if (skipping()) return scalar_skipped();
    if (stack_.empty() && hook_) {
      if (auto e = hook_->on_start(v)) return fail_here(std::move(*e));
    }
    place(std::move(v));
    return completed_in_top();
  }

  bool open(Kind kind) {
    // The declined value has now begun, so skip_next_ is cleared and skip_depth_ counts its
    // nesting until the matching close.
    if (skipping()) {
      skip_next_ = false;
      ++skip_depth_;
      return check_depth(stack_.size() + skip_depth_);
    }
    if (!check_depth(stack_.size() + 1)) return false;
    JsonValue v;
    v.kind = kind;
    if (stack_.empty() && hook_) {
      if (auto e = hook_->on_start(v)) return fail_here(std::move(*e));
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    // A close while skip_depth_ > 0 belongs to a declined value; finishing it calls no hook, as
    // the member was never kept.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    // An empty stack means the root just closed; on_end then sees the whole root, after any
    // top-level drops.
    if (stack_.empty()) {
      if (hook_ && (root.kind == Kind::Array || root.kind == Kind::Object)) {
        if (auto e = hook_->on_end(root)) return fail_here(std::move(*e));
      }
      return true;
    }
    return completed_in_top();
  }

  // A value has just been completed; when its parent is the top-level container, the hook
  // gets to look at it.
  bool completed_in_top() {
    // top_count_ counts elements including dropped ones, so an index matches the element's
    // position in the text: after element 0 is dropped the next still gets 1.
    if (!hook_ || stack_.size() != 1) return true;
    JsonValue* top = stack_.back();
    bool drop = false;
    std::optional<std::string> e;
    if (top->kind == Kind::Array) {
      e = hook_->on_element(top_count_++, top->items.back(), drop);
      if (drop) top->items.pop_back();
    } else {
      auto& m = top->members.back();
      e = hook_->on_member(m.key, m.value, drop);
      if (drop) top->members.pop_back();
    }
    if (e) return fail_here(std::move(*e));
    return true;
  }

  std::string_view text_;
  TopLevelHook* hook_;
  // Open containers that are kept in the tree, innermost last.
  std::vector<JsonValue*> stack_;
  std::string pending_key_;
  // The next value belongs to a top-level member that the hook does not keep.
  bool skip_next_ = false;
  // Depth inside a value that is only checked, not kept.
  std::size_t skip_depth_ = 0;
  std::size_t top_count_ = 0;
};

}  // namespace

Result<JsonValue, JsonError> parse_json(std::string_view text, TopLevelHook* hook) {
  Builder builder(text, hook);
  CountingIter first(text.data(), text.data(), &builder.consumed);
  CountingIter last(text.data() + text.size(), text.data(), nullptr);
  // A stop comes either from a callback that set error or from the parser itself; when no message
  // was set the generic one below is used.
  bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || builder.error) {
    if (!builder.error) builder.error = JsonError{"invalid JSON", true};
    return fail(std::move(*builder.error));
  }
  return std::move(builder.root);
}

// Uses the library's own check without building a tree or calling a hook.
bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

std::string describe(const JsonValue& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Kind::Int: return fmt::format("integer `{}`", v.int_value);
    case Kind::Uint: return fmt::format("integer `{}`", v.uint_value);
    case Kind::Float: return fmt::format("floating point `{}`", format_f64(v.float_value));
    case Kind::String: {
      // A description lands in error messages that users read; a huge value is cut short.
      constexpr std::size_t kMax = 128;
      if (v.string.size() <= kMax) return fmt::format("string \"{}\"", v.string);
      // Steps back over continuation bytes (10xxxxxx) so no character is split: a two-byte
      // character at bytes 127–128 gives cut 127, leaving it out whole.
      std::size_t cut = kMax;
      while (cut > 0 && (static_cast<unsigned char>(v.string[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("string \"{}...\"", std::string_view(v.string).substr(0, cut));
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string format_f64(double value) {
  // Non-finite values give an empty string.
  if (!std::isfinite(value)) return {};
  char buf[64];
  // to_chars gives the shortest text that reads back to the same double; 3.0 prints "3" and gets
  // ".0" so it still reads as floating point, while 1e20 prints "1e+20" and is left as it is.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace quorvel::json
