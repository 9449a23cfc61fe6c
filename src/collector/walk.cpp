#include "collector/walk.h"

#include "util/utf8.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "collector/ignore.h"
#include "util/long_path.h"

namespace quorvel::collector {
namespace {

// The ignore files of one directory; levels chain up to the shallowest directory with rules.
struct Level {
  std::string base;
  IgnoreRules ignore;
  IgnoreRules gitignore;
  std::shared_ptr<const Level> parent;
};
using LevelPtr = std::shared_ptr<const Level>;

struct PendingDir {
  std::string path;
  LevelPtr levels;
  bool in_git = false;
};

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  // Not blocking at a pipe put where the file belongs; only a regular file is read.
  int fd = util::open_any_length(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool lexists(const std::string& path) {
  struct stat st;
  return util::lstat_any_length(path, st) == 0;
}

// A new level for `dir` when it holds rules, else the chain unchanged.
LevelPtr push_level(LevelPtr parent, const std::string& dir, bool read_ignore, bool read_gitignore) {
  IgnoreRules ignore, gitignore;
  if (read_ignore)
    if (auto text = read_file(join(dir, ".ignore"))) ignore = IgnoreRules::parse(*text);
  if (read_gitignore)
    if (auto text = read_file(join(dir, ".gitignore"))) gitignore = IgnoreRules::parse(*text);
  if (ignore.empty() && gitignore.empty()) return parent;
  return std::make_shared<const Level>(Level{dir, std::move(ignore), std::move(gitignore), std::move(parent)});
}

// Deeper files override shallower ones; any .ignore rule outranks every .gitignore rule.
bool is_ignored(const Level* levels, const std::string& abs_path, std::string_view name, bool is_dir) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const Level* l = levels; l; l = l->parent.get()) {
      const IgnoreRules& rules = pass == 0 ? l->ignore : l->gitignore;
      if (rules.empty()) continue;
      std::size_t skip = l->base.size() == 1 ? 1 : l->base.size() + 1;
      if (abs_path.size() <= skip) continue;
      IgnoreMatch m = rules.match(std::string_view(abs_path).substr(skip), name, is_dir);
      if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
  }
  return false;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  if (util::is_valid_utf8(s)) return std::string(s);
  return util::decode_utf8_lossy(s).text;
}

void walk(const std::string& root, const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string abs_root = fs::absolute(fs::path(root), ec).lexically_normal().string();
  if (ec) abs_root = root;
  while (abs_root.size() > 1 && abs_root.back() == '/') abs_root.pop_back();

  // Ignore files above the root: every .ignore, and .gitignore from the directory holding
  // .git downward.
  std::vector<std::string> ancestors;  // shallowest first, root excluded
  for (fs::path p = fs::path(abs_root).parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p.string());
    if (p == p.root_path()) break;
  }
  std::reverse(ancestors.begin(), ancestors.end());
  bool in_git = false;
  std::size_t git_from = ancestors.size();
  if (options.use_gitignore) {
    // A root that holds .git is the top of its own work tree (perhaps nested in another): the
    // .gitignore files above it belong to another repository.
    if (lexists(join(abs_root, ".git"))) in_git = true;
    for (std::size_t i = ancestors.size(); !in_git && i-- > 0;) {
      if (lexists(join(ancestors[i], ".git"))) {
        git_from = i;
        in_git = true;
        break;
      }
    }
  }
  LevelPtr levels;
  for (std::size_t i = 0; i < ancestors.size(); ++i)
    levels = push_level(std::move(levels), ancestors[i], true, options.use_gitignore && i >= git_from);

  struct RawEntry {
    std::string name;
    unsigned char type;
  };
  std::vector<PendingDir> stack;
  stack.push_back(PendingDir{abs_root, std::move(levels), in_git});
  std::vector<RawEntry> entries;
  while (!stack.empty()) {
    PendingDir dir = std::move(stack.back());
    stack.pop_back();
    const bool is_root = dir.path == abs_root;

    // A directory deeper than the limit on path length is opened step by step: its files are
    // found, and whatever cannot read them later says so.
    int dir_fd = util::open_any_length(dir.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int open_error = dir_fd < 0 ? errno : 0;
    DIR* handle = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd);
    if (!handle && dir_fd >= 0) {
      open_error = errno;
      ::close(dir_fd);
    }
    // The files below a directory that cannot be listed would silently never run; one that
    // vanished since it was seen, or a target that is no directory, held none to lose.
    if (!handle && open_error != ENOENT && open_error != ENOTDIR && options.unlisted)
      options.unlisted(dir.path, open_error);
    entries.clear();
    bool has_ignore = false, has_gitignore = false, has_git = false, has_pyvenv = false;
    if (handle) {
      while (dirent* e = ::readdir(handle)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        has_ignore |= name == ".ignore";
        has_gitignore |= name == ".gitignore";
        has_git |= name == ".git";
        has_pyvenv |= name == "pyvenv.cfg";
        entries.push_back(RawEntry{std::string(name), e->d_type});
      }
      ::closedir(handle);
    }
    // A virtual environment under any name (.venv-3.11, env, .nox/py311) holds installed
    // libraries and their own test suites, never the project's tests; only a target is entered.
    if (has_pyvenv && !is_root) continue;
    std::string dir_name = fs::path(dir.path).filename().string();
    visit(WalkEntry{dir.path, dir_name, EntryKind::Dir});
    if (!handle) continue;
    bool dir_in_git = dir.in_git || (options.use_gitignore && has_git);
    LevelPtr here = push_level(dir.levels, dir.path, has_ignore, options.use_gitignore && dir_in_git && has_gitignore);

    for (auto& entry : entries) {
      std::string path = join(dir.path, entry.name);
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (util::lstat_any_length(path, st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        const auto& prune = options.norecursedirs;
        if (!prune.empty() && std::find(prune.begin(), prune.end(), utf8_lossy(entry.name)) != prune.end()) continue;
        if (is_ignored(here.get(), path, entry.name, true)) continue;
        stack.push_back(PendingDir{std::move(path), here, dir_in_git});
      } else if (type == DT_REG) {
        if (is_ignored(here.get(), path, entry.name, false)) continue;
        visit(WalkEntry{path, entry.name, EntryKind::File});
      }
    }
  }
}

}  // namespace quorvel::collector
