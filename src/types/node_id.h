#pragma once
// Test identities: node ids, line numbers and durations.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "types/shared_text.h"

namespace quorvel::types {

using LineNo = std::uint64_t;
/// Elapsed time in floating milliseconds.
using DurationMs = double;

/// The identity of a test: immutable shared text, compared and hashed by its text.
class NodeId {
 public:
  NodeId() = default;
  /// Takes a node id over as text (command line, worker results).
  explicit NodeId(std::string_view text) : text_(text) {}
  explicit NodeId(const char* text) : text_(std::string_view(text)) {}
  explicit NodeId(const std::string& text) : text_(std::string_view(text)) {}
  explicit NodeId(SharedText text) : text_(std::move(text)) {}

  /// Composes path::fn_name, plus [param_id] when a parameter id is given (even an empty one).
  static NodeId make(std::string_view path, std::string_view fn_name, const std::optional<std::string>& param_id);

  std::string_view view() const noexcept { return text_.view(); }
  const SharedText& text() const noexcept { return text_; }
  std::string str() const { return text_.str(); }
  bool empty() const noexcept { return text_.empty(); }

  /// The text before the first "::", or empty when there is none.
  std::string_view module_path() const noexcept;

  friend bool operator==(const NodeId& a, const NodeId& b) noexcept { return a.text_ == b.text_; }
  friend auto operator<=>(const NodeId& a, const NodeId& b) noexcept { return a.text_ <=> b.text_; }

  /// Debug form: NodeId("...") with the text quoted and escaped.
  std::string debug() const;

 private:
  SharedText text_;
};

std::ostream& operator<<(std::ostream& os, const NodeId& id);

/// Hashes text so that maps keyed by std::string can be probed with a string_view.
struct TextHash {
  using is_transparent = void;
  // Deliberately not noexcept: the standard library then keeps each key's hash in its node, so
  // that probing, growing and merging a map of long node ids never hashes a stored key again.
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

/// A set of node id texts, probed without copying a node id.
using NodeIdSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace quorvel::types

template <>
struct std::hash<quorvel::types::NodeId> {
  std::size_t operator()(const quorvel::types::NodeId& id) const noexcept {
    return std::hash<std::string_view>()(id.view());
  }
};

// Display writes the text exactly: width, alignment and precision are ignored.
template <>
struct fmt::formatter<quorvel::types::NodeId> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const quorvel::types::NodeId& id, Ctx& ctx) const {
    auto v = id.view();
    return std::copy(v.begin(), v.end(), ctx.out());
  }
};
