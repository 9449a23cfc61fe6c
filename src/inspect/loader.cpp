/*
 * Builds the static tier synchronously and runs the Python-side load on one detached background
 * thread. Submitting stores the newest request in a single slot and wakes the thread, which takes
 * it, runs the load with the terminal marked as loading, holds any printed output, and sends the
 * result on the request's channel, or drops the sender so the receiver sees a disconnect. The
 * static tier narrows test files by --affected, applies the -E expression and last-failed ids
 * during extraction, and passes the tests and marks to a GraphBuilder.
 */
#include "inspect/loader.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "affected/affected.h"
#include "bridge/stdlib_names.h"
#include "cache/timing_cache.h"
#include "collector/collector.h"
#include "inspect/graph/builder.h"
#include "inspect/held_output.h"
#include "inspect/python_load.h"
#include "inspect/term/tty.h"
#include "log/log.h"
#include "pipeline/collection/registration.h"
#include "prescan/reading.h"
#include "query/compile.h"
#include "query/eval.h"
#include "query/extract.h"

namespace quorvel::inspect {
namespace {

constexpr std::string_view kTarget = "_quorvel::inspect";

std::vector<std::string> texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// The background loader: one thread, one load at a time, at most one request waiting.
class Loader {
 public:
  static Loader& instance() {
    static Loader* loader = new Loader();  // its thread may outlive every other object
    return *loader;
  }

  Result<Ok> submit(Phase2Args args, Phase2Sender sender) {
    std::unique_lock lock(mu_);
    // A request still waiting is superseded: dropping its sender disconnects its channel.
    pending_ = Request{std::move(args), std::move(sender)};
    // The thread starts on the first submit; if spawning throws, the request just stored is
    // cleared and started_ stays false, so a later submit tries again.
    if (!started_) {
      try {
        std::thread(&Loader::loop, this).detach();
      } catch (const std::system_error&) {
        pending_.reset();
        return fail(std::string("failed to spawn thread"));
      }
      started_ = true;
    }
    // Unlocking before notifying lets the woken thread take the mutex at once.
    lock.unlock();
    wake_.notify_one();
    return Ok{};
  }

 private:
  struct Request {
    Phase2Args args;
    Phase2Sender sender;
  };

  // No noexcept frame and no catch-all on this stack: the thread may be stopped inside
  // Python while the interpreter shuts down, and must then unwind quietly.
  void loop() {
    for (;;) {
      std::optional<Request> req;
      {
        std::unique_lock lock(mu_);
        // The predicate makes the thread wait until a request is pending, even across spurious
        // wakeups.
        wake_.wait(lock, [&] { return pending_.has_value(); });
        // Emptying the slot lets a submit made during this load queue the next request.
        req = std::move(pending_);
        pending_.reset();
      }
      // Runs outside the lock, so submissions can replace the waiting request while this load
      // runs.
      run(*req);
    }
  }

