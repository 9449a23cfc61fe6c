/*
 * Builds the single composite reporter of a run. The JSON and JUnit reporters are built first, the
 * collected line is printed if it was not printed already, and then one of two reporters is
 * picked: on a terminal a live bar is started and handed to the terminal reporter, otherwise the
 * CI reporter is used. The output reporters and plugin reporters are then added in that order, and
 * that order is the order in which the composite forwards events and merges exit codes.
 */
#include "reporter/factory.h"

#include "log/log.h"
#include "reporter/ci.h"
#include "reporter/composite.h"
#include "reporter/json.h"
#include "reporter/junit.h"
#include "reporter/log_writer.h"
#include "reporter/print.h"
#include "reporter/tty.h"

namespace quorvel::reporter {

void start_live_bar(const std::shared_ptr<ProgressBar>& bar, bool color) {
  auto styled = bar->set_template(color ? "  {pos}/{len}  {spinner:.cyan}  {msg}" : "  {pos}/{len}  {msg}");
  // A rejected template is logged and does not stop the run; one of the bar's stock styles is used
  // instead.
  if (!styled) {
    QLOG(Warn, "_quorvel::reporter", "progress bar template rejected — using the stock style",
         {log::field("error", styled.error().message)});
    if (color) bar->set_stock_spinner_style();
    else bar->set_stock_bar_style();
  }
  // These frames are set only with colour; without colour the bar keeps the ticks it already has.
  if (color) bar->set_tick_strings({"⣾", "⣷", "⣯", "⣟", "⡿", "⢿", "⣻", "⣽", ""});
  // The steady tick redraws every 80 ms, so the bar keeps moving between test events.
  bar->enable_steady_tick(std::chrono::milliseconds(80));
  // The log writer keeps its own handle, so log lines print above the bar.
  log_writer::register_bar(bar);
}

ReporterPtr make_reporter(ReporterOpts opts, bool use_terminal, const std::optional<std::filesystem::path>& json_path,
                          const std::optional<std::filesystem::path>& junit_path,
                          std::vector<ReporterPtr> plugin_reporters) {
  ReporterPtr json, junit;
  if (json_path) json = std::make_unique<JsonReporter>(*json_path);
  if (junit_path) junit = std::make_unique<JunitReporter>(*junit_path);

  // This prints before any reporter sees an event, and only when the caller has not shown the line
  // already.
  if (!opts.collected_shown) print_collected(opts.items, opts.functions, opts.async_count);

  ReporterSession session;
  // The count is read before `opts` is moved into the chosen reporter below.
  session.strict_count = opts.strict_lines.size();

  std::vector<ReporterPtr> reporters;
  if (use_terminal) {
    // The bar's length is the number of collected items.
    auto bar = ProgressBar::on_stderr(opts.items);
    start_live_bar(bar, opts.color);
    reporters.push_back(std::make_unique<TtyReporter>(std::move(opts), std::move(bar)));
  } else {
    reporters.push_back(std::make_unique<CiReporter>(std::move(opts)));
  }
  if (json) reporters.push_back(std::move(json));
  if (junit) reporters.push_back(std::move(junit));
  // Plugin reporters come last, so they receive every event after the built-in ones.
  for (auto& p : plugin_reporters) reporters.push_back(std::move(p));
  return std::make_unique<CompositeReporter>(std::move(reporters), std::move(session));
}

}  // namespace quorvel::reporter
