/*
 * Drives the terminal reporter. In verbose modes each result is printed above the progress bar at
 * once. In normal mode, failing results are held as deferred entries, and parametrized cases are
 * first gathered into a group keyed by function name. test_started and test_completed keep a list
 * of running test names that feeds the bar's message. pre_finish flushes the open group, prints
 * the deferred failures above the bar and closes the bar once; finish then adds collect errors and
 * the summary.
 */
#include "reporter/tty.h"

#include <algorithm>

#include <fmt/format.h>

#include "colors/colors.h"
#include "reporter/flaky.h"
#include "reporter/format/diagnostic.h"
#include "reporter/log_writer.h"
#include "reporter/print.h"
#include "util/text.h"

namespace quorvel::reporter {
namespace {

using namespace colors;
using namespace types::outcome;
using format::pad_to;

using util::trim;
using util::trim_end;

}  // namespace

// Adds the case's time and counts its pass, and notes any failure; every case is kept, passing or
// not, for dispatch later.
void ParametrizeBuffer::push(const types::TestItem& item, const types::TestOutcome& outcome,
                             types::DurationMs duration) {
  total_ms += duration;
  if (outcome.is_failing()) any_failed = true;
  if (outcome.is<Passed>()) ++passed;
  cases.push_back(Case{item, outcome, duration});
}

// Each label is five columns wide so the names line up after it; a strict XPASS is coloured as a
// failure, a non-strict one as a warning.
std::string outcome_label(const types::TestOutcome& outcome, bool color) {
  switch (outcome.kind()) {
    case types::OutcomeKind::Failed: return color_fail("FAIL ", color);
    case types::OutcomeKind::Error: return color_error_token("ERROR", color);
    case types::OutcomeKind::Skipped: return color_skip("SKIP ", color);
    case types::OutcomeKind::Warned: return color_warn("WARN ", color);
    case types::OutcomeKind::XFailed: return color_dim("XFAIL", color);
    case types::OutcomeKind::XPassed:
      return outcome.get_if<XPassed>()->strict ? color_fail("XPASS", color) : color_warn("XPASS", color);
    case types::OutcomeKind::Timeout: return color_timeout("TIME ", color);
    case types::OutcomeKind::Flaky: return color_warn("FLAKY", color);
    default: return {};
  }
}

std::string truncate_name(std::string_view name, std::size_t max) {
  if (name.size() <= max) return std::string(name);
  // Example: a 16-byte name with max 10 keeps 7 bytes plus "..."; if byte 7 is a UTF-8
  // continuation byte (10xxxxxx), keep steps back until the cut falls on the start of a character.
  std::size_t keep = max >= 3 ? max - 3 : 0;
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + "...";
}

// Example: "DeprecationWarning: a\nDeprecationWarning: b\nUserWarning: c" gives
// "DeprecationWarning, UserWarning"; only adjacent repeats merge, and a line without ':' adds
// nothing.
std::string warning_categories(std::string_view message) {
  std::vector<std::string_view> cats;
  std::size_t start = 0;
  // The <= lets the loop visit the empty segment after a trailing newline; the break on npos is
  // what ends it.
  while (start <= message.size()) {
    auto nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view cat = trim(line.substr(0, colon));
      if (cats.empty() || cats.back() != cat) cats.push_back(cat);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < cats.size(); ++i) {
    if (i > 0) out += ", ";
    out += cats[i];
  }
  return out;
}

TtyReporter::TtyReporter(ReporterOpts opts, std::shared_ptr<ProgressBar> bar)
    : opts_(std::move(opts)), bar_(std::move(bar)) {}

std::string TtyReporter::format_test_line(std::size_t name_width, bool color, const types::TestItem& item,
                                          const types::TestOutcome& outcome, types::DurationMs duration) {
  std::string dur = color_dim(fmt::format("{:.1f}ms", duration), color);
  std::string suffix = item.param_id ? "[ " + color_bold_white(*item.param_id, color) + " ]" : std::string();
  std::string name = truncate_name(item.fn_name.view(), name_width);
  std::string label = outcome_label(outcome, color);
  switch (outcome.kind()) {
    case types::OutcomeKind::Passed: {
      // A pass that carries assert lines shows a dim dot in place of the green tick; the whole
      // passed line is dimmed and leaves out the parameter suffix.
      label = outcome.get_if<Passed>()->lines ? color_dim("·    ", color) : color_dim_green("✓    ", color);
      std::string body = color_dim(pad_to(name, name_width) + " " + fmt::format("{:.1f}ms", duration), color);
      return " " + label + "  " + body;
    }
    case types::OutcomeKind::Skipped:
    case types::OutcomeKind::XFailed: {
      const std::string& reason =
          outcome.is<Skipped>() ? outcome.get_if<Skipped>()->message : outcome.get_if<XFailed>()->message;
      // Skipped and xfailed results show their reason where other kinds show the duration.
      return " " + label + "  " + pad_to(name + suffix, name_width) + " " + color_dim(reason, color);
    }
    case types::OutcomeKind::Warned: {
      std::string line = " " + label + "  " + pad_to(name + suffix, name_width) + " " + dur;
      std::string cats = warning_categories(outcome.get_if<Warned>()->message);
      if (!cats.empty()) line += "  " + color_warn(cats, color);
      return line;
    }
    // Failures and the remaining kinds colour the name cyan before padding and end with the
    // duration.
    default: return " " + label + "  " + pad_to(color_cyan(name, color) + suffix, name_width) + " " + dur;
  }
}

void TtyReporter::test_started(const types::TestItem& item) {
  // Names are kept in start order; test_completed erases the first equal entry, so two running
  // tests with the same name each hold their own slot.
  running_.push_back(item.fn_name);
  update_running_message();
}

void TtyReporter::update_running_message() {
  std::string msg;
  // Example: five running tests a to e give "a, b, c, +2 more".
  std::size_t shown = std::min<std::size_t>(running_.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) msg += ", ";
    msg += running_[i].view();
  }
  if (running_.size() > 3) msg = fmt::format("{}, +{} more", msg, running_.size() - 3);
  bar_->set_message(std::move(msg));
}

