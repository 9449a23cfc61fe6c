#include "collector/collector.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "collector/walk.h"
#include "log/log.h"
#include "util/escape.h"
#include "util/long_path.h"

namespace quorvel::collector {
namespace {

constexpr const char* kTarget = "_quorvel::collector";

std::size_t component_count(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

bool is_regular_following_links(const fs::path& p) {
  struct stat st;
  return util::stat_any_length(p.native(), st) == 0 && S_ISREG(st.st_mode);
}

// Component by component, each component byte by byte. On normalised paths that is a byte
// comparison in which "/" sorts below every other byte: with "/" turned into NUL (which no
// path holds) the keys compare with memcmp, far cheaper than path::compare splitting both
// paths again for every comparison.
void sort_by_path(std::vector<fs::path>& files) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string key = files[i].native();
    std::replace(key.begin(), key.end(), '/', '\0');
    // Relative paths sort before absolute ones.
    key.insert(key.begin(), files[i].is_absolute() ? '\1' : '\0');
    keys.emplace_back(std::move(key), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> sorted;
  sorted.reserve(files.size());
  for (auto& [key, i] : keys) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

// Sorted and normalised, a file that overlapping targets (a directory and a file or directory
// inside it) reached twice sits next to itself: it is kept once, or its tests would run twice.
void sort_once_by_path(std::vector<fs::path>& files) {
  sort_by_path(files);
  files.erase(std::unique(files.begin(), files.end(),
                          [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
              files.end());
}

void sort_by_depth(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const fs::path& a, const fs::path& b) { return component_count(a) < component_count(b); });
}

void add_conftest_of(const fs::path& dir, PathSet& conftests) {
  fs::path candidate = dir / "conftest.py";
  // Only a regular file is one: a pipe of that name would hold the run at its first read.
  if (is_regular_following_links(candidate)) conftests.insert(normalize_path(candidate));
}

// A regular file's canonical path is its directory's canonical path joined with its name,
// so one resolution (and one UTF-8 check) per directory serves every file in it.
class DirCanon {
 public:
  /// Whether the file's whole path is UTF-8.
  bool is_utf8(const std::string& path, std::string_view name) {
    enter(path, name);
    return dir_utf8_ && is_valid_utf8(name);
  }
  fs::path file_path(const std::string& path, std::string_view name) {
    enter(path, name);
    if (!resolved_) return normalize_path(fs::path(path));
    std::string out;
    out.reserve(canon_.size() + 1 + name.size());
    out += canon_;
    if (out.back() != '/') out += '/';
    out += name;
    return fs::path(std::move(out));
  }

 private:
  void enter(const std::string& path, std::string_view name) {
    std::string_view dir = std::string_view(path).substr(0, path.size() - name.size());
    if (dir == dir_) return;
    dir_ = std::string(dir);
    dir_utf8_ = is_valid_utf8(dir_);
    char buf[PATH_MAX];
    resolved_ = ::realpath(dir_.c_str(), buf) != nullptr && is_valid_utf8(buf);
    if (resolved_) canon_ = buf;
  }

  std::string dir_;
  bool dir_utf8_ = false;
  std::string canon_;
  bool resolved_ = false;
};

}  // namespace

Result<GlobSet> build_glob_set(const std::vector<std::string>& patterns) { return GlobSet::build(patterns); }

std::string python_files_error_text(const Error& error) {
  return fmt::format("error: invalid glob pattern in python_files: {}", error.message);
}

fs::path normalize_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return path;
  std::string_view canon(buf);
  if (!is_valid_utf8(canon)) return path;
  return fs::path(std::string(canon));
}

void collect_from(const fs::path& target, const DiscoveryConfig& config, const GlobSet& patterns,
                  std::vector<fs::path>& files, PathSet& conftests, std::vector<UnlistedDir>* unlisted) {
  if (is_regular_following_links(target)) {
    fs::path name = target.filename();
    if (!name.empty() && patterns.matches(utf8_lossy(name.native()))) files.push_back(normalize_path(target));
    std::error_code ec;
    fs::path dir = fs::absolute(target, ec).parent_path();
    fs::path root = config.rootdir.lexically_normal();
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();  // "/r/" is "/r"
    while (!dir.empty()) {
      add_conftest_of(dir, conftests);
      if (dir.lexically_normal() == root) break;
      fs::path parent = dir.parent_path();
      if (parent == dir) break;
      dir = std::move(parent);
    }
    return;
  }

  WalkOptions options{config.use_gitignore, config.norecursedirs, {}};
  if (unlisted)
    options.unlisted = [unlisted](const std::string& path, int error) {
      // The reports that name it take only UTF-8; an undecodable byte is shown as U+FFFD.
      unlisted->push_back(
          UnlistedDir{fs::path(utf8_lossy(path)), std::error_code(error, std::generic_category()).message()});
    };
  DirCanon canon;
  walk(target.string(), options, [&](const WalkEntry& entry) {
    if (entry.kind == EntryKind::Dir) {
      fs::path candidate = fs::path(entry.path) / "conftest.py";
      if (!is_regular_following_links(candidate)) return;
      if (!is_valid_utf8(candidate.native())) {
        QLOG(Warn, kTarget, "skipping non-UTF-8 conftest path",
             {log::Field{"path", util::quote_debug(candidate.native())}});
        return;
      }
      conftests.insert(normalize_path(candidate));
      return;
    }
    bool matches = is_valid_utf8(entry.name) ? patterns.matches(entry.name) : patterns.matches(utf8_lossy(entry.name));
    if (!matches) return;
    if (!canon.is_utf8(entry.path, entry.name)) {
      QLOG(Warn, kTarget, "skipping non-UTF-8 test file path", {log::Field{"path", util::quote_debug(entry.path)}});
      return;
    }
    files.push_back(canon.file_path(entry.path, entry.name));
  });
}

Result<CollectedFiles> collect_files_in(const std::vector<fs::path>& targets, const DiscoveryConfig& config) {
  auto patterns = build_glob_set(config.python_files);
  if (!patterns) return fail(std::move(patterns.error()));
  CollectedFiles out;
  PathSet conftests;
  add_conftest_of(config.rootdir, conftests);
  for (const auto& target : targets)
    collect_from(target, config, *patterns, out.test_files, conftests, &out.unlisted_dirs);
  sort_once_by_path(out.test_files);
  // In path order, as the test files are; overlapping targets walk a directory more than once,
  // and it is one loss.
  auto by_path = [](const UnlistedDir& a, const UnlistedDir& b) { return a.path < b.path; };
  std::stable_sort(out.unlisted_dirs.begin(), out.unlisted_dirs.end(), by_path);
  auto same = [](const UnlistedDir& a, const UnlistedDir& b) { return a.path == b.path; };
  out.unlisted_dirs.erase(std::unique(out.unlisted_dirs.begin(), out.unlisted_dirs.end(), same),
                          out.unlisted_dirs.end());
  out.conftests.assign(conftests.begin(), conftests.end());
  sort_by_depth(out.conftests);
  return out;
}

std::vector<fs::path> conftests_for_modules(const std::vector<fs::path>& conftests,
                                            const std::vector<fs::path>& modules) {
  std::vector<fs::path> kept;
  if (modules.empty()) return kept;
  PathSet ancestors;
  for (const auto& module : modules) {
    for (fs::path dir = module.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (!ancestors.insert(dir).second) break;  // the rest of the chain is in already
      if (dir == dir.parent_path()) break;
    }
  }
  for (const auto& conftest : conftests) {
    fs::path parent = conftest.parent_path();
    if (!parent.empty() && ancestors.count(parent)) kept.push_back(conftest);
  }
  sort_by_depth(kept);
  return kept;
}

std::vector<fs::path> files_no_pattern_takes(const std::vector<fs::path>& given, const DiscoveryConfig& config,
                                             bool doctests) {
  std::vector<fs::path> refused;
  auto patterns = build_glob_set(config.python_files);
  auto modules = GlobSet::build({"*.py"});
  if (!patterns || !modules) return refused;
  for (const auto& path : given) {
    std::error_code ec;
    // A directory is searched for what the patterns take; a regular file stands for itself, and
    // anything else (a pipe, a device) is never a test file.
    auto status = fs::status(path.is_absolute() ? path : config.rootdir / path, ec);
    if (ec || fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      refused.push_back(path);
      continue;
    }
    std::string name = path.filename().native();
    if (!is_valid_utf8(name)) name = utf8_lossy(name);
    if (patterns->matches(name) || (doctests && modules->matches(name))) continue;
    refused.push_back(path);
  }
  return refused;
}

std::string render_files_no_pattern_takes(const std::vector<fs::path>& files,
                                          const std::vector<std::string>& python_files) {
  std::string out = "error: not a test file\n";
  for (const auto& f : files) out += fmt::format("  {}\n", util::escape_controls(utf8_lossy(f.native())));
  std::string patterns;
  for (const auto& p : python_files) patterns += fmt::format("{}\"{}\"", patterns.empty() ? "" : ", ", p);
  out += fmt::format("\nA file named on the command line is a test file only when it is a regular file whose name\n"
                     "matches a pattern of `python_files`: {}.\n"
                     "Nothing ran. See docs/user/reference/exit-codes.md.\n",
                     patterns.empty() ? "none is set" : patterns);
  return out;
}

Result<std::vector<fs::path>> collect_doctest_files_in(const std::vector<fs::path>& targets,
                                                       const DiscoveryConfig& config) {
  auto patterns = GlobSet::build({"*.py"});
  if (!patterns) return fail(std::move(patterns.error()));
  std::vector<fs::path> files;
  PathSet ignored_conftests;
  for (const auto& target : targets) collect_from(target, config, *patterns, files, ignored_conftests);
  sort_once_by_path(files);
  return files;
}

}  // namespace quorvel::collector