  static void run(Request& req) {
    InspectLoadArgs a;
    a.conftest_files = req.args.conftest_files;
    a.test_files = req.args.test_files;
    a.plugins = req.args.plugins;
    a.root = req.args.root;
    // Pointers into the request's arguments, which live until run returns.
    a.plugin_settings = &req.args.plugin_settings;
    a.config = &req.args.config;
    term::Tty::set_loading(true);
    InspectLoadResult r = load_inspect_data(a);
    term::Tty::set_loading(false);
    // Output is held even when the load stopped or failed.
    if (!r.output.empty()) HeldOutput::instance().append(r.output);
    // No data is sent; the sender is dropped with the request.
    if (r.stopped) return;  // the inspector has ended
    if (!r.data) {
      QLOG(Warn, kTarget, "phase-2 Python session failed; fixture/plugin data unavailable",
           {log::Field{"error", r.data.error().message}});
      return;  // the sender goes with the request: the channel disconnects
    }
    Phase2Data data{std::move(r.data->fixtures), std::move(r.data->plugins), std::move(r.data->deps)};
    (void)req.sender.send(std::move(data));
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Request> pending_;
  bool started_ = false;
};

}  // namespace

Result<InspectFiles> collect_inspect_files(const config::Config& config) {
  auto found = collector::collect_files_in(config.paths.testpaths, pipeline::collection::discovery_config(config));
  if (!found) return fail(collector::python_files_error_text(found.error()));
  // Paths are handed on as strings.
  return InspectFiles{texts(found->test_files), texts(found->conftests)};
}

Phase2Args phase2_args(const config::Config& config, const std::vector<std::string>& conftest_files,
                       const std::vector<std::string>& test_files) {
  return Phase2Args{
      conftest_files, test_files, config.features.plugins, config.rootdir.string(), config.features.plugin_settings,
      config};
}

Result<Ok> spawn_phase2(Phase2Args args, Phase2Sender sender) {
  return Loader::instance().submit(std::move(args), std::move(sender));
}

Result<AffectedResult> filter_affected(const std::vector<std::string>& test_files, const std::string& root,
                                       const std::string& base, const std::vector<std::string>& plugins) {
  affected::Paths paths(test_files.begin(), test_files.end());
  auto narrowed = affected::filter_affected_test_files(paths, root, base, plugins, {}, bridge::interpreter_modules());
  if (!narrowed) return fail(narrowed.error().to_string());
  // An empty inner result means the configuration changed: every file is kept and all is set.
  if (!*narrowed) return AffectedResult{test_files, true};
  return AffectedResult{texts(**narrowed), false};
}

Result<graph::InspectGraph, query::DslError> build_phase1_graph(const config::cli::InspectArgs& args,
                                                                const config::Config& config,
                                                                std::vector<std::string> test_files) {
  if (args.filter.affected) {
    // An --affected given without a value uses the configured base.
    std::string base = args.filter.affected->empty() ? config.filter.affected_base : *args.filter.affected;
    auto narrowed = filter_affected(test_files, config.rootdir.string(), base, config.features.plugins);
    // A failed narrowing only logs a warning and keeps every test file.
    if (!narrowed) {
      QLOG(Warn, kTarget, fmt::format(fmt::runtime(kAffectedFailed), narrowed.error().message));
    } else if (narrowed->all) {
      QLOG(Info, kTarget, "inspect: config changed — using all test files");
    } else {
      QLOG(Info, kTarget, "inspect: running affected test files only",
           {log::field("affected", narrowed->files.size()), log::field("total", test_files.size()),
            log::Field{"base", base}});
      test_files = std::move(narrowed->files);
    }
  }
  std::vector<std::filesystem::path> paths(test_files.begin(), test_files.end());
  // The reading's three values decide the first view as they decide a run's narrowing: a test
  // is left out only where the text proves the filter does not select it.
  std::optional<query::Expr> expr;
  if (args.filter.expression) {
    auto compiled = query::compile(*args.filter.expression, std::nullopt);
    // An expression that does not compile ends the static tier with its DslError.
    if (!compiled) return fail(std::move(compiled).error());
    expr = std::move(compiled).value();
  }
  const auto& failed = args.failed_filter;
  std::optional<types::NodeIdSet> ids;
  // Last failures are loaded for --lf, or for failed-only mode when ff is not set.
  if (failed.lf || (failed.failed == config::FailedMode::Only && !failed.ff))
    ids = cache::TestCache::load(config.rootdir).last_failed_ids();
  // The expression and ids go in as null pointers when absent.
  auto [tests, marks] = query::extract_test_and_mark_entries(paths, prescan::initial_trust(), config.markers.names,
                                                             expr ? &*expr : nullptr, ids ? &*ids : nullptr);
  graph::GraphBuilder builder;
  builder.add_test_entries(tests);
  builder.add_mark_entries(marks);
  // Edges are resolved only after both tests and marks are added.
  builder.resolve_edges();
  return std::move(builder).build();
}

}  // namespace quorvel::inspect
