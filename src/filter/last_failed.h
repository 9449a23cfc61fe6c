#pragma once
// Selection and ordering by the tests that failed last time.

#include <string>
#include <utility>
#include <vector>

#include "types/item.h"
#include "types/node_id.h"

namespace quorvel::filter {

/// Node-id texts whose last outcome was failed, error or timeout.
using LastFailed = types::NodeIdSet;

/// The items in the set, then the others; each list in input order.
std::pair<std::vector<types::TestItemPtr>, std::vector<types::TestItemPtr>> partition_by_failed(
    std::vector<types::TestItemPtr> items, const LastFailed& last_failed);

/// Only the items that failed last time, in input order.
std::vector<types::TestItemPtr> filter_last_failed(std::vector<types::TestItemPtr> items,
                                                   const LastFailed& last_failed);

/// The items that failed last time first, then the others, each part in input order.
std::vector<types::TestItemPtr> sort_failed_first(std::vector<types::TestItemPtr> items, const LastFailed& last_failed);

}  // namespace quorvel::filter
