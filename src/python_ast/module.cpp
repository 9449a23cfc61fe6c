/*
 * Reads a source file into memory and parses it, keeping the text and the node arena together in
 * one shared ParsedTree, so the views a ParsedModule hands out stay valid while any copy of it
 * lives. parse_file goes through read_whole_file and then parse_source. The other helpers read a
 * parsed module statically: build_line_index is built once per text and offset_to_line searches
 * it, walk_test_defs picks out test functions and methods, and compound_children lists statements
 * nested one level deep.
 */
#include "python_ast/module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "python_ast/parser.h"

namespace quorvel::python_ast {

bool read_whole_file(const std::string& path, std::string& out) {
  // Close-on-exec: worker processes may be started on another thread while this reads. Not
  // blocking at a pipe put where the file belongs; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // The type is checked on the opened descriptor, so it is the type of the file that is then read;
  // directories, FIFOs and devices give false.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Once fdopen succeeds the stream owns fd and only fclose releases it; on failure fd is still
  // open and must be closed here.
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  bool ok = true;
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short count means end of file or an error, which ferror tells apart. A 70000-byte file
    // takes two reads, 65536 then 4464; one of exactly 65536 bytes needs a second read that
    // returns 0.
    if (n < sizeof buf) {
      ok = std::ferror(f) == 0;
      break;
    }
  }
  std::fclose(f);
  return ok;
}

std::optional<ParsedModule> parse_source(std::string text) {
  auto tree = std::make_shared<ParsedTree>();
  // The text is moved into the heap-held tree before parsing, so the views the parser keeps point
  // at storage that does not move again, even when the ParsedModule is copied.
  tree->text = std::move(text);
  auto parsed = parse_module(tree->text);
  if (!parsed) return std::nullopt;
  tree->arena = std::move(parsed->arena);
  ParsedModule m;
  m.source = tree->text;
  m.statements = parsed->body;
  m.tree = std::move(tree);
  return m;
}

std::optional<ParsedModule> parse_file(const std::string& path) {
  try {
    std::string text;
    if (!read_whole_file(path, text)) return std::nullopt;
    return parse_source(std::move(text));
  } catch (const std::exception&) {  // out of memory for a huge file: treated as unreadable
    return std::nullopt;
  }
}

LineIndex build_line_index(std::string_view source) {
  LineIndex index;
  index.reserve(source.size() / 32 + 2);
  index.push_back(0);
  // memchr looks at many bytes a step; a test module's lines are short.
  const char* begin = source.data();
  const char* end = begin + source.size();
  for (const char* p = begin; p != end;) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) break;
    // Each entry is the offset just past a line feed: "a\nbc\n" gives 0, 2, 5, so a trailing line
    // feed adds a start equal to the text's size.
    index.push_back(static_cast<uint32_t>(nl - begin + 1));
    p = nl + 1;
  }
  return index;
}

uint32_t offset_to_line(const LineIndex& index, uint32_t offset) {
  // upper_bound finds the first start beyond the offset; its position counts the starts at or
  // before it, which is the 1-based line. With 0, 2, 5, offset 3 gives 2 and offset 0 gives 1.
  return static_cast<uint32_t>(std::upper_bound(index.begin(), index.end(), offset) - index.begin());
}

void walk_test_defs(Span<Stmt*> statements, const TestDefVisitor& visitor) {
  for (const Stmt* s : statements) {
    // Only top-level definitions and direct methods of top-level Test classes are seen. substr
    // with a count past a short name returns the whole name, so "test" or "Tes" never match.
    if (is_function_def(s)) {
      auto* f = static_cast<const FunctionDef*>(s);
      if (f->name.substr(0, 5) == "test_") visitor(s->kind == NodeKind::AsyncFunctionDef, *f, nullptr);
    } else if (s->kind == NodeKind::ClassDef) {
      auto* c = static_cast<const ClassDef*>(s);
      if (c->name.substr(0, 4) != "Test") continue;
      for (const Stmt* m : c->body) {
        if (!is_function_def(m)) continue;
        auto* f = static_cast<const FunctionDef*>(m);
        if (f->name.substr(0, 5) == "test_") visitor(m->kind == NodeKind::AsyncFunctionDef, *f, c);
      }
    }
  }
}

namespace {

void append(std::vector<const Stmt*>& out, Span<Stmt*> list) { out.insert(out.end(), list.begin(), list.end()); }

}  // namespace

std::vector<const Stmt*> try_children(Span<Stmt*> body, Span<ExceptHandler*> handlers, Span<Stmt*> orelse,
                                      Span<Stmt*> finalbody) {
  std::vector<const Stmt*> out;
  append(out, body);
  for (const ExceptHandler* h : handlers) append(out, h->body);
  append(out, orelse);
  append(out, finalbody);
  return out;
}

// Direct children only; simple statements give an empty list, and for Match only the case bodies
// are listed, not patterns or guards.
std::vector<const Stmt*> compound_children(const Stmt& s) {
  std::vector<const Stmt*> out;
  switch (s.kind) {
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef: append(out, static_cast<const FunctionDef&>(s).body); break;
    case NodeKind::ClassDef: append(out, static_cast<const ClassDef&>(s).body); break;
    case NodeKind::For:
    case NodeKind::AsyncFor: {
      auto& f = static_cast<const For&>(s);
      append(out, f.body);
      append(out, f.orelse);
      break;
    }
    case NodeKind::While: {
      auto& w = static_cast<const While&>(s);
      append(out, w.body);
      append(out, w.orelse);
      break;
    }
    case NodeKind::If: {
      auto& i = static_cast<const If&>(s);
      append(out, i.body);
      append(out, i.orelse);
      break;
    }
    case NodeKind::With:
    case NodeKind::AsyncWith: append(out, static_cast<const With&>(s).body); break;
    case NodeKind::Match:
      for (const MatchCase& c : static_cast<const Match&>(s).cases) append(out, c.body);
      break;
    case NodeKind::Try:
    case NodeKind::TryStar: {
      auto& t = static_cast<const Try&>(s);
      return try_children(t.body, t.handlers, t.orelse, t.finalbody);
    }
    default: break;
  }
  return out;
}

bool is_quorvel_namespace(std::string_view name) { return name == "quorvel" || name == "qor"; }

}  // namespace quorvel::python_ast
