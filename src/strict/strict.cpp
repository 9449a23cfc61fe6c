/*
 * Turns raw strict-mode findings from the bridge, and undescribed configuration markers, into
 * typed violations, then renders them as report lines and per-test error messages. check_collected
 * and check_config build the StrictViolation list, and suite_level filters the marker cases back
 * out of it. format_violation_line and per_test_error read each kind's payload the way
 * check_collected stored it: line numbers for bare asserts, nothing for the two parametrize kinds,
 * and the detail text for the rest. For kind Other the formatters fall back to a bare name or a
 * generic message.
 */
#include "strict/strict.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvel::strict {

using bridge::ViolationKind;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/// The whitespace-separated pieces that are unsigned decimal numbers ("+7" allowed), in order.
std::vector<std::uint64_t> parse_lines(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  // Each pass skips leading whitespace, then takes one non-space run; trailing whitespace leaves
  // an empty piece, which is skipped. For example, " 3 +7 x 12abc" gives [3, 7]: "x" does not
  // parse, and "12abc" parses but leaves bytes unconsumed.
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    std::string_view piece = text.substr(start, i - start);
    if (piece.empty()) continue;
    if (piece.front() == '+') piece.remove_prefix(1);
    // from_chars takes no sign for unsigned types, so "-5" and "++7" are dropped, and a lone "+"
    // leaves nothing to parse.
    if (piece.empty()) continue;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Values beyond the uint64 range fail with result_out_of_range and are dropped.
    if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(value);
  }
  return out;
}

/// The node id followed by spaces up to 60 characters (code points); longer ids stay whole.
std::string padded(std::string_view id) {
  std::size_t chars = 0;
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). A 59-byte id containing
  // one two-byte "é" counts 58 and gets 2 spaces.
  for (unsigned char c : id)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(id);
  if (chars < 60) out.append(60 - chars, ' ');
  return out;
}

/// "line 3" or "lines 3, 7".
std::string line_list(const std::vector<std::uint64_t>& lines) {
  return fmt::format("{} {}", lines.size() == 1 ? "line" : "lines", fmt::join(lines, ", "));
}

}  // namespace

std::string_view report_name(ViolationKind kind) noexcept {
  switch (kind) {
    case ViolationKind::BareAssert: return "bare-assert";
    case ViolationKind::BroadFixtureType: return "broad-fixture-type";
    case ViolationKind::DictParametrize: return "dict-parametrize";
    case ViolationKind::InvalidModuleMark: return "invalid-module-mark";
    case ViolationKind::MissingMarkReason: return "missing-mark-reason";
    case ViolationKind::MissingReturnAnnotation: return "missing-return-annotation";
    case ViolationKind::RegistrarInTestModule: return "registrar-in-test-module";
    case ViolationKind::SingleCaseParametrize: return "single-case-parametrize";
    case ViolationKind::UnusedFixture: return "unused-fixture";
    case ViolationKind::Other: break;
  }
  return {};
}

std::vector<StrictViolation> check_collected(std::vector<bridge::RawViolation> raw) {
  std::vector<StrictViolation> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    if (r.kind == ViolationKind::Other) continue;
    // raw is taken by value, so each detail can be moved out of the function's own copy.
    PerTestViolation v{types::SharedText(r.node_id), r.kind, {}, {}};
    switch (r.kind) {
      // The bare-assert detail holds whitespace-separated line numbers. Pieces that do not parse
      // are lost, and if none parse, lines stays empty, which per_test_error reports as "no line
      // info".
      case ViolationKind::BareAssert: v.lines = parse_lines(r.detail); break;
      case ViolationKind::DictParametrize:
      // These two kinds carry no payload, so their detail is discarded.
      case ViolationKind::SingleCaseParametrize: break;
      default: v.detail = std::move(r.detail); break;
    }
    out.push_back(StrictViolation{std::move(v)});
  }
  return out;
}

std::vector<StrictViolation> check_config(const std::vector<std::string>& undescribed) {
  std::vector<StrictViolation> out;
  out.reserve(undescribed.size());
  for (const auto& name : undescribed) out.push_back(StrictViolation{SuiteViolation{name}});
  return out;
}

std::vector<SuiteViolation> suite_level(const std::vector<StrictViolation>& violations) {
  std::vector<SuiteViolation> out;
  for (const auto& v : violations)
    if (auto s = v.suite()) out.push_back(*s);
  return out;
}

std::string format_violation_line(const StrictViolation& violation) {
  if (auto s = violation.suite()) return fmt::format("markers[\"{}\"]   no description", s->marker);
  // Not null here: the variant has only two alternatives, and the suite case has already returned.
  const PerTestViolation& v = *violation.per_test();
  std::string out = padded(v.node_id.view()) + "  ";
  std::string_view name = report_name(v.kind);
  switch (v.kind) {
    case ViolationKind::BareAssert:
      out += name;
      // With no lines, nothing is appended, so the line shows just the name.
      if (!v.lines.empty()) out += "        " + line_list(v.lines);
      break;
    case ViolationKind::DictParametrize:
    case ViolationKind::SingleCaseParametrize:
    // For Other, report_name is empty, so the line ends after the padded id and two spaces.
    case ViolationKind::Other: out += name; break;
    default: out += fmt::format("{}   {}", name, v.detail); break;
  }
  return out;
}

std::string per_test_error(const PerTestViolation& v) {
  switch (v.kind) {
    case ViolationKind::BareAssert:
      return v.lines.empty() ? std::string("strict: bare assert (no line info)")
                             : "strict: bare assert on " + line_list(v.lines);
    case ViolationKind::BroadFixtureType: return fmt::format("strict: broad fixture type \u2014 {}", v.detail);
    case ViolationKind::DictParametrize: return "strict: use a frozen dataclass instead of dict for parametrize cases";
    case ViolationKind::InvalidModuleMark: return fmt::format("strict: invalid module-level mark {}", v.detail);
    case ViolationKind::MissingMarkReason: return fmt::format("strict: @mark.{} requires reason=", v.detail);
    case ViolationKind::MissingReturnAnnotation:
      return fmt::format("strict: fixture '{}' is missing a return type annotation", v.detail);
    case ViolationKind::RegistrarInTestModule:
      return fmt::format("strict: registrar in test module \u2014 {}", v.detail);
    case ViolationKind::SingleCaseParametrize:
      return "strict: @parametrize with a single case \u2014 use a plain test instead";
    case ViolationKind::UnusedFixture: return fmt::format("strict: fixture '{}' is defined but never used", v.detail);
    case ViolationKind::Other: break;
  }
  // Reached only for Other, since every other case returns.
  return "strict: violation";
}

}  // namespace quorvel::strict
