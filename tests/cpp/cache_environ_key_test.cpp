/*
 * Tests the per-user key behind environment digests. load_or_make_environ_key makes the key on
 * first use, with private modes, and returns the same bytes on later calls. environ_digest mixes
 * key, name and value. A key that is a link, the wrong size, not a regular file, open to others,
 * or inside an open or linked directory is refused and left untouched. environ_key_path picks the
 * location from XDG_CACHE_HOME or HOME. Each test builds its files in its own TempTree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cache/environ_key.h"
#include "temp_tree.h"

using namespace quorvel::cache;
namespace fs = std::filesystem;

namespace {

// lstat rather than stat, so a symbolic link is seen as itself and not as its target; on failure
// the zeroed stat gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
  return st.st_mode & 07777;
}

// Whole file as raw bytes, so a refused key can be compared before and after the second load.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(EnvironKey, IsMadeOnFirstUsePrivateAndKeptAfterwards) {
  TempTree tree;
  const fs::path path = tree / "cache/quorvel/environ.key";
  auto made = load_or_make_environ_key(path);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(0600u, mode_of(path));
  // Both directories made for the key, cache/quorvel and cache, are private to the owner, not just
  // the file.
  EXPECT_EQ(0700u, mode_of(path.parent_path()));
  EXPECT_EQ(0700u, mode_of(path.parent_path().parent_path()));
  EXPECT_EQ(kEnvironKeySize, fs::file_size(path));
  // Nothing but the key is left in its directory.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()));
  auto again = load_or_make_environ_key(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*made, *again);
  // Another key is another key: a digest made under one is never matched under the other.
  const fs::path other_path = tree / "other/environ.key";
  auto other = load_or_make_environ_key(other_path);
  ASSERT_TRUE(other);
  EXPECT_NE(*made, *other);
  // Digests from the two keys differ, so an entry recorded under one key never matches when read
  // under the other.
  EXPECT_NE(environ_digest(*made, "TOKEN", "v"), environ_digest(*other, "TOKEN", "v"));
}

TEST(EnvironKey, DigestTellsValuesAndNamesApart) {
  EnvironKey key{};
  // A fixed in-memory key, so the digests are repeatable and nothing is written to disk.
  key.fill(7);
  const std::uint64_t base = environ_digest(key, "TOKEN", "s3cret");
  EXPECT_EQ(base, environ_digest(key, "TOKEN", "s3cret"));
  std::set<std::uint64_t> seen{base};
  // Another value, another name, the same bytes split otherwise, an empty value.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"TOKEN", "s3creT"}, {"TOKEN2", "s3cret"}, {"TOKENs", "3cret"}, {"TOKEN", ""}})
    EXPECT_TRUE(seen.insert(environ_digest(key, name, value)).second) << name << "=" << value;
}

// A key that may be another's choice, or another's to read, is refused, and left as it is.
TEST(EnvironKey, AnUnsafeKeyIsRefusedAndLeftAlone) {
  // what labels the failure message, spoil damages a freshly made key, and says is text the
  // refusal message must contain.
  struct Case {
    const char* what;
    std::function<void(const fs::path& key)> spoil;
    const char* says;
  };
  const std::vector<Case> cases{
      {"a symbolic link",
       [](const fs::path& key) {
         // The real key moves two levels up, out of its directory, and a link takes its place.
         const fs::path target = key.parent_path().parent_path() / "elsewhere.key";
         fs::rename(key, target);
         fs::create_symlink(target, key);
       },
       "symbolic link"},
      {"readable by others", [](const fs::path& key) { ::chmod(key.c_str(), 0644); }, "mode 644"},
      {"too short", [](const fs::path& key) { fs::resize_file(key, kEnvironKeySize - 1); }, "31 bytes"},
      {"too long", [](const fs::path& key) { fs::resize_file(key, kEnvironKeySize + 1); }, "33 bytes"},
      {"not a file",
       [](const fs::path& key) {
         fs::remove(key);
         fs::create_directory(key);
       },
       "not a regular file"},
      {"in a directory others may change", [](const fs::path& key) { ::chmod(key.parent_path().c_str(), 0777); },
       "mode 777"},
      {"in a directory that is a link",
       [](const fs::path& key) {
         // The key's directory is renamed and a directory link put where it was, so the file
         // itself is still regular.
         const fs::path real = key.parent_path().parent_path() / "real";
         fs::rename(key.parent_path(), real);
         fs::create_directory_symlink(real, key.parent_path());
       },
       "symbolic link"},
  };
  // A fresh tree per case, so one case's damage never reaches the next.
  for (const Case& k : cases) {
    TempTree tree;
    const fs::path key = tree / "quorvel/environ.key";
    ASSERT_TRUE(load_or_make_environ_key(key));
    k.spoil(key);
    // When the key is no longer a regular file there are no bytes to keep, and the check at the
    // end of the loop is skipped.
    const std::string before = fs::is_regular_file(key) ? bytes_of(key) : "";
    auto loaded = load_or_make_environ_key(key);
    ASSERT_FALSE(loaded) << k.what;
    EXPECT_NE(std::string::npos, loaded.error().message.find(k.says)) << k.what << ": " << loaded.error().message;
    if (fs::is_regular_file(key)) {
      EXPECT_EQ(before, bytes_of(key)) << k.what;
    }
  }
  // Only root can hand the file to another owner, so this case runs only then.
  if (::geteuid() == 0) {
    TempTree tree;
    const fs::path key = tree / "quorvel/environ.key";
    ASSERT_TRUE(load_or_make_environ_key(key));
    ASSERT_EQ(0, ::chown(key.c_str(), 65534, 65534));
    auto loaded = load_or_make_environ_key(key);
    ASSERT_FALSE(loaded);
    EXPECT_NE(std::string::npos, loaded.error().message.find("another user")) << loaded.error().message;
  }
}

TEST(EnvironKey, LivesInTheUsersCacheDirectory) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // The pointer tells unset from empty, so the end of the test can restore each variable to
  // exactly what it was.
  const std::string saved_xdg = xdg ? xdg : "";
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  ::setenv("HOME", "/h", 1);
  // An absolute XDG_CACHE_HOME wins over HOME, and quorvel/environ.key is added below it.
  EXPECT_EQ(fs::path("/x/cache/quorvel/environ.key"), environ_key_path());
  // A relative one is no base directory.
  ::setenv("XDG_CACHE_HOME", "rel", 1);
  EXPECT_EQ(fs::path("/h/.cache/quorvel/environ.key"), environ_key_path());
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(fs::path("/h/.cache/quorvel/environ.key"), environ_key_path());
  // XDG_CACHE_HOME is already unset by this point, so only a saved value needs putting back.
  if (xdg) ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}
