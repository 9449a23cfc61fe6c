#include "pipeline/session_start.h"

#include <fmt/format.h>

#include "assert_rewriter/loader_hook.h"
#include "bridge/cli_host.h"
#include "bridge/plugins.h"
#include "bridge/signals.h"
#include "pipeline/collection/registration.h"
#include "reporter/session.h"
#include "util/toml.h"

namespace quorvel::pipeline {
namespace {

types::CollectError message_error(std::string message) {
  return types::CollectError{types::CollectError::Message{std::move(message)}};
}

util::TomlTable cli_values_table(const config::PluginCliValues& values) {
  util::TomlTable t;
  for (auto& [plugin, options] : values) t->insert_or_assign(plugin, static_cast<const toml::table&>(*options));
  return t;
}

}  // namespace

types::ExitCode early_exit_with_error(const std::vector<types::CollectError>& errors,
                                      const MakeReporter& make_reporter) {
  // What a conftest, a plugin or a module printed while it loaded, Python may still hold (into a
  // pipe it buffers): out before the report, as on a terminal.
  bridge::flush_python_std_streams();
  reporter::ReporterPtr reporter = make_reporter();
  reporter::ReporterSession session;
  types::ExitCode code = reporter->finish(errors, false, session);
  return types::final_exit_code(code);
}

std::variant<StartedSession, types::ExitCode> init_session(const std::vector<std::filesystem::path>& conftests,
                                                           const PipelineShared& shared,
                                                           const MakeReporter& make_reporter) {
  const config::Config& config = shared.config;
  auto end = [&](std::vector<types::CollectError> errors) {
    // A Ctrl+C that became one of these errors is the user stopping the run.
    if (bridge::interrupt_requested()) return types::ExitCode{types::exit_code::kStopped};
    return early_exit_with_error(errors, make_reporter);
  };
  // Ctrl+C while a conftest or a plugin loads is the user stopping the run, not a broken file.
  auto failed = [&](const bridge::PyError& error, std::string_view what) {
    if (error.stems_from_keyboard_interrupt()) return types::ExitCode{types::exit_code::kStopped};
    return end({message_error(fmt::format("{}: {}", what, error.display()))});
  };

  std::vector<std::string> conftest_texts;
  conftest_texts.reserve(conftests.size());
  for (auto& c : conftests) conftest_texts.push_back(c.string());
  // Without the text rewrite the loader compiles through the tree, so only Ctrl+C stops here.
  if (auto hooked = assert_rewriter::prepare_loader(); !hooked && hooked.error().is_keyboard_interrupt())
    return types::ExitCode{types::exit_code::kStopped};
  auto created = bridge::FixtureSession::create(conftest_texts, config.rootdir.string());
  if (!created) return failed(created.error(), "Failed to load conftest fixtures");
  StartedSession started{std::move(created->first), std::move(created->second)};
  bridge::FixtureSession& session = started.session;

  const auto& plugins = config.features.plugins;
  const auto& settings = config.features.plugin_settings;
  if (!plugins.empty()) {
    if (auto loaded = session.load_plugins(plugins, settings); !loaded)
      return failed(loaded.error(), "Plugin loading failed");
    if (auto activated =
            bridge::activate_deferred_plugins(session, settings, cli_values_table(config.features.plugin_cli_values));
        !activated)
      return failed(activated.error(), "Deferred plugin activation failed");
    if (auto errors = collection::register_plugin_homes(session, plugins, settings, shared.reading_trust);
        !errors.empty())
      return end(std::move(errors));
  }

  if (auto backend = session.init_async_backend(config.features.async_backend); !backend)
    return failed(backend.error(), "Async backend init failed");
  return started;
}

}  // namespace quorvel::pipeline
