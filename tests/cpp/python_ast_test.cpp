/*
 * Checks the Python parser against the Python interpreter embedded in this test binary, which it
 * calls the host. It also checks the parser's byte offsets, literal decoding, comment tokens, line
 * index, tree memory across threads, file loading and the walkers over parsed statements. For each
 * case list that names a host verdict, `host_verdict` runs the host's `ast.parse` and then
 * `compile` on the same bytes. The test asserts that verdict first, so the case list stays
 * correct, and then asserts that `parse_module` agrees. The helpers in the first anonymous
 * namespace turn parser output into plain values, so each expectation can be one comparison.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "embedded_python.h"
#include "python_ast/lexer.h"
#include "python_ast/module.h"
#include "python_ast/parser.h"

using namespace quorvel::python_ast;

namespace {

// The name is prefixed with "python_ast_" under gtest's temporary directory, and an existing file
// of that name is truncated. The unnamed ofstream is destroyed at the end of the statement, so the
// bytes are flushed and the file closed before the path is returned. Binary mode keeps bytes such
// as a lone 0xE9 exactly as given.
std::string temp_file(const std::string& name, const std::string& bytes) {
  std::string path = ::testing::TempDir() + "python_ast_" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// When parsing fails, a non-fatal failure naming the source is recorded and a default-constructed
// ParsedModule is returned, so the calling test keeps running.
ParsedModule parse_ok(const std::string& src) {
  auto m = parse_source(src);
  EXPECT_TRUE(m.has_value()) << src;
  return m ? std::move(*m) : ParsedModule{};
}

// Each visit becomes one string of the form "[async ]Class.name", or just the name for a top-level
// function, in the order `walk_test_defs` reports them. For example, async method test_c of class
// Test gives "async Test.test_c".
std::vector<std::string> test_defs(const std::string& src) {
  std::vector<std::string> out;
  ParsedModule m = parse_ok(src);
  walk_test_defs(m.statements, [&](bool is_async, const FunctionDef& f, const ClassDef* cls) {
    out.push_back((is_async ? "async " : "") + (cls ? std::string(cls->name) + "." : "") + std::string(f.name));
  });
  return out;
}

}  // namespace

TEST(PythonParser, AcceptsWhatTheHostAccepts) {
  const char* accepted[] = {
      "",
      "match = 1\nmatch(x)\nprint(match, case)\n",
      "match x, y:\n case (1 | 2) as z if z:\n  pass\n case {\"a\": 1, **rest}:\n  pass\n case Point(x=0) | [1, *_]:\n "
      " pass\n",
      "match x:\n case -1.5 + 2j: pass\n case a.b.c(d, e=f): pass\n case _: pass\n",
      "try:\n pass\nexcept* E as e:\n pass\n",
      "async def f():\n async with a as b, c:\n  async for x in y:\n   await z\n return [i async for i in w]\n",
      "def g():\n @a.b(c)[d]\n @(yield)\n @x if y else z\n class A(B, *c, metaclass=M, **k): pass\n",
      "if (n := len(a)) > 10: pass\nx[y := 1]\nf(z := 2)\n",
      "x = f\"{a!r:>{w}} {b=} {c:{d}.{e}} {{}}\" rf'\\d{x}' f'{\"q\"}'\n",
      "x = 'a' \"b\" '''c''' \\\n  \"d\"\n",
      "x = 0xFF + 0o17 + 0b1_0 + 1_000 + 1.5e-3 + .5 + 5. + 1j + 0_0 + 00 + 09.5 + 1if y else 2\n",
      "def f(a, /, b=1, *args: *Ts, c, d=2, **kw) -> int: pass\nlambda a, /, *, b=1: 0\n",
      "def g():\n with (a as b, c as d,): pass\n with (a, b) as c: pass\n with (yield): pass\n",
      "*a, b = c\n[a, *b] = c\n() = x\nx: int = 1\n(y): int\na.b += 1\ndel (a), [b], c[0]\n",
      "from . import (a, b as c,)\nfrom ...pkg.mod import *\nimport a.b as c, d\n",
      "\xef\xbb\xbfx = 1\n",
      "x = 1\r\nif x:\r\n\ty = 2\r\n",
      "x = '\\N{BULLET}'\n",
      "# -*- coding: latin-1 -*-\nx = 1\n",
      "x = 1\n# coding: nope\n",
      "\xc3\xa9t\xc3\xa9 = 1\n\xef\xbd\x98 = 2\n",
      "if x:\n    pass\n  # comment at another indentation\n    pass\n",
  };
  // `parse_module`'s result is only tested for truth here. `match` and `case` used as plain names,
  // encoding comments, a BOM, CRLF line ends and tabs must all pass.
  for (const char* src : accepted) EXPECT_TRUE(parse_module(src)) << src;
}

TEST(PythonParser, RejectsWhatTheHostRejects) {
  const char* rejected[] = {
      "x = (",
      "x = )",
      "x = [)",
      "if x:\npass\n",
      "if x:\n  a\n b\n",
      "if x:\n\ta\n        b\n",
      "  x = 1\n",
      "print 'x'\n",
      "f() = 1\n",
      "(a, b) += 1\n",
      "a := 1\n",
      "(a.b := 1)\n",
      "(*a) = 1\n",
      "del *a\n",
      "f(**k, *a)\n",
      "f(a=1, b)\n",
      "f(x for x in y, 1)\n",
      "class A(x for x in y): pass\n",
      "def f(a=1, b): pass\n",
      "def f(*): pass\n",
      "def f(a, *, /): pass\n",
      "try:\n pass\nexcept* E:\n pass\nexcept F:\n pass\n",
      "try:\n pass\n",
      "match x:\n case 1 + 2: pass\n",
      "match x:\n case {1: _, **_}: pass\n",
      "match x:\n case A(c=d, b): pass\n",
      "x = 09\n",
      "x = 0b12\n",
      "x = 1__0\n",
      "x = 1abc\n",
      "x = '\\x1'\n",
      "x = '\\N{NO SUCH NAME}'\n",
      "x = '\\N{cjk unified ideograph-4e00}'\n",
      "x = f'\\N{NO SUCH NAME}{y}'\n",
      "x = b'\xc3\xa9'\n",
      "x = b'a' 'b'\n",
      "x = '''abc\n",
      "x = 'abc\n",
      "x = f'{}'\n",
      "x = f'{a!x}'\n",
      "x = f'}'\n",
      "x = f'{a:{b:{c}}}'\n",
      "x = f'{a\\n}'\n",
      "x = f'{*a}'\n",
      "x = 1 \\",
      "x = $\n",
      "a <> b\n",
      "\xe2\x82\xac = 1\n",
      "\xe2\xbe\xac = 1\n",
      "a\xe3\x82\x9b = 1\n",
      "x = '\xff'\n",
      "# coding: uft-8\nx = 1\n",
      "\n# coding: uft-8",
      "# coding: uft-8",
      "#!/bin/python\r# coding: nope\r\nx = 1\n",
      "# coding: ascii\nx = '\xc3\xa9'\n",
      "\xef\xbb\xbf# coding: latin-1\nx = 1\n",
      "def f[T](): pass\n",
  };
  // Each source must fail, covering lexing, indentation, grammar, encoding declarations and syntax
  // newer than the host accepts.
  for (const char* src : rejected) EXPECT_FALSE(parse_module(src)) << src;
  // The length argument keeps the embedded NUL byte, which a plain `const char*` would cut off at
  // "x = 1".
  EXPECT_FALSE(parse_module(std::string("x = 1\0\n", 7)));
}

namespace {

// What the host does with `src`: "parsed" when its parser refuses it, "compiled" when it
// compiles, else "refused by the compiler".
std::string host_verdict(const std::string& src) {
  namespace py = pybind11;
  // The interpreter must be set up before any pybind11 object is built below.
  quorvel::testing::ensure_python();
  py::dict scope;
  // Passing bytes rather than str makes the host apply its own decoding, so coding declarations
  // and a BOM are judged as a file's would be.
  scope["src"] = py::bytes(src);
  // `ast.parse` runs first and `compile` only after it succeeds. That way "refused by the
  // compiler" marks only sources the grammar accepts but the compiler rejects, such as duplicate
  // arguments or a misplaced return.
  py::exec(R"(
import ast
try:
    ast.parse(src)
    try:
        compile(src, "m.py", "exec")
        verdict = "compiled"
    except SyntaxError:
        verdict = "refused by the compiler"
except SyntaxError:
    verdict = "parsed"
)",
           scope);
  return scope["verdict"].cast<std::string>();
}

}  // namespace

// A module the host parses and then refuses to compile never imports: its text proves nothing.
TEST(PythonParser, RefusesWhatTheHostCompilerRefuses) {
  // These cases cover duplicate names, `return`, `yield` and `await` outside the scopes that allow
  // them, and misplaced break/continue. They also cover nonlocal/global conflicts, bad starred
  // targets, `__future__` placement, `__debug__` binding and match-pattern binding or key
  // conflicts.
  const char* refused[] = {
      "def f(x, x): pass\n",
      "def f(a, /, *, a): pass\n",
      "def f(a, **a): pass\n",
      "f = lambda a, a: 0\n",
      "return 1\n",
      "if x:\n    return\n",
      "class A:\n    return\n",
      "def f():\n    class A:\n        return\n",
      "yield 1\n",
      "class A:\n    x = yield\n",
      "def f(x=(yield)): pass\n",
      "def f():\n    return [(yield x) for x in y]\n",
      "async def f():\n    return ((yield) for a in b)\n",
      "async def f():\n    yield from x\n",
      "async def f():\n    yield\n    return None\n",
      "async def f():\n    return 1\n    yield\n",
      "await x\n",
      "def f():\n    await x\n",
      "async def f():\n    return lambda: await x\n",
      "async def f():\n    class A:\n        await x\n",
      "def f():\n    async for a in b: pass\n",
      "async with a: pass\n",
      "def f():\n    return [a async for a in b]\n",
      "[await a for a in b]\n",
      "def f():\n    return [x for x in await y]\n",
      "def f():\n    return [[await a for a in x] for x in y]\n",
      "break\n",
      "continue\n",
      "for a in b:\n    def f():\n        break\n",
      "for a in b:\n    pass\nelse:\n    break\n",
      "for a in b:\n    try: pass\n    except* E:\n        continue\n",
      "def f():\n    try: pass\n    except* E:\n        return\n",
      "nonlocal x\n",
      "class A:\n    nonlocal x\n",
      "def f():\n    nonlocal x\n",
      "x = 1\ndef f():\n    nonlocal x\n",
      "def h():\n    x = 1\n    def f():\n        global x\n        def g():\n            nonlocal x\n",
      "def f(x):\n    global x\n",
      "def g():\n    x = 1\n    def f(x):\n        nonlocal x\n",
      "def g():\n    x = 1\n    def f():\n        global x\n        nonlocal x\n",
      "def f():\n    print(x)\n    global x\n",
      "def f():\n    x.y = 1\n    global x\n",
      "x = 1\nglobal x\n",
      "def f():\n    x += 1\n    global x\n",
      "def f():\n    [x := 1 for y in z]\n    global x\n",
      "def f():\n    global x\n    x: int = 1\n",
      "x: int = 1\nglobal x\n",
      "*a = b\n",
      "for *a in b: pass\n",
      "*a, *b = c\n",
      "(*a, *b), c = d\n",
      "*a\n",
      "x = *a\n",
      "def f():\n    return *a\n",
      "f(a=1, a=2)\n",
      "f(x=1, **k, x=2)\n",
      "class A(x=1, x=2): pass\n",
      "x = 1\nfrom __future__ import annotations\n",
      "'doc'\n'more'\nfrom __future__ import annotations\n",
      "from __future__ import annotations\n'not the docstring'\nfrom __future__ import division\n",
      "try:\n    from __future__ import annotations\nexcept ImportError: pass\n",
      "from __future__ import nope\n",
      "from __future__ import braces\n",
      "def f():\n    from os import *\n",
      "class A:\n    from os import *\n",
      "[x for x in (y := [1])]\n",
      "[x := 1 for x in y]\n",
      "class A:\n    [y := 1 for x in z]\n",
      "[i for i in range(5) if (j := 0) for j in range(5)]\n",
      "[i for i in (lambda: (j := range(5)))()]\n",
      "try: pass\nexcept: pass\nexcept ValueError: pass\n",
      "match x:\n    case f'': pass\n",
      "match x:\n    case {f'': _}: pass\n",
      "__debug__ = 1\n",
      "del __debug__\n",
      "def f(__debug__): pass\n",
      "f(__debug__=1)\n",
      "import __debug__.x\n",
      "from os import __debug__\n",
      "[0 for __debug__ in x]\n",
      "match x:\n    case [a, a]: pass\n",
      "match x:\n    case {'a': a, **a}: pass\n",
      "match x:\n    case a: pass\n    case 1: pass\n",
      "match x:\n    case _: pass\n    case 1: pass\n",
      "match x:\n    case a | 1: pass\n",
      "match x:\n    case [a] | [b]: pass\n",
      "match x:\n    case {'a': 1, 'a': 2}: pass\n",
      "match x:\n    case A(b=1, b=2): pass\n",
      "x.__debug__ = 1\n",
      "match x:\n    case A(__debug__=1): pass\n",
      "match x:\n    case {1: a, 1.0: b}: pass\n",
      "match x:\n    case {True: a, 1: b}: pass\n",
      "match x:\n    case {-0: a, 0: b}: pass\n",
      "match x:\n    case {1 + 2j: a, 1 + 2j: b}: pass\n",
      "match x:\n    case {None: a, None: b}: pass\n",
      "match x:\n    case {b'k': a, b'k': b}: pass\n",
      "match x:\n    case [*a, *b]: pass\n",
      "from __future__ import annotations\ndef f(x: (yield)): pass\n",
  };
  // The host verdict is checked before the parser, so a case that the host's grammar already
  // refuses fails here instead of silently testing the wrong stage.
  for (const char* src : refused) {
    EXPECT_EQ(host_verdict(src), "refused by the compiler") << src;
    EXPECT_FALSE(parse_module(src)) << src;
  }
}

// The same forms where the host compiles them: each is refused only where it must be.
TEST(PythonParser, AcceptsWhatTheHostCompiles) {
  // Each form sits next to a refused one in the list above, for example `yield` inside a lambda,
  // `await` in a generator expression outside async code, or nonlocal reaching past a class. The
  // parser must not refuse these.
  const char* compiled[] = {
      "def f(x, *, y, **z): pass\nf = lambda a, b=1, *c, d, **e: 0\n",
      "def f():\n    return [a for a in (yield)]\n",
      "x = lambda: (yield)\n",
      "async def f():\n    yield\n    return\n",
      "async def f():\n    def g():\n        yield\n    return 1\n",
      "async def f():\n    return [await a async for a in b]\n",
      "async def f():\n    return [[await a for a in x] for x in y]\n",
      "def f():\n    return (await x for x in y)\n",
      "def f():\n    return ([await a for a in x] for x in y)\n",
      "(await x for x in y)\n",
      "async def f():\n    class A:\n        x = (await a for a in b)\n",
      "while 1:\n    for a in b:\n        pass\n    else:\n        break\n",
      "while 1:\n    try:\n        break\n    finally:\n        continue\n",
      "try: pass\nexcept* E:\n    for a in b:\n        break\n",
      "def f():\n    def g():\n        nonlocal x\n    x = 1\n",
      "def f():\n    x = 1\n    class A:\n        def g(self):\n            nonlocal x\n",
      "def f():\n    x = 1\n    class A:\n        nonlocal x\n",
      "def f():\n    x: int\n    def g():\n        nonlocal x\n",
      "def f():\n    [x := 1 for y in z]\n    def g():\n        nonlocal x\n",
      "def e():\n    x = 1\n    def f():\n        nonlocal x\n        def g():\n            nonlocal x\n",
      "def f(x):\n    def g():\n        nonlocal x\n",
      "class A:\n    def f(self):\n        nonlocal __class__\n",
      "def f():\n    import os\n    global os\n",
      "def f():\n    def g(): return x\n    global x\n",
      "def f():\n    [x for x in z]\n    global x\n",
      "def f():\n    global x\n    global x\n    (x): int = 1\n",
      "global x\nx: int = 1\n",
      "a, *b = c\n[*a] = b\nfor [*a] in b: pass\n(a, *b), *c = d\n",
      "f(*a, *b, **c)\nx = *a, b\n{*a}\n[*a]\nx[*a]\nx[1, *a]\nclass A(*b, **k): pass\n",
      "def f():\n    return *a, b\n",
      "def f(*args: *Ts): pass\n",
      "'doc'\nfrom __future__ import annotations\nfrom __future__ import division\n",
      "from __future__ import generators, nested_scopes, generator_stop\n",
      "from __future__ import annotations\ndef f(x: undefined[1]) -> int: pass\n",
      "print(__debug__, x.__debug__)\nimport a.__debug__\ndef f():\n    global __debug__\n",
      "match x:\n    case [_, _]: pass\n    case (a as b) if b: pass\n    case {'a': c, 'b': d, **e}: pass\n"
      "    case A(1, b=f, c=g) | B(b=f, c=g): pass\n    case _: pass\n",
      "[y := 1 for x in z]\ndef f():\n    [y := x for x in z]\n",
      "del x.__debug__\n",
      "match x:\n    case {1: a, 2: b, '1': c, b'1': d, None: e, 1j: f, -1: g, 1 - 1j: h, False: i}: pass\n",
  };
  for (const char* src : compiled) {
    EXPECT_EQ(host_verdict(src), "compiled") << src;
    EXPECT_TRUE(parse_module(src)) << src;
  }
}

// Every limit below must end in a refusal rather than a stack overflow. The true cases bound the
// limits from below, so they cannot be set too low either.
TEST(PythonParser, DeepNestingIsRefusedWithoutCrashing) {
  // Pool threads have smaller stacks than the main thread: run where the stack is 1 MiB.
  auto on_small_stack = [](std::function<void()> body) {
    // `std::thread` cannot set a stack size, so a raw pthread with explicit attributes is used
    // instead.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 1 << 20 is 1,048,576 bytes, which is 1 MiB.
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    // The heap copy's ownership passes to the new thread, which runs it and deletes it. The caller
    // joins before returning, so everything `body` captured by reference is still alive.
    auto* task = new std::function<void()>(std::move(body));
    ASSERT_EQ(0, pthread_create(
                     &thread, &attr,
                     [](void* arg) -> void* {
                       auto* f = static_cast<std::function<void()>*>(arg);
                       (*f)();
                       delete f;
                       return nullptr;
                     },
                     task));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  };
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  on_small_stack([&] {
    // 150 nested parentheses must parse and 250 must not, so the bracket-depth limit lies between
    // the two.
    EXPECT_TRUE(parse_module(std::string(150, '(') + "1" + std::string(150, ')')));
    EXPECT_FALSE(parse_module(std::string(250, '(') + "1" + std::string(250, ')')));
    // A chain of 500 unary minuses is accepted, while 100,000 of any prefix operator, lambda,
    // await, power or conditional is refused.
    EXPECT_TRUE(parse_module("x = " + repeat("-", 500) + "1\n"));
    for (const char* piece : {"-", "~", "not ", "lambda: ", "lambda a=", "await ", "2 ** ", "1 if 2 else ", "*"}) {
      EXPECT_FALSE(parse_module("x = " + repeat(piece, 100000) + "1\n")) << piece;
    }
    // Every bracket level carries unary chains: the deepest the limits allow together.
    std::string mixed = "x = ";
    // This builds 190 bracket levels, each holding 4 unary minuses, so 950 nested constructs in
    // all. The bracket limit alone would allow 190 brackets, but the combined depth must still be
    // refused.
    for (int i = 0; i < 190; ++i) mixed += repeat("-", 4) + "[";
    EXPECT_FALSE(parse_module(mixed + "1" + std::string(190, ']') + "\n"));
    // Elif chains nest as If-in-orelse: 2,000 must parse and 100,000 must be refused.
    EXPECT_TRUE(parse_module("if x: pass\n" + repeat("elif x: pass\n", 2000)));
    EXPECT_FALSE(parse_module("if x: pass\n" + repeat("elif x: pass\n", 100000)));
    std::string blocks;
    // This makes 120 nested if-blocks, block i indented by i spaces, and the final pass sits one
    // level deeper still.
    for (int i = 0; i < 120; ++i) blocks += std::string(i, ' ') + "if x:\n";
    EXPECT_FALSE(parse_module(blocks + std::string(120, ' ') + "pass\n"));
    // An f-string field holding 190 nested parentheses must still parse, just as 190 levels are
    // allowed outside a string.
    std::string fstrings = "x = " + repeat("f'{", 1) + repeat("(", 190) + "1" + repeat(")", 190) + "}'\n";
    EXPECT_TRUE(parse_module(fstrings));
  });
}

TEST(PythonParser, DefinitionsStartAtTheirKeyword) {
  // Decorators come before each definition, yet the recorded offset is that of `def`, `async def`
  // or `class`, not of the first '@'.
  std::string src = "@deco\n@other(1)\ndef f(): pass\n@d\nasync def g(): pass\n@d\nclass C: pass\n";
  ParsedModule m = parse_ok(src);
  ASSERT_EQ(3u, m.statements.size);
  EXPECT_EQ(src.find("def f"), m.statements[0]->offset);
  EXPECT_EQ(src.find("async def"), m.statements[1]->offset);
  EXPECT_EQ(src.find("class"), m.statements[2]->offset);
  // Expressions inside f-string fields carry their offsets in the file too.
  std::string fs = "x = f'ab{yy}' rf'{ (zz) !r:{w}}'\n";
  ParsedModule fm = parse_ok(fs);
  // `as` gives null when the node is of another kind, hence the null check before any member is
  // read.
  auto* joined = as<JoinedStr>(static_cast<const Assign*>(fm.statements[0])->value, NodeKind::JoinedStr);
  ASSERT_NE(nullptr, joined);
  // The two f-strings are implicitly concatenated into one JoinedStr. Its values are the literal
  // "ab", then field yy, then field zz.
  ASSERT_EQ(3u, joined->values.size);
  auto* first = static_cast<const FormattedValue*>(joined->values[1]);
  auto* second = static_cast<const FormattedValue*>(joined->values[2]);
  EXPECT_EQ(fs.find("yy"), first->value->offset);
  EXPECT_EQ(fs.find("zz"), second->value->offset);
  auto* spec = static_cast<const JoinedStr*>(second->format_spec);
  // The format spec after "!r:" is itself a JoinedStr, whose first value is the nested field
  // `{w}`. The string's first "w}" is that field.
  EXPECT_EQ(fs.find("w}"), static_cast<const FormattedValue*>(spec->values[0])->value->offset);
  // Dotted module names are normalised part by part and joined without the spaces around dots.
  ParsedModule imports = parse_ok("from sym\xef\xbd\x98py . core import a\nimport os . path\n");
  EXPECT_EQ("symxpy.core", static_cast<const ImportFrom*>(imports.statements[0])->module);
  EXPECT_EQ("os.path", static_cast<const Import*>(imports.statements[1])->names[0].name);
  ParsedModule bom = parse_ok("\xef\xbb\xbfx = 1\ny = 2\n");
  // Offsets count bytes of the original text, BOM included. The 3-byte BOM puts `x` at 3, and the
  // 6 bytes of "x = 1\n" put `y` at 9.
  EXPECT_EQ(3u, bom.statements[0]->offset);
  EXPECT_EQ(9u, bom.statements[1]->offset);
}

TEST(PythonParser, DecodesLiterals) {
  struct Case {
    const char* src;
    ConstantKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"'a\\x41\\101\\u00e9\\n'", ConstantKind::Str, "aAA\xc3\xa9\n"},
      {"'a' \"b\" r'\\d'", ConstantKind::Str, "ab\\d"},
      {"b'\\x00\\777' b'z'", ConstantKind::Bytes, std::string("\0\xffz", 3)},
      {"'\\q\\\nx'", ConstantKind::Str, "\\qx"},
      {"'''a\r\nb'''", ConstantKind::Str, "a\nb"},
      {"'\\N{BULLET}\\N{bullet}\\N{HANGUL SYLLABLE GA}\\N{CJK UNIFIED IDEOGRAPH-4E00}'", ConstantKind::Str,
       "\xe2\x80\xa2\xe2\x80\xa2\xea\xb0\x80\xe4\xb8\x80"},
  };
  for (const Case& c : cases) {
    ParsedModule m = parse_ok(std::string("x = ") + c.src + "\n");
    auto* value = as<Constant>(static_cast<const Assign*>(m.statements[0])->value, NodeKind::Constant);
    ASSERT_NE(nullptr, value) << c.src;
    EXPECT_EQ(c.kind, value->value_kind) << c.src;
    EXPECT_EQ(c.text, std::string(value->text)) << c.src;
  }
  struct Number {
    const char* src;
    uint64_t value;
    bool overflow;
  };
  // 18446744073709551615 is UINT64_MAX and still fits. One more sets `int_overflow`, and then
  // `int_value` is not checked.
  const Number numbers[] = {{"0xFF", 255, false},
                            {"0o17", 15, false},
                            {"0b1_01", 5, false},
                            {"1_000", 1000, false},
                            {"18446744073709551615", UINT64_MAX, false},
                            {"18446744073709551616", 0, true}};
  for (const Number& n : numbers) {
    ParsedModule m = parse_ok(std::string("x = ") + n.src + "\n");
    auto* value = as<Constant>(static_cast<const Assign*>(m.statements[0])->value, NodeKind::Constant);
    ASSERT_NE(nullptr, value) << n.src;
    EXPECT_EQ(n.overflow, value->int_overflow) << n.src;
    if (!n.overflow) {
      EXPECT_EQ(n.value, value->int_value) << n.src;
    }
  }
}

TEST(PythonLexer, KeepsCommentsForHighlighting) {
  std::string src = "x = 1  # one\n# two\n";
  std::vector<Token> toks;
  LexError err;
  // With comments kept, a comment on a code line comes before that line's Newline. A line holding
  // only a comment yields Comment then Nl, not Newline.
  ASSERT_TRUE(tokenize(src, 0, toks, err, LexOptions{true}));
  std::vector<Tok> kinds;
  for (const Token& t : toks) kinds.push_back(t.kind);
  EXPECT_EQ((std::vector<Tok>{Tok::Name, Tok::Equal, Tok::Number, Tok::Comment, Tok::Newline, Tok::Comment, Tok::Nl,
                              Tok::EndMarker}),
            kinds);
  // Token start and end are byte offsets into `src`, and a comment token runs to the end of its
  // line without the newline.
  EXPECT_EQ("# one", src.substr(toks[3].start, toks[3].end - toks[3].start));
}

TEST(LineIndex, MapsOffsetsToLines) {
  EXPECT_EQ(LineIndex{0}, build_line_index(""));
  EXPECT_EQ(1u, offset_to_line(build_line_index(""), 0));
  EXPECT_EQ(1u, offset_to_line(build_line_index(""), 10));
  LineIndex lf = build_line_index("a\nb\n");
  // The index holds each line's starting offset, including the empty line after the final newline
  // at offset 4.
  EXPECT_EQ((LineIndex{0, 2, 4}), lf);
  EXPECT_EQ(1u, offset_to_line(lf, 0));
  EXPECT_EQ(1u, offset_to_line(lf, 1));
  EXPECT_EQ(2u, offset_to_line(lf, 2));
  EXPECT_EQ(3u, offset_to_line(lf, 4));
  LineIndex crlf = build_line_index("a\r\nb");
  EXPECT_EQ((LineIndex{0, 3}), crlf);
  EXPECT_EQ(1u, offset_to_line(crlf, 2));
  EXPECT_EQ(0u, offset_to_line(LineIndex{}, 5));
}

TEST(PythonParser, TreesStayIntactWhileOthersAreMadeAndFreedOnAnyThread) {
  // Freed trees lend their memory to later ones: a tree still held must never be written over,
  // whichever thread made or frees the others.
  auto module = [](const std::string& prefix) {
    std::string src;
    // 3,000 functions per module make each tree large enough that reused memory would overwrite
    // much of `kept` if it were handed out again.
    for (int i = 0; i < 3000; ++i)
      src += "def " + prefix + std::to_string(i) + "(x):\n    assert x == 'v" + std::to_string(i) + "'\n";
    return src;
  };
  auto names = [](const ParsedModule& m) {
    std::vector<std::string> out;
    // Every statement in these modules is a def, so the unchecked cast holds.
    for (const Stmt* s : m.statements) out.emplace_back(static_cast<const FunctionDef*>(s)->name);
    return out;
  };
  // `kept` is made on the main thread. The worker thread then makes and drops three trees and
  // builds one more that the main thread frees. After that the main thread makes and drops three
  // more, and only then are the names read again.
  ParsedModule kept = parse_ok(module("test_"));
  const std::vector<std::string> before = names(kept);
  std::optional<ParsedModule> handed;
  std::thread([&] {
    for (int round = 0; round < 3; ++round) (void)parse_ok(module("other_"));
    handed = parse_ok(module("handed_"));
  }).join();
  handed.reset();
  for (int round = 0; round < 3; ++round) (void)parse_ok(module("again_"));
  ASSERT_EQ(3000u, before.size());
  EXPECT_EQ("test_2999", before.back());
  EXPECT_EQ(before, names(kept));
}

TEST(ParseFile, GivesNothingForUnusableFiles) {
  // A missing path, a non-UTF-8 byte with no coding declaration, a syntax error and a directory
  // each give an empty result.
  EXPECT_FALSE(parse_file(::testing::TempDir() + "python_ast_no_such_file.py"));
  EXPECT_FALSE(parse_file(temp_file("latin1.py", "x = '\xe9'\n")));
  EXPECT_FALSE(parse_file(temp_file("broken.py", "def test_ok():\n    pass\nx = (\n")));
  EXPECT_FALSE(parse_file(::testing::TempDir()));  // a directory
  // An empty file is a valid module with zero statements, unlike the unusable inputs above.
  auto empty = parse_file(temp_file("empty.py", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(0u, empty->statements.size);
  auto ok = parse_file(temp_file("ok.py", "def test_a():\n    assert 1\n"));
  ASSERT_TRUE(ok);
  // The parsed module keeps the file's text, byte for byte.
  EXPECT_EQ("def test_a():\n    assert 1\n", ok->source);
}

TEST(WalkTestDefs, VisitsTopLevelTestsAndTestMethods) {
  // The expected list shows the rules. A function qualifies only by the prefix "test_", so `test`
  // and `Test_x` are out. A class qualifies by the prefix "Test", so MyTest and test_lower are
  // out. Defs inside nested classes, if-blocks and other functions are not visited, nor are
  // helpers without the prefix.
  EXPECT_EQ((std::vector<std::string>{"test_", "async test_b", "Test.test_a", "async Test.test_c", "TestX.test_d"}),
            test_defs("def test(): pass\n"
                      "def test_(): pass\n"
                      "async def test_b(): pass\n"
                      "def Test_x(): pass\n"
                      "class Test:\n"
                      "    def test_a(self): pass\n"
                      "    async def test_c(self): pass\n"
                      "    def helper(self): pass\n"
                      "    class TestInner:\n"
                      "        def test_nested(self): pass\n"
                      "class MyTest:\n"
                      "    def test_a(self): pass\n"
                      "class test_lower:\n"
                      "    def test_a(self): pass\n"
                      "class TestX:\n"
                      "    def test_d(self): pass\n"
                      "if True:\n"
                      "    def test_in_if(): pass\n"
                      "def outer():\n"
                      "    def test_inner(): pass\n"));
}

TEST(CompoundChildren, ListsOneLevelInOrder) {
  auto kinds = [](const std::vector<const Stmt*>& list) {
    std::string out;
    for (const Stmt* s : list) out += std::string(kind_name(s->kind)) + " ";
    return out;
  };
  // These are, in order, an if/elif, a try with two handlers plus else and finally, a match with
  // three cases, a for/else and a plain assignment.
  ParsedModule m = parse_ok("if a:\n  x = 1\nelif b:\n  pass\n"
                            "try:\n  x\nexcept A:\n  y = 1\nexcept B:\n  pass\nelse:\n  del z\nfinally:\n  raise\n"
                            "match v:\n  case 1: x\n  case 2: pass\n  case _: del y\n"
                            "for i in j:\n  pass\nelse:\n  x\n"
                            "x = 1\n");
  // The elif shows up as a nested If after the first body, so only one level is listed.
  EXPECT_EQ("Assign If ", kinds(compound_children(*m.statements[0])));
  // The try's children follow source order: body, each handler's body, else, then finally.
  EXPECT_EQ("Expr Assign Pass Delete Raise ", kinds(compound_children(*m.statements[1])));
  EXPECT_EQ("Expr Pass Delete ", kinds(compound_children(*m.statements[2])));
  EXPECT_EQ("Pass Expr ", kinds(compound_children(*m.statements[3])));
  // A simple statement has no children.
  EXPECT_EQ("", kinds(compound_children(*m.statements[4])));
}

TEST(MarkNames, TheTwoNamesOfThePackage) {
  // The match is exact and case-sensitive, so a capital letter or an extra suffix fails.
  EXPECT_TRUE(is_quorvel_namespace("qor"));
  EXPECT_TRUE(is_quorvel_namespace("quorvel"));
  EXPECT_FALSE(is_quorvel_namespace("Qor"));
  EXPECT_FALSE(is_quorvel_namespace("quorvel2"));
}
