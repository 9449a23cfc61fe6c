/*
 * Splits test items by whether their node ids are in the last-failed set, keeping input order
 * within each part. filter_last_failed keeps only the failed part; sort_failed_first appends the
 * rest after it.
 */
#include "filter/last_failed.h"

namespace quorvel::filter {

std::pair<std::vector<types::TestItemPtr>, std::vector<types::TestItemPtr>> partition_by_failed(
    std::vector<types::TestItemPtr> items, const LastFailed& last_failed) {
  std::pair<std::vector<types::TestItemPtr>, std::vector<types::TestItemPtr>> parts;
  for (auto& item : items) {
    // With an empty set the lookup is skipped and every item lands in the second list.
    bool failed = !last_failed.empty() && last_failed.contains(item->node_id.view());
    (failed ? parts.first : parts.second).push_back(std::move(item));
  }
  return parts;
}

std::vector<types::TestItemPtr> filter_last_failed(std::vector<types::TestItemPtr> items,
                                                   const LastFailed& last_failed) {
  return partition_by_failed(std::move(items), last_failed).first;
}

std::vector<types::TestItemPtr> sort_failed_first(std::vector<types::TestItemPtr> items,
                                                  const LastFailed& last_failed) {
  auto [failed, others] = partition_by_failed(std::move(items), last_failed);
  // The items are moved, not copied, so `others` is left holding moved-from pointers.
  failed.insert(failed.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  return failed;
}

}  // namespace quorvel::filter
