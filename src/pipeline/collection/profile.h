#pragma once
// Where collection spent its time (--collection-profile).

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::pipeline::collection {

/// One test file handled by per-file collection.
struct FileProfile {
  std::string path;
  /// This file's pre-scan; files pre-scanned together on the pool overlap in time.
  std::uint64_t prescan_us = 0;
  /// Time importing the file through the Python half; 0 when it was not imported.
  std::uint64_t collection_us = 0;
  /// Not imported: served from the module cache or without tests.
  bool skipped = false;
};

struct CollectionProfile {
  std::vector<FileProfile> files;
  /// Wall-clock time of the whole, the pre-scan step included.
  std::uint64_t total_us = 0;
  /// Wall-clock time spent pre-scanning: the parallel step and the files pre-scanned again
  /// one by one during collection.
  std::uint64_t prescan_us = 0;
};

/// The summary lines and the five slowest files; always ends with a newline. The summary's
/// shares are of the wall-clock total and add up to 100%.
std::string format_collection_profile(const CollectionProfile& profile);

}  // namespace quorvel::pipeline::collection
