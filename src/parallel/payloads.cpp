/*
 * Turns the conftest paths, fixture modules and plugin names with their settings into the three
 * text fragments of WorkerPayloads, using one worker_result serialiser for each. The async backend
 * is folded into the plugin fragment.
 */
#include "parallel/payloads.h"

#include "worker_result/plugin_settings.h"
#include "worker_result/wire.h"

namespace quorvel::parallel {

WorkerPayloads WorkerPayloads::build(const std::vector<std::filesystem::path>& conftest_paths,
                                     const std::vector<types::FixtureModule>& fixture_modules,
                                     const std::vector<std::string>& plugin_names, const toml::table& plugin_settings,
                                     std::string_view async_backend) {
  return WorkerPayloads{worker_result::serialize_conftest_paths(conftest_paths),
                        worker_result::serialize_fixture_modules(fixture_modules),
                        worker_result::serialize_plugins(plugin_names, plugin_settings, async_backend)};
}

}  // namespace quorvel::parallel
