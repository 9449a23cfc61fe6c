#pragma once
// The query entry of one test. Tests are listed from the parsed source, from the pre-scan and
// from the collected items, and all of them must answer an expression alike: they fill this
// record, and only `test_entry` spells the field names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prescan/item.h"
#include "query/ast.h"
#include "query/entry.h"
#include "types/item.h"

namespace quorvel::query {

struct TestEntryFields {
  /// The node id without a parameter id: path::[Class::]function.
  std::string name;
  /// The test file's path.
  std::string source;
  /// The line of the definition, 0 when not known. None where the producer never knows it:
  /// the entry then has no "lineno" field at all.
  std::optional<std::uint32_t> lineno;
  bool is_async = false;
  /// The test's marks, joined by ",".
  std::string marks;
};

/// The entry: "name", "source", "lineno" (empty for line 0), "async" ("true" or "false") and
/// "mark".
QueryEntry test_entry(TestEntryFields fields);

/// The entry of a test as its file's text shows it, before any import: what `-E` and `query`
/// read for it. Its "mark" and "async" fields hold only where `unproven_fields` leaves them out.
QueryEntry read_test_entry(std::string_view path, const prescan::PrescanItem& item);
/// The fields the reading does not prove: "mark" and "async" as the item says, "uses" always.
std::vector<std::string_view> unproven_fields(const prescan::PrescanItem& item);
/// The entry of a collected test: what `-E` reads after the import, "uses" included.
QueryEntry collected_test_entry(const types::TestItem& item);

/// Whether the expression may select one of the file's tests, as the text shows them: false
/// only when it is proven to select none of them.
bool may_select_any(const Expr& expr, std::string_view path, const std::vector<prescan::PrescanItem>& items);

}  // namespace quorvel::query
