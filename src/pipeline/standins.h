#pragma once
// Stand-ins for records owned by subsystems that are still being built (timing cache,
// reporting, Python bridge, strict mode). Each is the least the pipeline state
// needs to exist; replace `standin::X` by the real type when its module lands.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.h"
#include "types/exit.h"
#include "types/item.h"

namespace quorvel::pipeline::standin {

/// The timing cache of earlier runs (loaded empty until the cache exists).
struct TestCache {};

/// Reporter options of the invocation.
struct ReporterOpts {
  std::optional<std::uint64_t> durations;
  std::vector<std::string> strict_suite_lines;
  std::size_t collected = 0;
  std::size_t test_functions = 0;
  std::size_t async_tests = 0;
  std::size_t name_width = 45;
  bool use_color = false;
  bool expand_tips = false;
  bool expand_warnings = false;
  bool show_locals = false;
  config::TbStyle tb = config::TbStyle::Detail;
  config::Verbosity verbosity = config::Verbosity::Normal;
};

struct Reporter {};

}  // namespace quorvel::pipeline::standin
