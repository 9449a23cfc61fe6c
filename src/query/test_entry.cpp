#include "query/test_entry.h"

#include <utility>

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

}  // namespace quorvel::query
