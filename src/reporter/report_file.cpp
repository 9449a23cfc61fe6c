#include "reporter/report_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvel::reporter {

Result<Ok> write_report_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(std::string(std::strerror(errno)));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int write_errno = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) return fail(std::string(std::strerror(write_errno)));
  return Ok{};
}

}  // namespace quorvel::reporter
