#pragma once
// Walking the entries of a large hash map side by side, a share of its buckets on each thread.

#include <algorithm>
#include <cstddef>

#include <tbb/parallel_for.h>

namespace quorvel::cache {

/// How many shares a walk of `map` takes: about a thousand buckets each, at most 64.
template <typename Map>
std::size_t share_count(const Map& map) {
  return std::min<std::size_t>(64, (map.bucket_count() + 1023) / 1024);
}

/// Calls `visit(share, entry)` for every entry of `map`, the `shares` shares walked side by side;
/// the map is only read meanwhile, and `visit` runs once per entry.
template <typename Map, typename Visit>
void walk_in_shares(const Map& map, std::size_t shares, const Visit& visit) {
  const std::size_t buckets = map.bucket_count();
  tbb::parallel_for(std::size_t{0}, shares, [&](std::size_t share) {
    for (std::size_t b = buckets * share / shares; b < buckets * (share + 1) / shares; ++b)
      for (auto it = map.cbegin(b); it != map.cend(b); ++it) visit(share, *it);
  });
}

}  // namespace quorvel::cache
