#pragma once
// Static pre-scan of test modules and fixture modules: what can be learned of a file without
// importing it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "prescan/item.h"
#include "prescan/reading.h"
#include "prescan/stdlib_names.h"
#include "python_ast/module.h"

namespace quorvel::prescan {

struct PrescanPayload {
  std::string_view source;                         // kept only when asked; owned by `tree`
  python_ast::Span<python_ast::Stmt*> statements;  // kept only when asked; owned by `tree`
  std::shared_ptr<const python_ast::ParsedTree> tree;
  std::vector<PrescanItem> items;
  bool is_dynamic = false;
  /// The module may hold tests that the reading does not list at all (see Dynamism::Hidden):
  /// only its import tells them.
  bool hides_tests = false;
  /// A top-level def carries quorvel's `fixture`: its import registers the fixture.
  bool defines_fixtures = false;
  /// The parametrisations of its tests (on the test, its class and `qor_mark`) are written in
  /// the file as literal data: its cases cannot change while its text does not.
  bool cases_in_text = false;
  /// The reading proves every test of the file, as a selection reads it (prescan::proves_tests).
  bool tests_proven = false;
  /// The file's size in bytes and the hash of its bytes (cache::content_hash): the module
  /// cache tells an edited file by them, whatever its modification time says.
  std::uint64_t size = 0;
  std::uint64_t content_hash = 0;
};

struct Parsed {
  PrescanPayload payload;
};
struct NoTests {};
struct Unparseable {};

using PrescanResult = std::variant<Parsed, NoTests, Unparseable>;

/// Pre-scans one test file; with `keep_ast` the payload keeps the source and the tree. `trust`
/// is the run's (prescan/reading.h).
PrescanResult prescan_with_ast(const std::string& path, bool keep_ast, Trust trust);

/// The same for a module parsed already (used by the file-based entry point).
PrescanResult prescan_module(python_ast::ParsedModule module, bool keep_ast, Trust trust);

// ---- fixture modules ----

struct PrescanDeclaration {
  std::string name;
  std::string lifetime;
  uint32_t line = 0;
  bool is_async = false;
};

struct PrescanFixturePayload {
  std::vector<PrescanDeclaration> declarations;
};

struct Declared {
  PrescanFixturePayload payload;
};
struct NoDeclarations {
  bool has_decorated_defs = false;
};

using PrescanFixtureResult = std::variant<Declared, NoDeclarations, Unparseable>;

/// The fixtures a fixture module declares with a literal lifetime.
PrescanFixtureResult prescan_fixture_module(const std::string& path, Trust trust);

// ---- the rules, exposed for their tests ----

/// How much of a module's tests a static reading of it can see.
enum class Dynamism : std::uint8_t {
  /// All of them: every test is a `def` of the module's top level or of a top-level test class.
  None,
  /// Its test classes with base classes have test methods of their own: the reading lists
  /// those, not the ones the classes inherit (which may change while the file does not).
  Inherits,
  /// It may hold tests the reading does not see at all: made at run time (`exec`, `globals()`,
  /// an assignment to a `test_` name, a star import of a project module, ...), defined inside a
  /// top-level block (`if`, `try`, `with`, a loop), or all inherited by a test class.
  Hidden,
};

/// The dynamism of a module from its top-level statements and those nested in its top-level
/// blocks (not in functions or classes); `names` is STDLIB_NAMES (null while not filled).
Dynamism module_dynamism(python_ast::Span<python_ast::Stmt*> statements, const StdlibNames* names);
/// Whether a file that shows no test cannot make one either: every top-level statement is an
/// import, a docstring, literal data bound to a name that is not a test's, a function or class
/// that is not a test and carries no decorator but marks, or an `if __name__ == "__main__":`
/// block. Anything else may make tests that only the import tells.
bool cannot_make_a_test(python_ast::Span<python_ast::Stmt*> statements, const StdlibNames* names);
/// Whether every parametrisation of the module's tests, of their classes and of `qor_mark` is
/// literal data written in the file (directly, or through a name the file binds once to literal
/// data and uses nowhere else), and no test or test class has a decorator other than a mark
/// (or, on a method, `staticmethod` and `classmethod`).
bool cases_in_text(python_ast::Span<python_ast::Stmt*> statements);
/// True when a statement may make tests or names at run time, or a test class may inherit tests
/// (module_dynamism is not None).
bool is_dynamic_module(python_ast::Span<python_ast::Stmt*> statements, const StdlibNames* names);
/// Cost estimate in milliseconds of a test body.
double compute_body_weight(python_ast::Span<python_ast::Stmt*> body, bool is_async, size_t fixture_params,
                           double module_weight);
std::vector<std::string> extract_fixture_param_names(const python_ast::Arguments& params);

/// The ten top-level modules whose import makes every test of a module heavier.
inline constexpr std::string_view kHeavyImports[] = {"httpx",    "boto3",    "django",   "aiohttp",    "pymongo",
                                                     "requests", "psycopg2", "selenium", "sqlalchemy", "playwright"};
inline constexpr double kHeavyImportWeight = 20.0;

}  // namespace quorvel::prescan
