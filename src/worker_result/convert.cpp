/*
 * Turns a worker's wire result into a resolved outcome in two steps: WireResult::into_outcome maps
 * each wire kind to its raw counterpart, keeping only positive line numbers and putting 0 for a
 * missing line number. RawOutcome::into_test_outcome then maps each raw kind to the test's
 * outcome. Failure and error details go into one heap-allocated FailureDiagnostic, and line lists
 * left empty are stored as absent. Both conversions consume their input, so strings and frame
 * lists are moved rather than copied.
 */
#include "worker_result/convert.h"

#include <memory>

namespace quorvel::worker_result {

namespace {

// A line list is absent rather than empty, and held at exactly its length.
types::LineList line_list(std::vector<std::uint64_t>&& lines) {
  // An empty list becomes nullopt, so a Passed or Warned outcome never holds an empty list.
  if (lines.empty()) return std::nullopt;
  // Releases any spare capacity, so the stored list's capacity matches its size.
  lines.shrink_to_fit();
  return std::move(lines);
}

// RawFrame and Frame are one record, so a frame list changes hands without copying.
std::vector<types::Frame> into_frames(std::vector<RawFrame>&& frames) { return std::move(frames); }

}  // namespace

// Counts the kept numbers first, so the output is allocated once. For example, {3, -1, 0, 3} gives
// {3, 3}, and an empty or all non-positive input gives an empty vector.
std::vector<std::uint64_t> filter_tips(const std::vector<std::int64_t>& lines) {
  std::size_t kept = 0;
  for (auto n : lines) kept += n > 0;
  std::vector<std::uint64_t> out;
  out.reserve(kept);
  for (auto n : lines)
    if (n > 0) out.push_back(static_cast<std::uint64_t>(n));
  return out;
}

types::Frame into_frame(RawFrame&& frame) { return std::move(frame); }

types::TestOutcome RawOutcome::into_test_outcome() && {
  using namespace types;
  return std::visit(
      [](auto&& r) -> TestOutcome {
        using T = std::decay_t<decltype(r)>;
        // Branches move fields out of `r`; the variant is taken by move and is not read
        // afterwards.
        if constexpr (std::is_same_v<T, raw::Passed>) {
          return outcome::Passed{line_list(std::move(r.no_message_lines))};
        } else if constexpr (std::is_same_v<T, raw::Failed>) {
          // Failed and Error each fill a heap-allocated FailureDiagnostic; only Failed sets
          // `comparison`, from its left, right, op and field diffs.
          auto diag = std::make_unique<FailureDiagnostic>();
          diag->message = std::move(r.message);
          diag->file = std::move(r.file);
          diag->source_line = std::move(r.source_line);
          diag->frames = std::move(r.frames);
          diag->comparison =
              ComparisonDetail{std::move(r.left), std::move(r.right), std::move(r.op), std::move(r.field_diffs)};
          diag->lineno = r.lineno;
          return outcome::Failed{std::move(diag)};
        } else if constexpr (std::is_same_v<T, raw::Error>) {
          auto diag = std::make_unique<FailureDiagnostic>();
          diag->message = std::move(r.message);
          diag->file = std::move(r.file);
          diag->source_line = std::move(r.source_line);
          diag->frames = std::move(r.frames);
          diag->lineno = r.lineno;
          return outcome::Error{std::move(diag)};
        } else if constexpr (std::is_same_v<T, raw::Skipped>) {
          return outcome::Skipped{std::move(r.message)};
        } else if constexpr (std::is_same_v<T, raw::Warned>) {
          return outcome::Warned{std::move(r.message), line_list(std::move(r.no_message_lines))};
        } else if constexpr (std::is_same_v<T, raw::XFailed>) {
          return outcome::XFailed{std::move(r.message)};
        } else if constexpr (std::is_same_v<T, raw::XPassed>) {
          return outcome::XPassed{r.strict};
        } else {
          return outcome::Timeout{std::move(r.message)};
        }
      },
      std::move(v));
}

types::ResolvedOutcome WireResult::into_outcome() && {
  RawOutcome raw_outcome{std::visit(
      [](auto&& w) -> decltype(RawOutcome::v) {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, wire::Passed>) {
          // Only positive line numbers pass filter_tips; if none do, into_test_outcome later
          // stores the list as absent.
          return raw::Passed{filter_tips(w.no_message_lines)};
        } else if constexpr (std::is_same_v<T, wire::Failed>) {
          // An absent wire lineno becomes 0.
          return raw::Failed{
              std::move(w.message), std::move(w.file),  std::move(w.source_line), into_frames(std::move(w.frames)),
              std::move(w.left),    std::move(w.right), std::move(w.op),          std::move(w.field_diffs),
              w.lineno.value_or(0)};
        } else if constexpr (std::is_same_v<T, wire::Error>) {
          return raw::Error{std::move(w.message), std::move(w.file), std::move(w.source_line),
                            into_frames(std::move(w.frames)), w.lineno.value_or(0)};
        } else if constexpr (std::is_same_v<T, wire::Skipped>) {
          return raw::Skipped{std::move(w.message)};
        } else if constexpr (std::is_same_v<T, wire::Warned>) {
          return raw::Warned{std::move(w.message), filter_tips(w.no_message_lines)};
        } else if constexpr (std::is_same_v<T, wire::XFailed>) {
          return raw::XFailed{std::move(w.message)};
        } else if constexpr (std::is_same_v<T, wire::XPassed>) {
          return raw::XPassed{w.strict};
        } else {
          // Every wire kind not matched above becomes a Timeout.
          return raw::Timeout{std::move(w.message)};
        }
      },
      std::move(body))};
  // The node id is built from a view of the wire's `node_id` string; `duration_ms` passes through
  // unchanged.
  return types::ResolvedOutcome{types::NodeId(std::string_view(node_id)), std::move(raw_outcome).into_test_outcome(),
                                duration_ms};
}

}  // namespace quorvel::worker_result
