#pragma once
// Our own directory walker: every .ignore file, .gitignore files inside a git work tree,
// pruning by directory name and of virtual environments below the root; symbolic links are
// neither followed nor reported.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"

namespace quorvel::collector {

struct WalkOptions {
  /// Honour .gitignore files (only ever inside a git work tree).
  bool use_gitignore = true;
  /// Directory names below the root that are not entered (exact, after lossy UTF-8 decoding).
  std::vector<std::string> norecursedirs;
  /// Told of each directory it would enter that exists but cannot be listed, with the errno of
  /// the failed open; one that vanished in between (ENOENT) is not a loss and is not told.
  std::function<void(const std::string& path, int error)> unlisted;
};

enum class EntryKind { Dir, File };

struct WalkEntry {
  /// The entry's absolute path (made absolute without resolving links), names joined below the root.
  const std::string& path;
  std::string_view name;
  EntryKind kind;
};

/// Reports the root directory and every directory and regular file below it that no ignore
/// rule excludes, in file-system order; a directory it cannot list is still visited, and
/// `options.unlisted` told of it; other unreadable entries are skipped silently.
void walk(const std::string& root, const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit);

using util::is_valid_utf8;
/// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace quorvel::collector
