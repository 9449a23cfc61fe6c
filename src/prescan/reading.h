#pragma once
// The one decider of what the static reading of a test file proves. Every fact it gives (a
// test's marks, whether it is async, its cases, whether the file holds a test at all) is proven
// or unknown; only a proven fact may narrow a selection, skip a file unimported or serve a
// module entry. Unknown sends the file to the importer, whose items then decide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prescan/item.h"
#include "python_ast/ast.h"

namespace quorvel::prescan {

/// The names the collector takes tests from: functions and methods `test_*`, classes `Test*`.
inline bool is_test_function_name(std::string_view name) { return name.starts_with("test_"); }
inline bool is_test_class_name(std::string_view name) { return name.starts_with("Test"); }
inline bool is_test_name(std::string_view name) { return is_test_function_name(name) || is_test_class_name(name); }

/// Whether a reading may prove anything at all. The run decides it and hands it to every reading
/// it makes, as the file's own bindings are handed to every rule: what a reading proves depends on
/// what the run knew where it made it, not on when some other part of the process changed its mind.
enum class Trust : std::uint8_t {
  /// The reading proves what the file's text allows.
  Proving,
  /// Nothing is proven: under the test suite's exact-roads switch, and once quorvel's public
  /// names were replaced (by a conftest, a plugin or a test file's import) or a run set the
  /// reading aside (the marks and parametrisations a file's text names are then not what it gets).
  SetAside,
};
/// What a run starts with: set aside under the exact-roads switch.
Trust initial_trust();

/// How often each name is bound by a module's top level (nested blocks included, not function
/// or class bodies), plus a binding for each `global` declaration of it anywhere in the file.
class TopBindings {
 public:
  explicit TopBindings(python_ast::Span<python_ast::Stmt*> statements);
  int count(std::string_view name) const;
  /// A star import or a `match` statement binds names the reading does not follow.
  bool unknown_names() const { return unknown_; }
  /// The builtin of that name is what the file reaches: the file never binds it.
  bool builtin(std::string_view name) const { return !unknown_ && count(name) == 0; }

 private:
  void bind(std::string_view name) { ++counts_[name]; }
  void bind_target(const python_ast::Expr* target);
  void count_statement(const python_ast::Stmt* s);

  std::unordered_map<std::string_view, int> counts_;
  bool unknown_ = false;
};

/// `if __name__ == "__main__":`, while the file never binds `__name__` itself: its body does not
/// run on import.
bool is_main_guard(const TopBindings& bindings, const python_ast::Expr* test);

/// Whether the load of a conftest or plugin module may replace something in quorvel's names: its
/// text writes into them (see QuorvelNames::tampered), cannot be read, or runs a shape off the
/// closed list. Only where this is false may `query` leave the module unloaded; otherwise the
/// Python half is asked once it is loaded, as a run asks it.
bool may_replace_quorvel_names(const std::string& path);

/// Whether the project module at `path` (a helper a test file imports) may write into quorvel's
/// names when loaded: its text writes into them (QuorvelNames::tampered) or names quorvel's module
/// in a string (`sys.modules["quorvel"]`, `importlib.import_module("quorvel")`). A text that never
/// spells quorvel is taken as leaving them alone, as is an absent file; one the reading cannot
/// parse is not. Only the text is read: a module reaching quorvel by a name it builds at run time
/// is found by the first run that imports it (pipeline.h, take_recorded_replacers).
bool text_writes_into_quorvel_names(const std::string& path);

/// Whether the module at `path` may set or unset environment variables when loaded: its text
/// writes into `environ` or `environb` (`os.environ["X"] = ...`, `del`, `update`, `setdefault`,
/// `pop`, `clear`) or calls `putenv` or `unsetenv`. A later import reads what it leaves, which no
/// record of the variables as the run starts shows. An absent file writes nothing; one the
/// reading cannot parse may.
bool text_writes_into_environment(const std::string& path);

/// What a decorator (or a value of `qor_mark`, or a class of a test) is, as the file proves it.
struct MarkReading {
  enum class Kind : std::uint8_t {
    /// One of quorvel's marks; `name` says which.
    Mark,
    /// quorvel's parametrisation (`qor.mark.parametrize(...)`, `qor.parametrize(...)`).
    Parametrize,
    /// The builtin `staticmethod` or `classmethod`, which changes neither marks nor cases.
    MethodHolder,
    /// Anything else: what it does to a test only the import tells.
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::string_view name;

  bool is_mark_or_parametrize() const { return kind == Kind::Mark || kind == Kind::Parametrize; }
};

/// The mark recogniser. A name counts as quorvel's only where the file binds it from quorvel
/// itself (`import quorvel as qor`, `from quorvel import mark`, `slow = qor.mark.slow`,
/// `mark = qor.mark`) once and never rebinds it; a project module imported as `qor` is not
/// quorvel.
class QuorvelNames {
 public:
  explicit QuorvelNames(python_ast::Span<python_ast::Stmt*> statements);

