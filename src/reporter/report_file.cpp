#include "reporter/report_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "util/output.h"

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

types::ExitCode save_report(const std::filesystem::path& path, std::string_view doc, std::string_view kind) {
  auto written = write_report_file(path, doc);
  if (!written) {
    util::write_stderr(fmt::format("error: failed to write {} to {}: {}\n", kind, path.string(), written.error().message));
    return types::exit_code::kUsage;
  }
  return types::exit_code::kNoOpinion;
}

}  // namespace quorvel::reporter
