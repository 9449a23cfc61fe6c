/*
 * Buffers a CI run's output and prints it only at the end. Each completed test appends one
 * progress character, and each failed, errored or timed-out test with a shown traceback keeps its
 * rendered text together with its node id. A later flaky outcome for the same node id drops that
 * held text. finish runs pre_finish, which prints the progress line, then the failures section,
 * then the strict section; after that come the collect errors and the summary, whose exit code is
 * returned.
 */
#include "reporter/ci.h"

#include <fmt/format.h>

#include "colors/colors.h"
#include "reporter/flaky.h"
#include "reporter/format/diagnostic.h"
#include "reporter/print.h"
#include "util/output.h"
#include "util/text.h"

namespace quorvel::reporter {
namespace {

using namespace colors;
using namespace types::outcome;

using util::trim;

}  // namespace

std::string_view CiReporter::progress_char(const types::TestOutcome& outcome) {
  switch (outcome.kind()) {
    // A pass whose `lines` field is set shows a middle dot, any other pass a full stop; a warned
    // test also shows a full stop.
    case types::OutcomeKind::Passed: return outcome.get_if<Passed>()->lines ? "·" : ".";
    case types::OutcomeKind::Failed: return "F";
    case types::OutcomeKind::Error: return "E";
    case types::OutcomeKind::Skipped: return "s";
    case types::OutcomeKind::Warned: return ".";
    case types::OutcomeKind::XFailed: return "x";
    case types::OutcomeKind::XPassed: return "X";
    case types::OutcomeKind::Timeout: return "T";
    case types::OutcomeKind::Flaky: return "f";
    default: return "?";
  }
}

std::string CiReporter::failure_text(const ReporterOpts& opts, const types::TestItem& item,
                                     const types::TestOutcome& outcome, const ParallelContext* context) {
  bool color = opts.color;
  auto kind = outcome.kind();
  // The line style gives one line per test with the parallel context after two spaces, and it
  // never reaches the block rendering below.
  if (opts.tb_style == config::TbStyle::Line) {
    std::string text = format::fmt_failure_line(item, outcome);
    if (context) text += "  " + std::string(trim(context->fmt_line(color)));
    return text;
  }
  std::string block = format::fmt_diagnostic_block(item, outcome, opts.tb_style, opts.show_locals, color);
  // The block is empty for any style other than detail, and then nothing is held for the test.
  if (block.empty()) return {};
  while (!block.empty() && block.back() == '\n') block.pop_back();
  // A timeout takes the error colour and, below, the "ERROR" word, since only a plain failure
  // differs.
  auto style = kind == types::OutcomeKind::Failed ? color_fail : color_error_token;
  std::string header;
  if (item.param_id) {
    header = style(*item.param_id, color) + (color ? " · " : " - ") + color_dim(item.fn_name.view(), color);
  } else {
    // Both words are padded to eight columns, so node ids line up.
    std::string_view word = kind == types::OutcomeKind::Failed ? "FAILED  " : "ERROR   ";
    header = style(fmt::format("{}{}", word, item.node_id.view()), color);
  }
  std::string text = header + "\n" + block;
  if (context) text += "\n" + context->fmt_line(color);
  return text;
}

void CiReporter::test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                                const ParallelContext* context, types::DurationMs) {
  progress_ += progress_char(outcome);
  switch (outcome.kind()) {
    // Removing by exact node id clears the text held from the earlier failed attempts of the same
    // test.
    case types::OutcomeKind::Flaky: remove_if_flaky(failures_, item.node_id); break;
    case types::OutcomeKind::Failed:
    case types::OutcomeKind::Error:
    case types::OutcomeKind::Timeout: {
      std::string text = failure_text(opts_, item, outcome, context);
      if (!text.empty()) failures_.push_back(Failure{item.node_id, std::move(text)});
      break;
    }
    default: break;
  }
}

void CiReporter::pre_finish() {
  std::string out;
  if (!progress_.empty()) out += progress_ + "\n";
  if (!failures_.empty()) {
    std::size_t w = format::sep_width();
    std::string bar;
    // The rule is w − 8 glyphs long: a width of 80 gives 72.
    for (std::size_t i = 8; i < w; ++i) bar += "═";
    out += "\nFAILURES " + color_dim(bar, opts_.color) + "\n";
    for (const auto& f : failures_) out += f.text + "\n";
  }
  // The whole block is written in one call.
  if (!out.empty()) util::write_stdout(out);
  // The strict section prints even when there was nothing to write above.
  print_strict_suite_section(opts_);
}

types::ExitCode CiReporter::finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                                   const ReporterSession& session) {
  pre_finish();
  print_collect_errors(collect_errors, opts_.color);
  return print_summary_section(session.stats, opts_, collect_errors, stopped);
}

}  // namespace quorvel::reporter
