#pragma once
// Reading the timings and modules maps of timings.json straight from the text where the writer
// laid them out, into what the general reader (cache_reader.h) would have made of them. Private
// to the cache's readers: the read in parts (parallel_read.cpp) starts them at its parts.

#include <cstddef>
#include <stop_token>
#include <string_view>

#include "cache/cache_reader.h"
#include "cache/timing_cache.h"

namespace quorvel::cache::detail {

/// Timings members from `start` into `reader`, and the modules after them, to `pause_at`; false: laid out otherwise.
bool read_laid_out_timings(std::string_view text, std::size_t start, const char* pause_at, At next, Reader& reader,
                           const std::stop_token& stop);
/// Modules members from `start` into `out`, tests checked and kept as text, to `pause_at`; false: laid out otherwise.
bool read_laid_out_modules(std::string_view text, std::size_t start, const char* pause_at, ModuleMap& out,
                           const std::stop_token& stop);

}  // namespace quorvel::cache::detail
