/*
 * Collects one CTRF record per test as results arrive and writes the whole document at finish.
 * record_for maps each outcome kind to passed, failed or skipped. test_completed folds a pass on a
 * retry into that test's earlier failing record. finish adds collection errors as failed records,
 * then render sorts, counts and serializes, and save_report writes the file.
 */
#include "reporter/json.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reporter/print.h"
#include "reporter/report_file.h"

namespace quorvel::reporter {
namespace {

using namespace types::outcome;

// Empty text becomes absent, so no empty "message" key is written.
std::optional<std::string> some(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Readers of the format take whole milliseconds; a time that is no number at all is written 0.
std::int64_t whole_ms(double ms) {
  if (!std::isfinite(ms)) return 0;
  constexpr double kMax = 9.2e18;  // within int64, so the rounding cannot overflow
  // Clamping first keeps llround in range; it rounds halves away from zero, so 12.5 ms is written
  // as 13.
  return std::llround(std::clamp(ms, -kMax, kMax));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The summary's start is when the reporter is built, not when the first test runs.
JsonReporter::JsonReporter(std::filesystem::path path) : path_(std::move(path)), start_ms_(now_ms()) {}

CtrfTest JsonReporter::record_for(const types::TestItem& item, const types::TestOutcome& outcome,
                                  types::DurationMs duration) {
  CtrfTest t;
  t.name = item.node_id.str();
  t.duration = duration;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Passed>) {
          t.status = "passed";
        } else if constexpr (std::is_same_v<T, Failed> || std::is_same_v<T, types::outcome::Error>) {
          t.status = "failed";
          if (o.diag) t.message = some(o.diag->message);
        } else if constexpr (std::is_same_v<T, Skipped> || std::is_same_v<T, XFailed>) {
          t.status = "skipped";
          t.message = some(o.message);
        } else if constexpr (std::is_same_v<T, Warned>) {
          t.status = "passed";
          t.message = some(o.message);
        } else if constexpr (std::is_same_v<T, Flaky>) {
          t.status = "passed";
          t.message = some(o.message);
          t.retries = o.retries;
        } else if constexpr (std::is_same_v<T, XPassed>) {
          // Only a strict xpass fails; either way no message is written.
          t.status = o.strict ? "failed" : "passed";
        } else if constexpr (std::is_same_v<T, Timeout>) {
          t.status = "failed";
          t.message = some(o.message);
        }
      },
      outcome.variant());
  return t;
}

void JsonReporter::test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                                  const ParallelContext*, types::DurationMs duration) {
  CtrfTest t = record_for(item, outcome, duration);
  // The search runs from the newest record and takes a failed record of the same name that has no
  // retries. It is replaced in place, so it keeps its position; without a match the record is
  // appended.
  if (t.retries) {
    // The earlier failing record is this test's first attempt, not a test of its own.
    auto earlier = std::find_if(tests_.rbegin(), tests_.rend(), [&](const CtrfTest& e) {
      return e.name == t.name && e.status == "failed" && !e.retries;
    });
    if (earlier != tests_.rend()) {
      *earlier = std::move(t);
      return;
    }
  }
  tests_.push_back(std::move(t));
}

std::string JsonReporter::render(std::vector<CtrfTest>& tests, std::int64_t start_ms, std::int64_t stop_ms) {
  // Stable, so records with the same name keep their arrival order.
  std::stable_sort(tests.begin(), tests.end(), [](const CtrfTest& a, const CtrfTest& b) { return a.name < b.name; });
  std::size_t passed = 0, failed = 0, skipped = 0;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& t : tests) {
    // Each comparison adds 0 or 1.
    passed += t.status == "passed";
    failed += t.status == "failed";
    skipped += t.status == "skipped";
    nlohmann::ordered_json rec;
    rec["name"] = std::move(t.name);
    rec["status"] = std::move(t.status);
    rec["duration"] = whole_ms(t.duration);
    if (t.message) rec["message"] = std::move(*t.message);
    if (t.retries) {
      rec["flaky"] = true;
      rec["retries"] = *t.retries;
    }
    list.push_back(std::move(rec));
  }
  std::size_t count = tests.size();
  // The records' fields were moved out, so the vector is emptied and records are rendered only
  // once.
  tests.clear();
  nlohmann::ordered_json summary;
  summary["tests"] = count;
  summary["passed"] = passed;
  summary["failed"] = failed;
  summary["skipped"] = skipped;
  // No status maps to "other" or "pending", so both are always 0.
  summary["other"] = 0;
  summary["pending"] = 0;
  summary["start"] = start_ms;
  summary["stop"] = stop_ms;
  nlohmann::ordered_json results;
  results["tool"] = nlohmann::ordered_json{{"name", "quorvel"}};
  results["summary"] = std::move(summary);
  results["tests"] = std::move(list);
  nlohmann::ordered_json doc;
  doc["results"] = std::move(results);
  doc["reportFormat"] = "CTRF";
  doc["specVersion"] = "0.0.0";
  // Invalid UTF-8 in a message is replaced rather than failing the whole report.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

types::ExitCode JsonReporter::finish(const std::vector<types::CollectError>& collect_errors, bool,
                                     const ReporterSession&) {
  for (const auto& e : collect_errors) {
    CtrfTest t;
    // Collection errors tied to a file are named by its path; any other kind is named
    // "<collection>".
    if (const auto* f = std::get_if<types::CollectError::File>(&e.v)) t.name = f->path.string();
    else t.name = "<collection>";
    t.status = "failed";
    t.message = some(e.to_string());
    tests_.push_back(std::move(t));
  }
  // The stop time is read when the report is written.
  return save_report(path_, render(tests_, start_ms_, now_ms()), "JSON report");
}

}  // namespace quorvel::reporter
