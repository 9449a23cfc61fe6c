/*
 * Collects one JUnit case per reported test, strict violation and collection error in results_,
 * then renders them all at finish into a single testsuites/testsuite document and saves it.
 * test_completed maps each outcome kind to pass, failure, error or skipped. A flaky pass
 * overwrites the earlier failing case of the same node id, so each test is counted once. render
 * counts the kinds for the suite totals and writes each case, passing names and messages through
 * xml_safe and then through attribute or text escaping. The clock starts in the constructor and is
 * read in finish, so the suite time covers the reporter's whole life.
 */
#include "reporter/junit.h"

#include <algorithm>

#include <fmt/format.h>

#include "reporter/print.h"
#include "reporter/report_file.h"
#include "util/utf8.h"

namespace quorvel::reporter {
namespace {

using namespace types::outcome;
using Kind = JunitResult::Kind;

// Turns a file path into a module name: "tests/unit/test_a.py" becomes "tests.unit.test_a"; a path
// without ".py" keeps its suffix.
std::string dotted_module(std::string_view path) {
  if (path.size() > 2 && path.ends_with(".py")) path.remove_suffix(3);
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '.';
  return out;
}

// Escapes for attribute values and text. In attributes, whitespace controls are written as
// character references so that a parser's normalisation cannot change them; in text only CR
// needs it (a parser would turn it into LF).
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default: out += c;
    }
  }
}

// Appends ` name="value"` with a leading space; the value gets attribute escaping, so tabs and
// newlines survive as character references.
void attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  escape_into(out, value, true);
  out += '"';
}

// Everything before the first CR or LF, or the whole message when it has neither.
std::string_view first_line(std::string_view message) { return message.substr(0, message.find_first_of("\r\n")); }

// Pass also falls to "skipped" here, but render handles passing cases before it ever asks for a
// tag.
const char* kind_tag(Kind k) {
  switch (k) {
    case Kind::Failure: return "failure";
    case Kind::Error: return "error";
    default: return "skipped";
  }
}

}  // namespace

std::string xml_safe(std::string_view text) {
  // Bytes that are not UTF-8 (an encoded lone surrogate among them) become U+FFFD first, so that
  // only whole characters are left to check.
  util::LossyText decoded = util::decode_utf8_lossy(text);
  std::string_view s = decoded.text;
  std::string out;
  std::size_t from = 0;
  bool replaced = false;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; the lossy decode leaves only valid UTF-8, so the
    // continuation bytes read below are always there.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // XML 1.0 allows tab, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD and U+10000 up; surrogates
    // cannot occur in well-formed UTF-8, which leaves the other controls and U+FFFE/U+FFFF.
    bool control = b < 0x20 && b != '\t' && b != '\n' && b != '\r';
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
    bool nonchar = b == 0xEF && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF');
    if (control || nonchar) {
      // Copies the untouched run since the last replacement, then one U+FFFD in place of the whole
      // character; "a\x01b" gives "a", U+FFFD, "b".
      out.append(s.substr(from, i - from));
      out += "\xEF\xBF\xBD";
      from = i + len;
      replaced = true;
    }
    i += len;
  }
  // With nothing replaced, the decoded text is returned as it is and no copy is built.
  if (!replaced) return std::move(decoded.text);
  out.append(s.substr(from));
  return out;
}

// An id without "::" gives an empty class name; "tests/test_x.py::test_y" gives "tests.test_x".
std::string junit_classname(std::string_view node_id) {
  auto cut = node_id.find("::");
  return dotted_module(cut == std::string_view::npos ? std::string_view() : node_id.substr(0, cut));
}

JunitReporter::JunitReporter(std::filesystem::path path)
    : path_(std::move(path)), start_(std::chrono::steady_clock::now()) {}

void JunitReporter::test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                                   const ParallelContext*, types::DurationMs duration) {
  JunitResult r;
  r.node_id = item.node_id.str();
  r.classname = junit_classname(item.node_id.view());
  // A parametrised case is named with its id in brackets, such as "test_y[2]".
  r.name = item.param_id ? fmt::format("{}[{}]", item.fn_name.view(), *item.param_id) : item.fn_name.str();
  // Milliseconds to JUnit seconds: 1500 becomes 1.5.
  r.time = duration / 1000.0;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        // Passed keeps the default Pass kind; an xpass counts as a failure only when strict.
        if constexpr (std::is_same_v<T, Passed> || std::is_same_v<T, XPassed>) {
          if constexpr (std::is_same_v<T, XPassed>) {
            if (o.strict) {
              r.kind = Kind::Failure;
              r.message = "expected failure but test passed (strict xfail)";
            }
          }
        } else if constexpr (std::is_same_v<T, Failed>) {
          r.kind = Kind::Failure;
          // Without a diagnostic the message stays empty, and render writes a self-closing element
          // with message="".
          if (o.diag) r.message = o.diag->message;
        } else if constexpr (std::is_same_v<T, types::outcome::Error>) {
          r.kind = Kind::Error;
          if (o.diag) r.message = o.diag->message;
        } else if constexpr (std::is_same_v<T, Skipped> || std::is_same_v<T, XFailed>) {
          r.kind = Kind::Skipped;
          r.message = o.message;
        } else if constexpr (std::is_same_v<T, Warned> || std::is_same_v<T, Flaky>) {
          // These stay passing; render writes no message for a passing case, so this text does not
          // reach the file.
          r.message = o.message;
        } else if constexpr (std::is_same_v<T, Timeout>) {
          // A timeout is reported as an error, not a failure.
          r.kind = Kind::Error;
          r.message = o.message;
        }
      },
      outcome.variant());
  if (outcome.is<Flaky>()) {
    // CI readers count every case: the earlier failing case of this test becomes the passed
    // one, keeping its failure as a flaky attempt, so the file agrees with the run's verdict.
    auto earlier = std::find_if(results_.rbegin(), results_.rend(), [&](const JunitResult& e) {
      return e.node_id == r.node_id && (e.kind == Kind::Failure || e.kind == Kind::Error);
    });
    // With no earlier failing case, the flaky pass is appended like an ordinary pass.
    if (earlier != results_.rend()) {
      r.flaky_failure = std::move(earlier->message);
      *earlier = std::move(r);
      return;
    }
  }
  results_.push_back(std::move(r));
}

