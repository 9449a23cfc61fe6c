#pragma once
// Test and mark entries read straight from the test files: parsed, never imported, so a query
// of tests or marks needs no Python.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prescan/reading.h"
#include "query/ast.h"
#include "query/entry.h"
#include "types/node_id.h"

namespace quorvel::query {

/// The test entries of all files, file after file, each in source order. A file that cannot be
/// read or parsed contributes nothing; it is added to `to_import` when that is given and
/// `unreadable_too`. So is, in place of its entries, a file whose listing the reading does not
/// prove: tests it may not see (made at run time, defined in a top-level block, inherited), or
/// marks or async it does not prove (prescan/reading.h).
/// With `expr`, so is a file for one of whose tests the reading cannot tell whether `expr`
/// selects it (a name with a case id only the import makes). `trust` is the command's
/// (prescan/reading.h), as for the other two.
std::vector<QueryEntry> extract_test_entries(const std::vector<std::filesystem::path>& files, prescan::Trust trust,
                                             std::vector<std::filesystem::path>* to_import = nullptr,
                                             bool unreadable_too = true, const Expr* expr = nullptr);

/// One entry per mark, sorted by name: "name" and "used_in", the files whose tests carry it.
/// Every registered name gets an entry, used or not. `imported` adds, per file path, the marks
/// (joined by ",") of tests whose marks only the file's import told.
std::vector<QueryEntry> extract_mark_entries(const std::vector<std::filesystem::path>& files, prescan::Trust trust,
                                             const std::vector<std::string>& registered,
                                             const std::vector<std::pair<std::string, std::string>>& imported = {});

/// The test entries and the mark entries of the files, from one parse per file on the
/// data-parallel pool: what the two functions above return for files whose text proves its
/// listing, and for the others what their text shows (the inspector's first view, before the
/// suite is imported). With `expr`, or `failed` (the last failures, for `--lf`), a test is left
/// out only where the reading proves it is not selected: a fact it does not prove keeps it.
std::pair<std::vector<QueryEntry>, std::vector<QueryEntry>> extract_test_and_mark_entries(
    const std::vector<std::filesystem::path>& files, prescan::Trust trust, const std::vector<std::string>& registered,
    const Expr* expr = nullptr, const types::NodeIdSet* failed = nullptr);

}  // namespace quorvel::query
