#pragma once
// A fast 64-bit hash of a file's bytes, stored with a module's cached tests: a file rewritten
// with its old modification time (an archive, `cp -p`, `rsync -a`) still shows as changed. It
// guards against accidents, not against anyone forging a collision, and is written to the cache
// file, so it must give the same value on every run and every machine.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel::cache {

namespace detail {

constexpr std::uint64_t kHashMul = 0x9FB21C651E98DF25ULL;

inline std::uint64_t load_le64(const unsigned char* p, std::size_t n) noexcept {
  // Byte by byte, so the value does not depend on the machine's byte order.
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return w;
}

}  // namespace detail

/// Hash of `bytes`: eight bytes a step, each step a multiply and a shift, then a final mix.
inline std::uint64_t content_hash(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::uint64_t h = 0x243F6A8885A308D3ULL ^ (static_cast<std::uint64_t>(n) * detail::kHashMul);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    if constexpr (std::endian::native == std::endian::little) std::memcpy(&w, p + i, 8);
    else w = detail::load_le64(p + i, 8);
    h = (h ^ w) * detail::kHashMul;
    h ^= h >> 29;
  }
  if (i < n) {
    h = (h ^ detail::load_le64(p + i, n - i) ^ (static_cast<std::uint64_t>(n - i) << 56)) * detail::kHashMul;
    h ^= h >> 29;
  }
  // The last steps of a 64-bit finaliser spread every input bit over the whole value.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace quorvel::cache
