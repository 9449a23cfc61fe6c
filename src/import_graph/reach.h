#pragma once
// Following imports through the project's own modules: from a test file, and from the conftest
// files and fixture modules loaded with it, to every project module they import, however far
// away, read from the source without running any of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "import_graph/import_graph.h"
#include "python_ast/module.h"

namespace quorvel::import_graph {

/// Whether the interpreter finds a top-level module name outside the project's roots.
using FoundOutside = std::function<bool(std::string_view)>;

/// The names found outside the project: those the directories of the module search path hold (a
/// package or namespace directory, a source, compiled or extension module), and those `elsewhere`
/// finds, asked only of the others. Each directory is listed once, when a name is first asked for.
FoundOutside found_outside(std::vector<std::filesystem::path> search_path, FoundOutside elsewhere);

/// What the interpreter finds as a run starts, before any conftest ran.
struct Interpreter {
  /// The directories of its module search path.
  std::vector<std::filesystem::path> search_path;
  /// Its own library directories (the standard library's, its installed packages'): a directory of
  /// the search path at or below one holds none of the project's modules, wherever it lies (an
  /// environment kept inside the repository).
  std::vector<std::filesystem::path> library;
  /// Whether it finds a top-level name besides what those directories hold (its standard library,
  /// the modules loaded already, what an import hook or an archive on the path provides). Unset:
  /// nothing is known of the interpreter.
  FoundOutside known;
  /// Where the import system puts a top-level name (asked only of names no directory of the
  /// search path holds): the directories of a package, or the file of a module, wherever its
  /// finder maps it (an editable install's import hook maps a package of the repository to the
  /// directory it lies in); empty when nothing finds it. Unset: nowhere known.
  std::function<std::vector<std::filesystem::path>(std::string_view)> located = {};
};

/// Where the project's modules are, and what every test file loads besides its own imports.
struct Project {
  /// The directories a run can import a project module from.
  std::vector<std::filesystem::path> roots;
  /// The repository's top level: relative imports and the files loaded with a test file are
  /// looked for no higher.
  std::filesystem::path toplevel;
  /// Modules loaded for every test file, by name (the configured plugins).
  std::vector<std::string> loaded_by_all;
  /// Asked of every top-level name an import gives that no root holds: a name found nowhere (a
  /// module on a directory that a conftest adds to `sys.path` as it runs, say) may be a project
  /// module that nothing here can follow, and reaches every change. One imported where its
  /// absence is expected (`ModuleImports::may_be_absent`) reaches only a changed file whose path
  /// ends in its name. Unset: every such name is an installed module.
  FoundOutside found_outside;
  /// Asked of a top-level name no root holds: the directory inside the top level that a finder of
  /// the interpreter imports it from (an editable install's import hook), whose modules are then
  /// followed as any root's; an empty path when the finder puts it inside the top level under
  /// another name, which nothing here can follow (it reaches every change, as a name found
  /// nowhere); nothing when it is not imported from inside the top level. Unset: never.
  std::function<std::optional<std::filesystem::path>(std::string_view)> hooked = {};
};

/// What changed since the base.
struct Changes {
  /// Every module name a changed source has, with its prefixes.
  ModuleNames names;
  /// The changed sources by absolute path, each with the name a report shows it under; these
  /// are met through relative imports, which name no module.
  std::unordered_map<std::string, std::string> files;
};

/// What the text of one module says it imports.
struct ModuleImports {
  /// Absolute imports: `import a.b` and `from a.b import x` give "a.b".
  std::vector<std::string> names;
  /// `from a.b import x`: "a.b.x", which is a module when x is a submodule.
  std::vector<std::string> members;
  struct Relative {
    std::uint32_t level = 1;
    /// Dotted, possibly empty (`from . import x`).
    std::string module;
    std::vector<std::string> members;
  };
  std::vector<Relative> relative;
  /// The line of the first import whose module the text does not name (an `import_module` of a
  /// variable, a file loaded by its path): no change can be proven out of its reach.
  std::optional<std::uint32_t> unresolved_line;
  /// Those of `names` imported only where their absence is expected: in the body of an `if
  /// TYPE_CHECKING:`, which never runs (a stub-only module, `_typeshed`), or of a `try` whose
  /// handler takes an `ImportError` (an optional dependency that need not be installed). Such a
  /// module need not be found as the run starts.
  std::vector<std::string> may_be_absent;
  /// False when the file could not be read or parsed.
  bool read = true;
};

/// The imports of one module file, at any depth, calls of the import functions included.
ModuleImports read_imports(const std::filesystem::path& file);

/// The same, of a module parsed already: `source` and `statements` as the parser gave them.
ModuleImports imports_of(std::string_view source, python_ast::Span<python_ast::Stmt*> statements);

/// What importing one test file may run besides the file itself.
struct ImportClosure {
  /// The project modules reached, each once, in path order.
  std::vector<std::filesystem::path> modules;
  /// False when a reached module holds an import its text does not name, or cannot be read: then
  /// no list of what the import runs is whole.
  bool complete = true;
};

/// One closure per test file, in the order given: the `__init__.py` files of the packages that
/// hold it and every project module they or the file import, transitively. Conftest files and
/// plugins are not followed: they are loaded on every run whatever it imports. `known`, when
/// not empty, holds one entry per test file: the imports of its text read already (by the
/// pre-scan, which parsed it), or null to read the file here.
std::vector<ImportClosure> import_closures(const std::vector<std::filesystem::path>& test_files, const Project& project,
                                           const std::vector<const ModuleImports*>& known = {});

/// One analysis per test file, in the order given: the changed modules that the file, the
/// conftest files and fixture modules above it, and the plugins reach through imports of
/// project modules, transitively. A reached module whose imports cannot all be named (or that
/// cannot be read) reaches every change. Each module is read once, the files of one depth in
/// parallel.
std::vector<ImportAnalysis> follow_imports(const std::vector<std::filesystem::path>& test_files, const Project& project,
                                           const Changes& changes);

}  // namespace quorvel::import_graph
