/*
 * Gathers quorvel::log lines in memory while one object lives, so a test can search what was
 * logged. The log level is set to warn only when the environment leaves it unset, and a mutex
 * guards the list against concurrent writes and reads.
 */
#pragma once
// Collects the log lines written while it lives.

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

class LogCapture {
 public:
  LogCapture() {
    ::setenv(quorvel::log::kEnvVar, "warn", 0);
    quorvel::log::install_from_env();
    quorvel::log::set_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { quorvel::log::set_writer(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (auto& l : lines_)
      if (l.find(needle) != std::string::npos) found.push_back(l);
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};
