#pragma once
// The pre-scan's verdict on each test file, which the pipeline keeps and collection reuses.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "import_graph/reach.h"

namespace quorvel::pipeline::collection {

/// What the pre-scan learned of one test file that collection decides by, so that collection
/// does not read and parse the file a second time.
struct ScanVerdict {
  enum class Kind : std::uint8_t { Parsed, NoTests, Unparseable };
  Kind kind = Kind::Unparseable;
  bool defines_fixtures = false;
  bool is_dynamic = false;
  /// The parametrisations of its tests are literal data in its text (PrescanPayload).
  bool cases_in_text = false;
  /// The reading proves every test of the file as a selection reads it (PrescanPayload).
  bool tests_proven = false;
  /// The size and content hash of the bytes the pre-scan read (Parsed only).
  std::uint64_t size = 0;
  std::uint64_t content_hash = 0;
  /// What the text imports, read from the pre-scan's tree (Parsed only; may be null): storing the
  /// file's tests follows its imports without reading and parsing it again.
  std::shared_ptr<const import_graph::ModuleImports> imports;
  /// Time the pre-scan took on the file, for the collection profile.
  std::uint64_t prescan_us = 0;
};

/// Verdicts by file path text.
using ScanVerdicts = std::unordered_map<std::string, ScanVerdict>;

}  // namespace quorvel::pipeline::collection
