#pragma once
// One collected test and the small records it carries.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "types/node_id.h"
#include "types/shared_text.h"

namespace quorvel::types {

/// The builtin markers in table order, with their bits.
inline constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> kBuiltinMarkers{
    {{"skip", 1}, {"xfail", 2}, {"timeout", 4}, {"inprocess", 8}}};

/// The function name prefix of every doctest item (one per docstring with examples, made from the
/// file's text, not its import); the Python half recognises it.
inline constexpr std::string_view kDoctestPrefix = "<doctest>";

namespace marker_bit {
inline constexpr std::uint8_t kSkip = 1;
inline constexpr std::uint8_t kXfail = 2;
inline constexpr std::uint8_t kTimeout = 4;
inline constexpr std::uint8_t kInprocess = 8;
}  // namespace marker_bit

/// The markers of one test: builtin ones as bits, every other name in a set.
struct MarkerSet {
  std::uint8_t flags = 0;
  std::unordered_set<SharedText> custom;

  /// Builtin names (exact bytes) set their bit; every other name joins `custom` once.
  static MarkerSet from(std::vector<std::string> names);
  bool has(std::uint8_t bit) const noexcept { return (flags & bit) != 0; }
  /// True when the set holds the name, builtin or custom.
  bool contains(std::string_view name) const;

  /// Visits the names: set builtin bits in table order, then the custom names.
  template <typename F>
  void for_each(F&& f) const {
    for (auto& [name, bit] : kBuiltinMarkers)
      if (flags & bit) f(name);
    for (auto& name : custom) f(name.view());
  }
  std::vector<std::string> to_vec() const;
  std::string join(std::string_view separator) const;
  bool empty() const noexcept { return flags == 0 && custom.empty(); }
};

struct ParamPair {
  std::string name;
  std::string value;
  friend bool operator==(const ParamPair&, const ParamPair&) = default;
};

/// An arranged entry: a class name (`Type`) or a plain name (`Name`).
struct ArrangedEntry {
  enum class Kind { Type, Name };
  Kind kind = Kind::Name;
  std::string value;
  friend bool operator==(const ArrangedEntry&, const ArrangedEntry&) = default;
};

struct LocalVar {
  std::string name;
  std::string value;
  friend bool operator==(const LocalVar&, const LocalVar&) = default;
};

struct FieldDiff {
  std::string field;
  std::string left;
  std::string right;
  friend bool operator==(const FieldDiff&, const FieldDiff&) = default;
};

using TextPair = std::pair<std::string, std::string>;

/// One collected test. Built once, then shared read-only through `TestItemPtr`.
struct TestItem {
  NodeId node_id;
  SharedText fn_name;
  std::uint64_t lineno = 0;
  MarkerSet markers;
  std::optional<std::string> param_id;
  std::vector<ParamPair> param_values;
  bool is_async = false;
  std::vector<TextPair> fixture_deps;
  std::vector<TextPair> fixref_deps;
  std::vector<ArrangedEntry> arranged;

  /// The node id's text before its first "::" (empty when there is none).
  std::string_view module_path() const noexcept { return node_id.module_path(); }
};

using TestItemPtr = std::shared_ptr<const TestItem>;

struct PackageDeclaration {
  std::string name;
  std::uint32_t number = 0;
  friend bool operator==(const PackageDeclaration&, const PackageDeclaration&) = default;
};

/// A fixture module found during collection; workers receive `module` and `anchor` only.
struct FixtureModule {
  std::filesystem::path module;
  std::filesystem::path anchor;
  std::vector<PackageDeclaration> package_declarations;
  /// A conftest's package fixtures bind its directory's modules like any fixture module's, but
  /// workers load conftests from their own list, so such an entry is not sent as a fixture module.
  bool conftest = false;
};

}  // namespace quorvel::types
