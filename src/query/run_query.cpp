/*
 * Answers the query command from entries that are already collected: the expression is compiled
 * against the resource, the entries it selects are kept in order, and one output is chosen in a
 * fixed order: detail card, count, JSON lines, then a listing. A parametrized entry is selected
 * when any one of its cases matches under its full case name. Control characters in field values
 * are replaced only on the listing path; the detail card and JSON handle that themselves.
 */
#include "query/run_query.h"

#include <fmt/format.h>

#include "query/collect.h"
#include "query/compile.h"
#include "query/detail.h"
#include "query/eval.h"
#include "query/format.h"
#include "util/escape.h"

namespace quorvel::query {
namespace {

/// The entry the card shows: an exact name first, so that the full name the fuzzy finder's
/// preview passes never shows a longer name that merely contains it; else the first name that
/// contains the text.
const QueryEntry* pick_detail(const std::vector<QueryEntry>& entries, std::string_view text) {
  for (const auto& entry : entries)
    if (const std::string* name = entry.get("name"); name && *name == text) return &entry;
  for (const auto& entry : entries)
    if (const std::string* name = entry.get("name"); name && name->find(text) != std::string::npos) return &entry;
  return nullptr;
}

void make_terminal_safe(std::vector<QueryEntry>& entries) {
  for (auto& entry : entries)
    for (auto& [key, value] : entry.fields) value = util::terminal_safe(value);
}

}  // namespace

Result<Expr> compile_for(ResourceKind kind, std::string_view expression) {
  auto expr = compile(expression, kind);
  if (!expr) return fail(expr.error().message());
  return std::move(*expr);
}

namespace {

// Each case is tried under its full name: "t.py::f" with id "a-1" is evaluated as "t.py::f[a-1]".
// The first case that matches keeps the whole entry, case list and plain name unchanged.
bool selects(const Expr& expr, const QueryEntry& entry) {
  if (entry.case_ids.empty()) return eval(expr, entry);
  // An entry with case ids must carry a "name" field, because it is dereferenced here.
  const std::string name = *entry.get("name");
  QueryEntry one = entry;
  for (const auto& id : entry.case_ids) {
    one.set("name", name + "[" + id + "]");
    if (eval(expr, one)) return true;
  }
  return false;
}

}  // namespace

std::vector<QueryEntry> filter_entries(std::vector<QueryEntry> entries, const Expr& expr) {
  std::vector<QueryEntry> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries)
    if (selects(expr, entry)) kept.push_back(std::move(entry));
  return kept;
}

Result<std::string> run_query(const config::cli::QueryArgs& args, std::vector<QueryEntry> collected, bool is_tty,
                              bool use_color) {
  // This points at `collected`, so the filtered vector assigned below is what every later branch
  // reads.
  auto* entries = &collected;
  if (args.expression) {
    auto expr = compile_for(args.resource, *args.expression);
    if (!expr) return fail(std::move(expr.error()));
    collected = filter_entries(std::move(collected), *expr);
  }
  // Colour alone also counts as a terminal, so a coloured listing into a pipe gets its control
  // characters replaced.
  const bool terminal = is_tty || use_color;
  const std::string_view kind = resource_name(args.resource);
  if (args.detail) {
    // The detail is picked among the filtered entries, so an expression can rule out the entry a
    // name would otherwise find.
    const QueryEntry* entry = pick_detail(*entries, *args.detail);
    if (!entry) return fail(fmt::format("no {} matching '{}'", kind, *args.detail));
    return format_detail(*entry, args.resource, use_color, terminal);
  }
  // The count is taken after filtering: 3 entries kept for tests give "3 tests".
  if (args.count) return fmt::format("{} {}\n", entries->size(), kind);
  // JSON escapes control characters itself.
  if (args.jsonl) return format_jsonl(*entries);
  // This runs after the count and JSON returns, so only the listings are altered, in place.
  if (terminal) make_terminal_safe(*entries);
  const auto columns = default_columns(args.resource);
  return is_tty ? format_columnar(*entries, columns) : format_tab(*entries, columns);
}

}  // namespace quorvel::query
