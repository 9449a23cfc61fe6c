#pragma once
// The fixture and plugin data every worker needs, serialised once per run and copied
// verbatim into every task line.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "types/item.h"
#include "types/shared_text.h"
#include "util/toml.h"

namespace quorvel::parallel {

struct WorkerPayloads {
  /// A JSON array of the conftest paths.
  types::SharedText conftest_paths;
  /// A JSON array of {"module": ..., "anchor": ...}.
  types::SharedText fixture_modules;
  /// {"modules": [...], "settings": {...}}, settings keys sorted at every level, and the async
  /// backend when it is not "asyncio".
  types::SharedText plugins;

  /// Serialises the three fragments. Every TOML value has a form json.loads reads back: dates
  /// and times as their TOML text, non-finite floats as Infinity, -Infinity and NaN (see
  /// worker_result::settings_json). Text is copied as it is: the run refuses plugin settings that
  /// are not valid UTF-8 at set-up (pipeline::refuse_unreadable_plugin_settings).
  static WorkerPayloads build(const std::vector<std::filesystem::path>& conftest_paths,
                              const std::vector<types::FixtureModule>& fixture_modules,
                              const std::vector<std::string>& plugin_names, const toml::table& plugin_settings,
                              std::string_view async_backend = "asyncio");
};

}  // namespace quorvel::parallel
