#include "inspect/run.h"

#include <fmt/format.h>

#include "inspect/app.h"
#include "inspect/draw.h"
#include "inspect/held_output.h"
#include "inspect/keys.h"
#include "inspect/project_io.h"
#include "inspect/source.h"
#include "inspect/term/input.h"
#include "inspect/term/render.h"
#include "inspect/term/tty.h"
#include "log/log.h"
#include "util/output.h"

namespace quorvel::inspect {
namespace {

constexpr std::string_view kTarget = "_quorvel::inspect";
constexpr auto kPollWait = std::chrono::milliseconds(50);
constexpr auto kFlashLife = std::chrono::seconds(2);

// While the terminal is taken, log lines are held and printed once it is given back.
class HoldLogs {
 public:
  HoldLogs() : previous_(log::exchange_writer([](std::string_view line) { HeldOutput::instance().append(line); })) {}
  ~HoldLogs() { log::exchange_writer(std::move(previous_)); }
  HoldLogs(const HoldLogs&) = delete;
  HoldLogs& operator=(const HoldLogs&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

// One pass's loading step: merge what arrived, give up after the time limit, or note that the
// loader ended without data.
void poll_phase2(InspectApp& app, std::uint64_t timeout_secs) {
  if (!app.phase2) return;
  auto got = app.phase2->receiver.try_receive();
  if (got) {
    app.phase2.reset();
    app.merge_phase2(std::move(got).value());
    return;
  }
  if (got.error() == channel::RecvError::Disconnected) {
    app.phase2.reset();
    return;
  }
  if (Clock::now() - app.phase2->started > app.load_timeout) {
    QLOG(Warn, kTarget, "phase-2 loading timed out; proceeding with instant-tier data only",
         {log::field("timeout_secs", timeout_secs)});
    app.phase2.reset();
  }
}

void keep_selection_visible(InspectApp& app, std::uint16_t rows) {
  auto pane = build_left_pane(app);
  if (!pane.selected || rows <= 4) return;
  std::size_t visible = rows - 4u, sel = *pane.selected;
  if (app.left_scroll > sel) {
    app.left_scroll = static_cast<std::uint16_t>(std::min<std::size_t>(sel, 0xFFFF));
  } else if (sel >= static_cast<std::size_t>(app.left_scroll) + visible) {
    app.left_scroll = static_cast<std::uint16_t>(std::min<std::size_t>(sel - visible + 1, 0xFFFF));
  }
}

Result<Ok> event_loop(InspectApp& app, ProjectIo& io, std::unique_ptr<term::Tty>& tty, std::uint64_t timeout_secs,
                      const Interrupted& interrupted) {
  term::Renderer renderer;
  auto reader = std::make_unique<term::InputReader>(tty->input_fd());
  for (;;) {
    poll_phase2(app, timeout_secs);
    if (app.flash_message && Clock::now() - app.flash_message->second > kFlashLife) app.flash_message.reset();
    auto size = tty->size();
    if (!size) return fail(std::move(size).error());
    app.width = size->columns;
    keep_selection_visible(app, size->rows);
    // Continued in the background after a stop: the screen is the shell's until the process
    // is in the foreground again.
    bool away = term::Tty::given_back();
    // After a job-control stop the shell has drawn over the screen.
    if (term::Tty::take_resumed()) renderer.invalidate();
    term::Buffer frame(term::Rect{0, 0, size->columns, size->rows});
    draw(frame, app);
    auto bytes = away ? std::string() : renderer.frame(frame);
    if (!bytes.empty()) {
      auto written = tty->write(bytes);
      if (!written) return fail(std::move(written).error());
    }
    if (app.quit) return Ok{};
    // In raw mode Ctrl+C arrives as a key; a SIGINT can only come from outside (kill -INT), and
    // it ends the inspector as the key would, instead of surfacing once the loop is over.
    if (interrupted && interrupted()) return Ok{};
    auto key = reader->next(kPollWait);
    if (!key) return fail(std::move(key).error());
    if (*key) handle_key(app, **key);
    if (auto request = std::exchange(app.editor_request, std::nullopt); request && app.graph) {
      auto loc = node_source_location(*app.graph, *request);
      if (!loc) continue;
      auto restored = tty->restore();
      if (!restored) return fail(std::move(restored).error());
      tty.reset();
      std::optional<std::string> failed;
      io.lend([&] { failed = open_in_editor(resolve_against_root(app.root, loc->path), loc->line); });
      auto again = term::Tty::setup(io.terminal());
      if (!again) return fail(std::move(again).error());
      if (failed) app.flash(std::move(*failed));
      tty = std::move(again).value();
      reader = std::make_unique<term::InputReader>(tty->input_fd());
      renderer.invalidate();
    }
  }
}

}  // namespace

Result<Ok> run(const config::cli::InspectArgs& args, const config::Config& config, const Interrupted& interrupted) {
  auto files = collect_inspect_files(config);
  if (!files) return fail(std::move(files).error());
  // Nothing of the project's code runs before this graph exists: a bad expression fails
  // before the terminal or the standard streams are touched.
  auto built = build_phase1_graph(args, config, files->test_files);
  if (!built) return fail(built.error().message());
  graph::InspectGraph g = std::move(built).value();
  std::string root = config.rootdir.string();
  graph::InspectGraph::relativize_paths(g, root);

  InspectApp app = InspectApp::create(std::move(g), root, args.name);
  app.refresh_args = RefreshArgs{args, config};
  app.load_timeout = std::chrono::seconds(std::min<std::uint64_t>(config.inspect_timeout, 1ull << 32));

  auto begun = ProjectIo::begin();
  if (!begun) return fail(std::move(begun).error());
  std::unique_ptr<ProjectIo> io = std::move(begun).value();
  auto result = [&]() -> Result<Ok> {
    HoldLogs hold;
    auto [tx, rx] = channel::unbounded<Phase2Data>();
    auto spawned = spawn_phase2(phase2_args(config, files->conftests, files->test_files), std::move(tx));
    if (!spawned) return spawned;
    auto taken = term::Tty::setup(io->terminal());
    if (!taken) return fail(std::move(taken).error());
    std::unique_ptr<term::Tty> tty = std::move(taken).value();
    app.phase2 = Phase2Wait{std::move(rx), Clock::now()};
    auto looped = event_loop(app, *io, tty, config.inspect_timeout, interrupted);
    if (tty) {
      auto restored = tty->restore();
      if (!restored) return restored;
    }
    return looped;
  }();
  std::string held = io->end();
  if (!held.empty()) util::write_stderr(held);
  return result;
}

}  // namespace quorvel::inspect
