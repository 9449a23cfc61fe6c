#include "inspect/source.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "process/interactive.h"
#include "process/process.h"
#include "util/utf8.h"

namespace quorvel::inspect {

using graph::InspectGraph;
using graph::NodeKind;
using graph::NodeRef;

std::optional<SourceLocation> node_source_location(const InspectGraph& g, NodeRef node) {
  if (!InspectGraph::contains(g, node)) return std::nullopt;
  if (node.kind == NodeKind::Fixture) {
    const auto& source = g.fixtures[node.index].source;
    // A source that is empty or starts with '<' gets no location.
    if (source.empty() || source.front() == '<') return std::nullopt;
    return SourceLocation{source, 1};
  }
  if (node.kind == NodeKind::Test) {
    const auto& name = g.tests[node.index].name;
    // A test's file is the part of its name before the first "::": "tests/a_test.py::test_x" gives
    // "tests/a_test.py", and a name without "::" is used whole.
    return SourceLocation{name.substr(0, name.find("::")), 1};
  }
  return std::nullopt;
}

std::string resolve_against_root(std::string_view root, std::string_view path) {
  // Absolute paths and an empty root pass through unchanged. Otherwise exactly one '/' joins the
  // two: root "/p" and "a.py" give "/p/a.py", as do "/p/" and "a.py".
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (root.empty()) return std::string(path);
  std::string out(root);
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

std::vector<term::Line> read_source_lines(const std::string& path, std::string_view display) {
  const term::Style gray{term::Color::DarkGray};
  auto error_line = [&](std::string_view error) {
    return std::vector<term::Line>{term::Line::raw(fmt::format("  Error reading {}: {}", display, error))};
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return error_line(strerror(errno));
  std::string text;
  std::vector<std::string_view> lines;
  {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return error_line(strerror(errno));
    text = std::move(ss).str();
  }
  // The whole file is checked up front, so a single invalid byte shows one error line instead of
  // any source.
  if (!util::is_valid_utf8(text)) return error_line("stream did not contain valid UTF-8");
  bool truncated = false;
  std::size_t start = 0;
  while (start < text.size()) {
    // The limit is checked before a line is taken, so truncation is reported only when text
    // remains after kMaxSourceLines lines; a file of exactly that many lines is shown whole.
    if (lines.size() == kMaxSourceLines) {
      truncated = true;
      break;
    }
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + start, end - start);
    // CRLF endings lose their '\r'. A trailing newline adds no empty last line, because the loop
    // ends once start reaches the end of the text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::size_t width = std::to_string(std::max<std::size_t>(lines.size(), 1)).size();
  std::vector<term::Line> out;
  out.reserve(lines.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i)
    out.push_back(
        term::Line({term::Span{fmt::format(" {:>{}} │ ", i + 1, width), gray}, term::Span{std::string(lines[i]), {}}}));
  if (truncated) out.push_back(term::Line::raw(fmt::format("  … truncated after {} lines", lines.size()), gray));
  return out;
}

namespace {

struct Editor {
  std::string command;
  /// The variable it came from; empty for the fallback "vi".
  std::string variable;
};

Editor choose_editor() {
  // VISUAL is preferred to EDITOR. A value that is not valid UTF-8 is skipped, but an empty value
  // is still chosen.
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value && util::is_valid_utf8(value)) return Editor{value, name};
  }
  return Editor{"vi", {}};
}

std::string describe_end(const process::ExitStatus& status) {
  if (auto code = status.code()) return fmt::format("editor exited with status {}", *code);
  if (auto sig = status.signal()) return fmt::format("editor ended by signal {} ({})", *sig, strsignal(*sig));
  // Neither an exit code nor a signal: the raw wait status is the only detail left to report.
  return fmt::format("editor ended with wait status {}", status.raw);
}

}  // namespace

std::string editor_program() { return choose_editor().command; }

std::optional<std::string> open_in_editor(const std::string& path, std::uint32_t line) {
  Editor editor = choose_editor();
  // An empty VISUAL still counts as the choice; it names no program to start.
  if (editor.command.empty()) return fmt::format("could not start editor '': {} is empty", editor.variable);
  process::Command cmd;
  cmd.program = editor.command;
  // "+line" comes before the path, the form vi and similar editors read as the line to start on.
  cmd.args = {fmt::format("+{}", line), path};
  cmd.interactive = true;
  process::IgnoreInteractiveSignals ignore;
  auto child = process::spawn(cmd);
  if (!child) return fmt::format("could not start editor '{}': {}", editor.command, child.error().message);
  auto status = child->wait();
  if (!status) return fmt::format("could not wait for editor '{}': {}", editor.command, status.error().message);
  // A failing exit or a signal is reported together with the command, e.g. "editor exited with
  // status 1 ('vim')".
  if (!status->success()) return fmt::format("{} ('{}')", describe_end(*status), editor.command);
  return std::nullopt;
}

}  // namespace quorvel::inspect