  /// The decorator or value read, called or not.
  MarkReading read(const python_ast::Expr* e) const;
  /// Whether `e` is a name the file binds to quorvel's module, its `mark`, a mark or its
  /// parametrisation, or an attribute read of one: reading it runs only quorvel's code.
  bool rooted_in_quorvel(const python_ast::Expr* e) const;
  /// Whether `e` is quorvel's `fixture` (`qor.fixture`, or `fixture` imported from quorvel).
  bool is_fixture(const python_ast::Expr* e) const;
  /// The file writes into quorvel's names (`qor.mark.slow = ...`, `del mark.x`) or hands them
  /// to other code (`setattr(qor.mark, ...)`): no mark of it is proven.
  bool tampered() const { return tampered_; }
  const TopBindings& bindings() const { return bindings_; }

 private:
  enum class Role : std::uint8_t { Module, MarkNamespace, Mark, Parametrize, Fixture };
  struct Bound {
    Role role;
    std::string_view mark;  // Role::Mark
  };

  const Bound* role_of(const python_ast::Expr* e) const;
  /// The role a value gives the name it is bound to, or none.
  std::optional<Bound> role_of_value(const python_ast::Expr* value) const;
  void find_tampering(python_ast::Span<python_ast::Stmt*> statements);

  TopBindings bindings_;
  std::unordered_map<std::string_view, Bound> roles_;
  bool tampered_ = false;
};

/// The first statement or expression the module runs on import whose shape is not on the closed
/// list (reading.cpp, "The closed world"): what it does only the import tells, and it may reach
/// every fact of the file (through `sys.modules`, a frame, a metaclass), so while there is one the
/// reading proves nothing of the file.
struct OpenShape {
  std::uint32_t offset = 0;
  std::string_view what;
};
std::optional<OpenShape> open_shape(python_ast::Span<python_ast::Stmt*> statements, const QuorvelNames& names);

/// Whether a method's decorators read a name that its class body binds: a class body looks its
/// names up in itself before the module, so what the module binds to `qor` or `slow` says nothing
/// about a method's decorators there. Kept for the last class asked, as its methods come in a row.
class ClassScope {
 public:
  bool shadows_decorators(const python_ast::ClassDef& c, const python_ast::FunctionDef& f);

 private:
  const python_ast::ClassDef* cls_ = nullptr;
  std::optional<TopBindings> bound_;
};

/// Whether the reading of a file proves its tests as a selection reads them: it sees every test
/// (`all_seen`: none made at import, hidden in a block or inherited), and proves each one's marks,
/// whether it is async, and that its node id is its name alone (no case, whose id only the import
/// makes). Only then may a stored list of the file's tests stand in for its import where a
/// selection leaves the file out: an import elsewhere may have made other cases.
bool proves_tests(const std::vector<PrescanItem>& items, bool all_seen);

/// Whether the decorator or value is a call of quorvel's parametrisation.
bool is_parametrize_call(const QuorvelNames& names, const python_ast::Expr* e);

/// Whether the file proves the def a fixture: its outermost decorator (below a `staticmethod` or
/// `classmethod` that holds it) is quorvel's `fixture`, bare or called with keywords only. That returns the function it
/// declares, so the name holds a fixture, which is never a test, whatever its name (`test_user`, `test_db`).
bool declares_fixture(const QuorvelNames& names, const python_ast::FunctionDef& f);

/// Whether the file proves a def outside any class bound to a `staticmethod` or `classmethod`:
/// one of those among its decorators, with only quorvel's marks above it. The module then holds
/// no function under the name, and the collector takes no test from it, whatever its name.
bool held_outside_a_class(const QuorvelNames& names, const python_ast::FunctionDef& f);

/// The one decider for a module: whether its reading may prove anything at all, and the facts
/// of each test the walk over its test definitions finds. The module's names are read once here
/// and handed to every rule that asks.
class ModuleReading {
 public:
  ModuleReading(python_ast::Span<python_ast::Stmt*> statements, std::string_view source, Trust trust);

  const QuorvelNames& names() const { return names_; }
  /// Not under a trust set aside, the file writes nothing into
  /// quorvel's names, Python reads its bytes as the reading does, and every shape its import
  /// runs is on the closed list: only then is any fact of it proven.
  bool trusted() const { return trusted_; }
  const std::optional<OpenShape>& open() const { return open_; }

  /// The facts of one test (`is_async`: it is written `async def`); tests of a class come in a
  /// row, as the walk gives them.
  struct TestFacts {
    Fact<std::vector<std::string>> marks;
    Fact<bool> is_async;
    Fact<bool> id_is_name;
  };
  TestFacts test(const python_ast::FunctionDef& f, const python_ast::ClassDef* cls, bool is_async);

 private:
  QuorvelNames names_;
  std::optional<OpenShape> open_;
  bool trusted_ = false;
  /// The marks `qor_mark` gives every test of the module, and whether it parametrises them.
  Fact<std::vector<std::string>> module_marks_;
  bool module_cases_ = false;
  const python_ast::ClassDef* marked_class_ = nullptr;
  Fact<std::vector<std::string>> class_marks_;
  ClassScope class_scope_;
  python_ast::Span<python_ast::Stmt*> statements_;
};

}  // namespace quorvel::prescan