// node_id stays empty here, so a later flaky retry never replaces these cases.
void JunitReporter::record_strict_violation(const std::optional<std::string>& node_id, std::string line) {
  JunitResult r;
  if (!node_id) {
    r.name = "<strict>";
  } else if (auto cut = node_id->find("::"); cut != std::string::npos) {
    r.classname = junit_classname(*node_id);
    // The text after the first "::", such as "test_y[2]" for "tests/test_x.py::test_y[2]"; an id
    // without "::" becomes the name with no class.
    r.name = node_id->substr(cut + 2);
  } else {
    r.name = *node_id;
  }
  r.message = std::move(line);
  r.kind = Kind::Failure;
  results_.push_back(std::move(r));
}

std::string JunitReporter::render(const std::vector<JunitResult>& results, double elapsed) {
  // A flaky pass has kind Pass, so it adds only to the tests count.
  std::size_t failures = 0, errors = 0, skipped = 0;
  for (const auto& r : results) {
    failures += r.kind == Kind::Failure;
    errors += r.kind == Kind::Error;
    skipped += r.kind == Kind::Skipped;
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
  // tests includes skipped cases; the outer element carries no skipped count of its own.
  attr(out, "tests", std::to_string(results.size()));
  attr(out, "failures", std::to_string(failures));
  attr(out, "errors", std::to_string(errors));
  attr(out, "time", fmt::format("{:.3f}", elapsed));
  out += ">\n  <testsuite";
  attr(out, "name", "quorvel");
  attr(out, "tests", std::to_string(results.size()));
  attr(out, "failures", std::to_string(failures));
  attr(out, "errors", std::to_string(errors));
  attr(out, "skipped", std::to_string(skipped));
  attr(out, "time", fmt::format("{:.3f}", elapsed));
  out += ">\n";
  for (const auto& r : results) {
    out += "    <testcase";
    attr(out, "classname", xml_safe(r.classname));
    attr(out, "name", xml_safe(r.name));
    attr(out, "time", fmt::format("{:.3f}", r.time));
    // A plain pass is a self-closing testcase.
    if (r.kind == Kind::Pass && !r.flaky_failure) {
      out += "/>\n";
      continue;
    }
    if (r.kind == Kind::Pass) {
      // The earlier attempt's first line as the message; a longer text in the stack trace.
      out += ">\n      <flakyFailure";
      attr(out, "message", xml_safe(first_line(*r.flaky_failure)));
      // A single line fits in the attribute; a multi-line text is repeated in full as the
      // stackTrace body.
      if (r.flaky_failure->find_first_of("\r\n") == std::string::npos) {
        out += "/>\n";
      } else {
        out += "><stackTrace>";
        escape_into(out, xml_safe(*r.flaky_failure), false);
        out += "</stackTrace></flakyFailure>\n";
      }
      out += "    </testcase>\n";
      continue;
    }
    // A failure, error or skipped element nested in the testcase.
    out += ">\n      <";
    out += kind_tag(r.kind);
    // A skip without a reason gets no message attribute; failures and errors always get one, empty
    // if need be.
    if (!(r.kind == Kind::Skipped && r.message.empty())) attr(out, "message", xml_safe(first_line(r.message)));
    // This is decided on the raw message: only a multi-line message gets a body, which holds the
    // full text with text escaping.
    if (r.message.find_first_of("\r\n") == std::string::npos) {
      out += "/>\n";
    } else {
      out += '>';
      escape_into(out, xml_safe(r.message), false);
      out += "</";
      out += kind_tag(r.kind);
      out += ">\n";
    }
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>";
  return out;
}

// Collection errors are added last, as error cases named "<collection>"; a file error takes the
// file's module as its class.
types::ExitCode JunitReporter::finish(const std::vector<types::CollectError>& collect_errors, bool,
                                      const ReporterSession&) {
  for (const auto& e : collect_errors) {
    JunitResult r;
    if (const auto* f = std::get_if<types::CollectError::File>(&e.v)) r.classname = dotted_module(f->path.string());
    r.name = "<collection>";
    r.message = e.to_string();
    r.kind = Kind::Error;
    results_.push_back(std::move(r));
  }
  // Seconds since construction, as a double.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The exit code is whatever save_report returns.
  return save_report(path_, render(results_, elapsed), "JUnit XML");
}

}  // namespace quorvel::reporter
