#include "util/file_name.h"

namespace quorvel::util {

namespace fs = std::filesystem;

std::filesystem::path canonical_keeping_name(const fs::path& path, std::error_code& ec) {
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return {};
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return resolved;
  std::error_code probe;
  // Only a link as the last component names the file otherwise than its resolved path does.
  if (!fs::is_symlink(fs::symlink_status(path, probe)) || fs::is_directory(resolved, probe)) return resolved;
  fs::path dir = path.parent_path();
  fs::path resolved_dir = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return {};
  return resolved_dir / name;
}

}  // namespace quorvel::util
