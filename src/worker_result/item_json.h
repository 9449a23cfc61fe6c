#pragma once
// The stored form of collected tests in the timing cache, and the JSON forms of the durations
// and outcome kinds that the cache file keeps beside them.

#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "types/item.h"
#include "types/node_id.h"
#include "types/outcome.h"
#include "util/result.h"

namespace quorvel::worker_result {

/// Writes one stored test (without its node id) as an object in the writer's layout.
void write_stored_item(json::JsonWriter& w, const types::TestItem& item);
/// Writes `key` and the array of stored tests, in list order.
void write_stored_items(json::JsonWriter& w, std::string_view key, const std::vector<types::TestItem>& items);
void write_stored_items(json::JsonWriter& w, std::string_view key, const std::vector<types::TestItemPtr>& items);

/// Reads one stored test from an object or its positional array; the node id stays empty.
Result<types::TestItem, json::JsonError> read_stored_item(json::JsonValue& value);
/// Reads an array of stored tests, stopping at the first error.
Result<std::vector<types::TestItem>, json::JsonError> read_stored_items(json::JsonValue& value);
/// Parses a JSON text holding an array of stored tests.
Result<std::vector<types::TestItem>, json::JsonError> read_stored_items(std::string_view text);

/// A finite duration as its shortest round-trip number, anything else as null.
void write_duration(json::JsonWriter& w, types::DurationMs duration);
/// The kind's lower-case name.
void write_outcome_kind(json::JsonWriter& w, types::OutcomeKind kind);
/// A string (or a one-key object whose value is null); unrecognised names read as Unknown.
Result<types::OutcomeKind, json::JsonError> read_outcome_kind(const json::JsonValue& value);

}  // namespace quorvel::worker_result
