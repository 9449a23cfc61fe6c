#pragma once
// The query entry of one test. Tests are listed from the parsed source, from the pre-scan and
// from the collected items, and all of them must answer an expression alike: they fill this
// record, and only `test_entry` spells the field names.

#include <cstdint>
#include <optional>
#include <string>

#include "query/entry.h"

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

}  // namespace quorvel::query
