#pragma once
// The digest a module entry keeps of an environment variable's value. The cache file travels
// (projects copy it into CI artifacts and bug reports), and a short secret is recovered offline
// from any unkeyed hash of it. So the digest is an HMAC-SHA256 under a key of the user's, kept
// outside every project and made on first use: the cache file alone tells nothing of a value,
// and without the key (deleted, or refused as unsafe) no digest it holds can be matched, so the
// entries that recorded variables are not served.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::cache {

inline constexpr std::size_t kEnvironKeySize = 32;
using EnvironKey = std::array<unsigned char, kEnvironKeySize>;

/// Where the user's key lives: `quorvel/environ.key` under $XDG_CACHE_HOME when that is an
/// absolute path, else under ~/.cache; nothing when there is no home directory.
std::optional<std::filesystem::path> environ_key_path();

/// The key at `path`, made when there is none: random bytes in a file of mode 0600, in a
/// directory of mode 0700 made with its missing parents. Refused, with the reason: a key (or its
/// directory) that is a symbolic link, is not the user's own, or that others may read or replace;
/// a key that is not exactly kEnvironKeySize bytes.
Result<EnvironKey> load_or_make_environ_key(const std::filesystem::path& path);

/// The digest of variable `name` having `value` under `key`: the first 64 bits of the HMAC of
/// the name and the value (so two variables with one value do not show it).
std::uint64_t environ_digest(const EnvironKey& key, std::string_view name, std::string_view value);

/// The user's key at environ_key_path(), read (or made) once, on first use; null when it cannot
/// be had, which the first call says on standard error.
const EnvironKey* user_environ_key();

/// As environ_digest, under the user's key (each variable's digest made once per value); nothing
/// when that key cannot be had.
std::optional<std::uint64_t> user_environ_digest(std::string_view name, std::string_view value);

}  // namespace quorvel::cache
