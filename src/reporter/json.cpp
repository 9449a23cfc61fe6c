#include "reporter/json.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reporter/print.h"
#include "reporter/report_file.h"

namespace quorvel::reporter {
namespace {

using namespace types::outcome;

std::optional<std::string> some(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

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
        } else if constexpr (std::is_same_v<T, Warned> || std::is_same_v<T, Flaky>) {
          t.status = "passed";
          t.message = some(o.message);
        } else if constexpr (std::is_same_v<T, XPassed>) {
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
  tests_.push_back(record_for(item, outcome, duration));
}

std::string JsonReporter::render(std::vector<CtrfTest>& tests) {
  std::stable_sort(tests.begin(), tests.end(),
                   [](const CtrfTest& a, const CtrfTest& b) { return a.name < b.name; });
  std::size_t passed = 0, failed = 0, skipped = 0;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& t : tests) {
    passed += t.status == "passed";
    failed += t.status == "failed";
    skipped += t.status == "skipped";
    nlohmann::ordered_json rec;
    rec["name"] = std::move(t.name);
    rec["status"] = std::move(t.status);
    rec["duration"] = t.duration;  // not finite: written as null by the writer
    if (t.message) rec["message"] = std::move(*t.message);
    list.push_back(std::move(rec));
  }
  std::size_t count = tests.size();
  tests.clear();
  nlohmann::ordered_json summary;
  summary["tests"] = count;
  summary["passed"] = passed;
  summary["failed"] = failed;
  summary["skipped"] = skipped;
  summary["other"] = 0;
  nlohmann::ordered_json results;
  results["tool"] = nlohmann::ordered_json{{"name", "quorvel"}};
  results["summary"] = std::move(summary);
  results["tests"] = std::move(list);
  nlohmann::ordered_json doc;
  doc["results"] = std::move(results);
  // Invalid UTF-8 in a message is replaced rather than failing the whole report.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

types::ExitCode JsonReporter::finish(const std::vector<types::CollectError>& collect_errors, bool,
                                     const ReporterSession&) {
  for (const auto& e : collect_errors) {
    CtrfTest t;
    if (const auto* f = std::get_if<types::CollectError::File>(&e.v)) t.name = f->path.string();
    else t.name = "<collection>";
    t.status = "failed";
    t.message = some(e.to_string());
    tests_.push_back(std::move(t));
  }
  return save_report(path_, render(tests_), "JSON report");
}

}  // namespace quorvel::reporter
