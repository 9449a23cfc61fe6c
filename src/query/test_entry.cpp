#include "query/test_entry.h"

#include <utility>

#include "query/eval.h"

namespace quorvel::query {

QueryEntry test_entry(TestEntryFields fields) {
  QueryEntry entry;
  entry.set("name", std::move(fields.name));
  entry.set("source", std::move(fields.source));
  if (fields.lineno) entry.set("lineno", *fields.lineno ? std::to_string(*fields.lineno) : std::string());
  entry.set("async", fields.is_async ? "true" : "false");
  entry.set("mark", std::move(fields.marks));
  return entry;
}

QueryEntry read_test_entry(std::string_view path, const prescan::PrescanItem& item) {
  std::string name(path);
  name += "::";
  if (item.class_name) name += *item.class_name + "::";
  name += item.name;
  std::string marks;
  // An unknown fact is read as nothing here; unproven_fields names it to the evaluation.
  for (const auto& m : item.marks.value_or(std::vector<std::string>{})) {
    if (!marks.empty()) marks += ',';
    marks += m;
  }
  return test_entry({.name = std::move(name),
                     .source = std::string(path),
                     .lineno = item.line,
                     .is_async = item.is_async.value_or(false),
                     .marks = std::move(marks)});
}

std::vector<std::string_view> unproven_fields(const prescan::PrescanItem& item) {
  std::vector<std::string_view> out;
  if (!item.marks) out.push_back("mark");
  if (!item.is_async) out.push_back("async");
  // A case's id is part of the name that `name()` reads.
  if (item.id_is_name != true) out.push_back("name");
  out.push_back("uses");  // the fixtures a test reaches only the import tells
  return out;
}

QueryEntry collected_test_entry(const types::TestItem& item) {
  QueryEntry entry = test_entry({.name = item.node_id.str(),
                                 .source = std::string(item.node_id.module_path()),
                                 .lineno = std::nullopt,
                                 .is_async = item.is_async,
                                 .marks = item.markers.join(",")});
  // As `query tests` gives it: the fixtures it asks for, then those they reach.
  std::string uses;
  for (const auto* deps : {&item.fixture_deps, &item.fixref_deps})
    for (const auto& [name, type] : *deps) {
      if (!uses.empty()) uses += ',';
      uses += name;
    }
  entry.set("uses", std::move(uses));
  return entry;
}

bool may_select_any(const Expr& expr, std::string_view path, const std::vector<prescan::PrescanItem>& items) {
  for (const auto& item : items) {
    std::vector<std::string_view> unknown = unproven_fields(item);
    if (eval_maybe(expr, read_test_entry(path, item), unknown).value_or(true)) return true;
  }
  return false;
}

}  // namespace quorvel::query
