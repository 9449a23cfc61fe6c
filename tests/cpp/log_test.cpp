#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "log/log.h"

using quorvel::log::Level;

// The filter is lenient about the words it reads; a record's level word is taken exactly, so a
// record that names no level of its own is a trace and stays out of a default run.
TEST(LogLevelWords, FilterWordsAndRecordWords) {
  struct Case {
    std::string_view word;
    std::optional<Level> filter;
    Level record;
  } cases[] = {
      {"trace", Level::Trace, Level::Trace},  {"debug", Level::Debug, Level::Debug},
      {"info", Level::Info, Level::Info},     {"warn", Level::Warn, Level::Warn},
      {"error", Level::Error, Level::Error},  {"WARN", Level::Warn, Level::Trace},
      {"warning", Level::Warn, Level::Trace}, {"Error", Level::Error, Level::Trace},
      {"off", Level::Off, Level::Trace},      {"loud", std::nullopt, Level::Trace},
      {"", std::nullopt, Level::Trace},       {" info", std::nullopt, Level::Trace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter, quorvel::log::parse_level(c.word)) << c.word;
    EXPECT_EQ(c.record, quorvel::log::record_level(c.word)) << c.word;
  }
}