void TtyReporter::print_result(const types::TestItem& item, const types::TestOutcome& outcome,
                               types::DurationMs duration, const ParallelContext* context) {
  // Every line goes through the bar so that it lands above the live bar line and is not
  // overwritten by it.
  bar_->println(format_test_line(opts_.name_width, opts_.color, item, outcome, duration));
  if (context) bar_->println(context->fmt_line(opts_.color));
  // Under "line" the failure gets its one-line form in place of the block, so the message and
  // the failing line are shown here as they are off a terminal.
  std::string failure =
      opts_.tb_style == config::TbStyle::Line
          ? format::fmt_failure_line(item, outcome)
          : format::fmt_diagnostic_block(item, outcome, opts_.tb_style, opts_.show_locals, opts_.color);
  if (!failure.empty()) bar_->println(trim_end(failure));
}

void TtyReporter::test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                                 const ParallelContext* context, types::DurationMs duration) {
  auto it = std::find(running_.begin(), running_.end(), item.fn_name);
  if (it != running_.end()) running_.erase(it);
  // A flaky pass follows an earlier failing result for the same node; cases with this node id are
  // removed from the open group so that a stale failure is not dispatched.
  if (outcome.is<Flaky>()) {
    remove_if_flaky(deferred_, item.node_id);
    // A failing case may still sit in the pending group; it must not be reported either.
    if (group_) {
      auto& cases = group_->cases;
      cases.erase(
          std::remove_if(cases.begin(), cases.end(), [&](const auto& c) { return c.item.node_id == item.node_id; }),
          cases.end());
    }
  }
  // Verbose modes print every result at once and never defer or group; normal mode keeps only
  // failing results and prints nothing for passes until the end.
  if (opts_.verbosity != config::Verbosity::Normal) {
    print_result(item, outcome, duration, nullptr);
  } else if (!item.param_id) {
    // A result without parameters ends any open group, so a group never spans an unrelated test.
    flush_group();
    if (outcome.is_failing())
      deferred_.push_back(Deferred{item.node_id, item, outcome, duration,
                                   context ? std::optional<ParallelContext>(*context) : std::nullopt});
  } else {
    // Consecutive cases of one function share a group; a different function name flushes the old
    // group before a new one starts.
    if (group_ && !(group_->base_name == item.fn_name)) flush_group();
    if (!group_) {
      group_.emplace();
      group_->base_name = item.fn_name;
    }
    group_->push(item, outcome, duration);
  }
  // The bar advances once per result, whatever the verbosity or grouping.
  bar_->inc(1);
  update_running_message();
}

void TtyReporter::flush_group() {
  if (!group_) return;
  // The group is moved out and reset before dispatch, so the reporter holds no open group while
  // its cases are handled.
  ParametrizeBuffer g = std::move(*group_);
  group_.reset();
  dispatch_param_group(std::move(g));
}

// Only failing cases reach the deferred list, and without a context, since grouped cases never
// stored one.
void TtyReporter::dispatch_param_group(ParametrizeBuffer group) {
  for (auto& c : group.cases)
    if (c.outcome.is_failing())
      deferred_.push_back(Deferred{c.item.node_id, std::move(c.item), std::move(c.outcome), c.duration, std::nullopt});
}

TtyReporter::~TtyReporter() { close_bar(); }

// Every way out of a run ends here, so a later run in the same process never finds a stale
// bar in the log writer.
void TtyReporter::close_bar() {
  // Both pre_finish and the destructor call this; the flag makes the bar finish and deregister
  // only once.
  if (closed_) return;
  closed_ = true;
  bar_->finish_and_clear();
  log_writer::deregister_if(bar_.get());
}

void TtyReporter::pre_finish() {
  flush_group();
  // Deferred failures print in arrival order while the bar is still up, since they go through its
  // println.
  for (const auto& d : deferred_) print_result(d.item, d.outcome, d.duration, d.context ? &*d.context : nullptr);
  deferred_.clear();
  close_bar();
  print_strict_suite_section(opts_);
}

types::ExitCode TtyReporter::finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                                    const ReporterSession& session) {
  // If pre_finish already ran, the group and the deferred list are empty and close_bar returns
  // early, so no result prints twice.
  pre_finish();
  print_collect_errors(collect_errors, opts_.color);
  return print_summary_section(session.stats, opts_, collect_errors, stopped);
}

}  // namespace quorvel::reporter
