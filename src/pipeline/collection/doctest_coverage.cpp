/*
 * Under strict mode, checks that the project's non-test Python modules carry runnable doctest
 * examples and reports the gaps as diagnostics. collect_coverage_diagnostics filters the given
 * files down to candidates, parses each one, and builds coverage subjects from the parse trees
 * plus any methods that scope entries name. It then keeps the subjects that are in scope and not
 * skipped, and hands each to Check::judge. Check holds one shared ModuleRoot, so alias resolution
 * walks the tree at most once, and every finding gets the severity the strict mode picks.
 * split_coverage_diagnostics afterwards turns error-severity findings from these sources into
 * collection errors.
 */
#include "pipeline/collection/doctest_coverage.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "collector/collector.h"
#include "collector/walk.h"
#include "doctest/alias.h"
#include "doctest/coverage.h"
#include "doctest/scanner.h"
#include "doctest/subjects.h"
#include "pipeline/collection/collect.h"
#include "python_ast/module.h"

namespace quorvel::pipeline::collection {
namespace {

namespace fs = std::filesystem;
namespace ast = python_ast;
using config::pyproject::ScopeEntry;
using doctest::subjects::Subject;
using doctest::subjects::SubjectSource;
using reporter::DiagnosticEntry;
using reporter::DiagnosticSeverity;

// These five source tags are the only ones split_coverage_diagnostics treats as coverage findings,
// so a new tag must be added there too.
constexpr std::string_view kCoverage = "doctest.coverage";
constexpr std::string_view kAnalysis = "doctest.coverage.analysis";
constexpr std::string_view kParseError = "doctest.coverage.parse-error";
constexpr std::string_view kStaleScope = "doctest.coverage.stale-scope";
constexpr std::string_view kStaleSkip = "doctest.coverage.stale-skip";

// A parsed candidate, keyed in `modules` by its dotted name; `path` is absolute and `index` maps a
// definition to the line number a finding reports.
struct Module {
  ast::ParsedModule parsed;
  fs::path path;
  ast::LineIndex index;
};

/// The file an entry names (its directory for a directory entry).
const fs::path& entry_path(const ScopeEntry& entry) {
  return std::visit(
      [](const auto& e) -> const fs::path& {
        // Alternatives with a `path` member, such as Dir, give that; the rest give their `file`,
        // as Nested does.
        if constexpr (requires { e.path; }) return e.path;
        else return e.file;
      },
      entry.v);
}

// Symbol and Nested entries name a definition inside a file; for any other entry, stale() stops
// once its path is found inside the test tree.
bool is_symbol(const ScopeEntry& entry) {
  return std::holds_alternative<ScopeEntry::Symbol>(entry.v) || std::holds_alternative<ScopeEntry::Nested>(entry.v);
}

// Compares with same_path rather than ==, so two spellings of one file count as equal.
bool contains_path(const std::vector<fs::path>& paths, const fs::path& p) {
  for (const auto& q : paths)
    if (doctest::coverage::same_path(q, p)) return true;
  return false;
}

// True when any dotted component starts with '_': for "pkg._impl.mod" the check at start 4 finds
// "_". An empty string gives an empty substring and returns false.
bool is_private_module(std::string_view dotted) {
  std::size_t start = 0;
  while (start <= dotted.size()) {
    auto dot = dotted.find('.', start);
    if (dotted.substr(start, 1) == "_") return true;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

// The detail of an analysis finding: the file the module resolves to, or none when it cannot be
// found.
std::optional<std::string> resolved_detail(const doctest::alias::ModuleRoot& root, std::string_view dotted) {
  if (auto file = root.resolve(dotted)) return file->string();
  return std::nullopt;
}

struct Check {
  const config::Config& config;
  DiagnosticSeverity severity;
  /// Shared by every lookup of one check, so the tree is walked at most once.
  doctest::alias::ModuleRoot root;

  // Every finding of one check carries the same severity, which is fixed when the check is built.
  DiagnosticEntry diagnostic(std::string_view source, std::string message, std::optional<std::string> detail,
                             std::optional<std::uint32_t> line) const {
    return DiagnosticEntry{severity, types::SharedText(source), std::move(message), std::move(detail), line};
  }

  /// The verdict on a found docstring, or on its absence.
  std::optional<DiagnosticEntry> judge_docstring(const Subject& subject, const std::optional<std::string>& docstring,
                                                 const fs::path& file, std::uint32_t line) const {
    std::optional<std::string> message;
    if (docstring) {
      auto [header, examples] = doctest::scanner::parse_docstring_examples_v2(*docstring);
      if (header && !examples.empty()) return std::nullopt;
      if (header)
        message = fmt::format("`{}` has `Examples:` header but no `>>>` block \u2014 add at least one runnable example",
                              subject.qualname);
    }
    if (!message)
      message = fmt::format("`{}` missing `Examples:` header \u2014 add an `Examples:` section with a `>>>` block",
                            subject.qualname);
    return diagnostic(kCoverage, std::move(*message), file.string(), line == 0 ? 1 : line);
  }

  std::optional<DiagnosticEntry> alias_failure(const Subject& subject, const doctest::alias::AliasError& error,
                                               std::string_view module) const {
    using E = doctest::alias::AliasError;
    std::string message;
    if (auto* cycle = std::get_if<E::Cycle>(&error.v)) {
      message = fmt::format("`{}` alias cycle detected: {} \u2014 cannot resolve source docstring", subject.qualname,
                            fmt::join(cycle->chain, " \u2192 "));
    } else if (auto* parse = std::get_if<E::ParseFailed>(&error.v)) {
      message = fmt::format("`{}` alias source file failed to parse: {} \u2014 cannot check coverage", subject.qualname,
                            parse->path.string());
    } else if (auto* name = std::get_if<E::NameNotFound>(&error.v)) {
      message = fmt::format("`{}` alias target `{}.{}` not defined in that module", subject.qualname, name->module,
                            name->name);
    } else if (auto* missing = std::get_if<E::ModuleNotFound>(&error.v)) {
      message = fmt::format("`{}` alias target module `{}` file not found", subject.qualname, missing->module);
    } else {
      return std::nullopt;  // bound to a call result or a value: no verdict
    }
    return diagnostic(kAnalysis, std::move(message), resolved_detail(root, module), 1);
  }

  std::optional<DiagnosticEntry> judge(const std::string& module, const Subject& subject,
                                       const std::map<std::string, Module>& modules) const {
    // Value sources are reported as unknown shapes, Call sources are never judged, Local sources
    // are looked up in the parsed modules, and all others are resolved as aliases.
    const auto& source = subject.source.v;
    if (std::holds_alternative<SubjectSource::Value>(source))
      return diagnostic(kAnalysis,
                        fmt::format("`{}` unknown export shape \u2014 cannot check coverage", subject.qualname),
                        resolved_detail(root, module), 1);
    if (std::holds_alternative<SubjectSource::Call>(source)) return std::nullopt;
    if (std::holds_alternative<SubjectSource::Local>(source)) {
      auto it = modules.find(module);
      if (it == modules.end()) return std::nullopt;
      const Module& m = it->second;
      std::optional<std::pair<doctest::coverage::DefKind, const ast::Stmt*>> found;
      if (!subject.class_name) {
        // A top-level definition is found by the last dotted part of its qualname: "pkg.mod.f"
        // yields "f". A qualname with no dot gives npos + 1 = 0, so the whole name is used.
        auto dot = subject.qualname.rfind('.');
        found = doctest::coverage::find_def_by_name(m.parsed.statements, subject.qualname.substr(dot + 1));
      } else {
        found = find_method(m.parsed.statements, *subject.class_name, subject.name);
      }
      std::optional<std::string> docstring;
      std::uint32_t line = 0;
      // If no definition is found, the docstring stays empty and the line stays 0, which
      // judge_docstring reports as a missing header.
      if (found)
        std::tie(docstring, line) = doctest::coverage::docstring_and_lineno_from(found->first, *found->second, m.index);
      return judge_docstring(subject, docstring, m.path, line);
    }
    auto target = doctest::alias::resolve_alias(root, subject.source, module);
    if (!target) return alias_failure(subject, target.error(), module);
    return judge_docstring(subject, target->docstring, target->file, target->line);
  }

  // Succeeds only when `class_name` is a class and `name` in its body is not itself a class.
  // Callers treat nullopt as "no such method".
  static std::optional<std::pair<doctest::coverage::DefKind, const ast::Stmt*>> find_method(
      ast::Span<ast::Stmt*> statements, std::string_view class_name, std::string_view name) {
    auto cls = doctest::coverage::find_def_by_name(statements, class_name);
    if (!cls || cls->first != doctest::coverage::DefKind::Class) return std::nullopt;
    auto method = doctest::coverage::find_def_by_name(static_cast<const ast::ClassDef*>(cls->second)->body, name);
    if (!method || method->first == doctest::coverage::DefKind::Class) return std::nullopt;
    return method;
  }

  /// At most one finding for an entry that can never take effect.
  std::optional<DiagnosticEntry> stale(const ScopeEntry& entry, bool used, std::string_view kind,
                                       std::string_view stale_source, const std::vector<fs::path>& parsed,
                                       const std::vector<fs::path>& unparsed) const {
    // Reasons are tried in order: a missing path, a path outside the test tree, then, for symbol
    // entries only, an unparsed file, an unused entry, and a parsed file. An existing symbol entry
    // whose file was never a candidate yields nothing.
    const fs::path& rel = entry_path(entry);
    fs::path joined = config.rootdir / rel;
    std::string_view source = stale_source;
    std::optional<std::string_view> reason;
    std::error_code ec;
    if (!fs::exists(joined, ec)) {
      reason = "names a path that does not exist (remove the entry or fix the path)";
    } else {
      std::vector<fs::path> roots;
      for (const auto& p : config.paths.configured_testpaths) roots.push_back(config.rootdir / p);
      if (roots.empty()) roots.push_back(config.rootdir);
      bool inside = false;
      // Checked both ways, so a directory entry that contains a test root also counts as inside.
      for (const auto& r : roots)
        if (doctest::coverage::path_starts_with(joined, r) || doctest::coverage::path_starts_with(r, joined))
          inside = true;
      if (!inside) {
        reason = "is outside the declared test tree, so it can never match (add it to testpaths, or remove the entry)";
      } else if (!is_symbol(entry)) {
        return std::nullopt;
      } else if (contains_path(unparsed, rel)) {
        reason = "names a file that could not be parsed (fix the file so coverage can judge this entry)";
        // This finding takes the parse-error tag instead of the stale tag it was called with.
        source = kParseError;
      } else if (used) {
        return std::nullopt;
      } else if (contains_path(parsed, rel)) {
        reason = "matched no coverage subjects (remove it, or check the symbol name)";
      }
    }
    if (!reason) return std::nullopt;
    return diagnostic(source, fmt::format("{} entry '{}' {}", kind, config::pyproject::render_entry(entry), *reason),
                      std::nullopt, std::nullopt);
  }
};

}  // namespace

// Dir entries match every path below them; every other entry matches only its exact file. Callers
// pass paths relative to rootdir.
bool file_could_match(const fs::path& path, const std::vector<ScopeEntry>& entries) {
  for (const auto& entry : entries) {
    if (auto* dir = std::get_if<ScopeEntry::Dir>(&entry.v)) {
      if (doctest::coverage::path_starts_with(path, dir->path)) return true;
    } else if (doctest::coverage::same_path(path, entry_path(entry))) {
      return true;
    }
  }
  return false;
}

std::vector<DiagnosticEntry> collect_coverage_diagnostics(const std::vector<fs::path>& files,
                                                          const config::Config& config) {
  // Abort makes every finding an error; the other strict mode makes it a warning.
  if (!config.doctest || !strict_on(config)) return {};
  const auto& doctest_config = *config.doctest;
  // Stays null when no scope is set or the scope is not a list, and then only public names are
  // judged.
  const std::vector<ScopeEntry>* scope_list = nullptr;  // null for scope "public"
  if (doctest_config.scope) scope_list = std::get_if<std::vector<ScopeEntry>>(&doctest_config.scope->v);
  Check check{
      config,
      *config.markers.strict == config::StrictMode::Abort ? DiagnosticSeverity::Error : DiagnosticSeverity::Warning,
      doctest::alias::ModuleRoot(config.rootdir, config.paths.use_gitignore)};
  // A bad python_files pattern only stops test files from being told apart.
  auto test_files = collector::build_glob_set(config.paths.python_files);

  // Skips files outside rootdir, the rootdir itself, any path with a component listed in
  // norecursedirs, conftest.py, files matching the test-file patterns, and files no scope entry
  // could reach. Each kept file is stored relative to rootdir.
  std::vector<fs::path> candidates;
  for (const auto& file : files) {
    if (!doctest::coverage::path_starts_with(file, config.rootdir)) continue;
    fs::path rel = file.lexically_relative(config.rootdir);
    if (rel.empty()) continue;
    bool excluded = false;
    // Every component is compared by exact name, the filename included; norecursedirs entries are
    // not treated as patterns here.
    for (const auto& part : rel)
      for (const auto& name : config.paths.norecursedirs)
        if (part.native() == name) excluded = true;
    std::string name = rel.filename().string();
    if (excluded || name == "conftest.py") continue;
    if (test_files && test_files->matches(collector::utf8_lossy(name))) continue;
    if (scope_list && !file_could_match(rel, *scope_list)) continue;
    candidates.push_back(std::move(rel));
  }

  std::vector<DiagnosticEntry> parse_errors, findings, stale;
  std::vector<fs::path> parsed_files, unparsed_files;
  std::map<std::string, Module> modules;
  std::vector<doctest::coverage::ModuleSubject> subjects;
  for (const auto& rel : candidates) {
    std::string dotted = doctest::subjects::dotted_path_for_file(rel, config.rootdir);
    // A private module is judged only when a scope list reaches its file explicitly.
    if (is_private_module(dotted) && !(scope_list && file_could_match(rel, *scope_list))) continue;
    fs::path absolute = config.rootdir / rel;
    auto parsed = ast::parse_file(absolute.string());
    if (!parsed) {
      // An unparsed file is recorded so that stale() can blame its symbol entries on the parse
      // failure.
      unparsed_files.push_back(rel);
      parse_errors.push_back(check.diagnostic(
          kParseError,
          fmt::format("`{}` could not be parsed (syntax error or I/O error) \u2014 its definitions are invisible to "
                      "doctest coverage",
                      rel.string()),
          rel.string(), 1));
      continue;
    }
    parsed_files.push_back(rel);
    for (auto& subject : doctest::subjects::enumerate_subjects(parsed->statements, dotted, rel))
      subjects.emplace_back(dotted, std::move(subject));
    auto index = ast::build_line_index(parsed->source);
    modules.insert_or_assign(dotted, Module{std::move(*parsed), std::move(absolute), std::move(index)});
  }

  if (scope_list) {
    // Methods are in scope only where an entry names them.
    for (const auto& entry : *scope_list) {
      auto* nested = std::get_if<ScopeEntry::Nested>(&entry.v);
      if (!nested) continue;
      std::string dotted = doctest::subjects::dotted_path_for_file(nested->file, config.rootdir);
      auto it = modules.find(dotted);
      if (it == modules.end() || !Check::find_method(it->second.parsed.statements, nested->class_name, nested->name))
        continue;
      subjects.emplace_back(
          dotted, Subject{fmt::format("{}.{}.{}", dotted, nested->class_name, nested->name), nested->name, nested->file,
                          nested->class_name, SubjectSource{SubjectSource::Local{}}});
    }
  }

  // The qualnames of locally defined subjects are handed to drop_imported_duplicates together with
  // the subject list.
  std::unordered_set<std::string> locals;
  for (const auto& [module, subject] : subjects)
    if (std::holds_alternative<SubjectSource::Local>(subject.source.v)) locals.insert(subject.qualname);
  subjects = doctest::coverage::drop_imported_duplicates(std::move(subjects), locals);

  // Flags set when an entry matches at least one subject; an entry left unflagged may be reported
  // as stale.
  std::vector<bool> scope_used(scope_list ? scope_list->size() : 0, false);
  std::vector<bool> skip_used(doctest_config.skip.size(), false);
  for (const auto& [module, subject] : subjects) {
    if (!scope_list) {
      if (subject.name.starts_with('_')) continue;
    } else {
      bool any = false;
      for (std::size_t i = 0; i < scope_list->size(); ++i)
        if (doctest::coverage::subject_matches((*scope_list)[i], subject)) any = scope_used[i] = true;
      if (!any) continue;
    }
    bool skipped = false;
    // Every matching skip entry is marked too, so none of them is later reported as unused.
    for (std::size_t i = 0; i < doctest_config.skip.size(); ++i)
      if (doctest::coverage::subject_matches(doctest_config.skip[i], subject)) skipped = skip_used[i] = true;
    if (skipped) continue;
    if (auto finding = check.judge(module, subject, modules)) findings.push_back(std::move(*finding));
  }

  if (scope_list)
    for (std::size_t i = 0; i < scope_list->size(); ++i)
      if (auto d = check.stale((*scope_list)[i], scope_used[i], "scope", kStaleScope, parsed_files, unparsed_files))
        stale.push_back(std::move(*d));
  for (std::size_t i = 0; i < doctest_config.skip.size(); ++i)
    if (auto d = check.stale(doctest_config.skip[i], skip_used[i], "skip", kStaleSkip, parsed_files, unparsed_files))
      stale.push_back(std::move(*d));

  // Parse errors come first, then the docstring findings, then the stale entries.
  std::vector<DiagnosticEntry> out = std::move(parse_errors);
  for (auto* part : {&findings, &stale})
    for (auto& d : *part) out.push_back(std::move(d));
  return out;
}

// Only error-severity diagnostics with one of the coverage tags become collection errors;
// everything else is kept as a diagnostic.
std::pair<std::vector<types::CollectError>, std::vector<DiagnosticEntry>> split_coverage_diagnostics(
    std::vector<DiagnosticEntry> diagnostics) {
  std::vector<types::CollectError> errors;
  std::vector<DiagnosticEntry> kept;
  for (auto& d : diagnostics) {
    auto source = d.source.view();
    bool coverage = source == kCoverage || source == kAnalysis || source == kParseError || source == kStaleScope ||
                    source == kStaleSkip;
    if (!coverage || d.severity != DiagnosticSeverity::Error) {
      kept.push_back(std::move(d));
      continue;
    }
    // The location is appended only when both detail and line exist, for example "…
    // (pkg/mod.py:12)". Stale findings have neither, so they keep the bare message.
    std::string text = d.detail && d.line ? fmt::format("{} ({}:{})", d.message, *d.detail, *d.line) : d.message;
    errors.push_back(types::CollectError{types::CollectError::Message{std::move(text)}});
  }
  return {std::move(errors), std::move(kept)};
}

}  // namespace quorvel::pipeline::collection
