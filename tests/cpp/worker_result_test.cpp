/*
 * Checks the readers of worker lines: the full result reader with its internally tagged outcome,
 * an envelope that classifies a line by type, readers for diagnostics, traces and salvaged minimal
 * records, and a fast scanner for passed results. Errors are compared by exact text. Errors met
 * while the line is walked carry a position, errors from reading fields afterwards carry none, and
 * a syntax error always wins. Hostile, deeply nested and randomly damaged lines go to every reader
 * to show that each one fails with UTF-8 error text and never accepts what is not JSON. The fast
 * scanner must either refuse a line or agree bit for bit with the full reader.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "worker_result/wire.h"

using namespace quorvel::worker_result;
using namespace quorvel::json;

namespace {

// Errors met while a line is walked end with the position; field errors carry none.
std::string without_position(const std::string& text) {
  // rfind finds the last occurrence, so a quoted input that happens to contain " at line " does
  // not cut the message early. A message without the phrase is returned whole.
  auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// Returns "ok" or the error text without its position, so one case table can hold both walk errors
// and field errors.
std::string result_error(const std::string& line) {
  auto r = read_wire_result(line);
  if (r) return "ok";
  return without_position(r.error().message);
}

// utf8proc_iterate returns a non-positive count for an invalid or truncated sequence, which ends
// the walk with false. Empty text counts as UTF-8.
bool is_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Shared tail of the unknown-tag message, so object and positional cases must list the same eight
// tags in the same order.
const char* kUnknownVariant =
    "expected one of `passed`, `failed`, `error`, `skipped`, `warned`, `xfailed`, `xpassed`, `timeout`";

// Damages lines by a few random edits (replace, insert, erase a byte drawn from `alphabet`),
// the same sequence for the same seed.
class LineMutator {
 public:
  // alphabet must be non-empty and max_edits positive, since each is used as a divisor below.
  LineMutator(std::uint64_t seed, std::string alphabet) : state_(seed), alphabet_(std::move(alphabet)) {}
  // A 64-bit xorshift step with shifts 13, 7 and 17. Every draw advances the one state, so the
  // caller's seed picks and the edits within mutate form a single sequence.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // `line` after 1 to `max_edits` edits.
  std::string mutate(std::string line, int max_edits) {
    // The edit count is drawn first, from 1 to max_edits. For example, max_edits 3 and a draw of 7
    // give 1 + 7 % 3 = 2 edits. The loop stops early if erasing empties the line, since a position
    // is taken modulo its size.
    for (int edits = 1 + static_cast<int>(next() % static_cast<std::uint64_t>(max_edits)); edits > 0 && !line.empty();
         --edits) {
      // Position, byte and edit kind are drawn in that order. Reordering the draws would change
      // every damaged line produced for a given seed.
      std::size_t at = next() % line.size();
      char c = alphabet_[next() % alphabet_.size()];
      switch (next() % 3) {
        case 0: line[at] = c; break;
        case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: line.erase(at, 1);
      }
    }
    return line;
  }

 private:
  std::uint64_t state_;
  std::string alphabet_;
};

}  // namespace

// Defaults apply when keys are absent: protocol_version 0, an empty Skipped message, XPassed
// strict false. An integer duration such as 3 reads as the double 3.0.
TEST(WireResult, ReadsVariantsAndDefaults) {
  auto passed = read_wire_result(R"({"outcome":"passed","node_id":"t.py::a","duration_ms":3})");
  ASSERT_TRUE(passed);
  EXPECT_EQ("t.py::a", passed->node_id);
  EXPECT_EQ(3.0, passed->duration_ms);
  EXPECT_EQ(0u, passed->protocol_version);
  ASSERT_TRUE(std::holds_alternative<wire::Passed>(passed->body));
  EXPECT_TRUE(std::get<wire::Passed>(passed->body).no_message_lines.empty());

  // The tag may come last, and unknown members hold any JSON.
  auto last = read_wire_result(R"({"node_id":"t.py::a","x":{"y":[1,{"z":null}]},"duration_ms":3,"outcome":"passed"})");
  ASSERT_TRUE(last);
  EXPECT_EQ("t.py::a", last->node_id);

  auto skipped = read_wire_result(R"({"outcome":"skipped","node_id":"n","duration_ms":1.5})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ("", std::get<wire::Skipped>(skipped->body).message);

  auto xpassed = read_wire_result(R"({"outcome":"xpassed","node_id":"n","duration_ms":1,"protocol_version":7})");
  ASSERT_TRUE(xpassed);
  EXPECT_EQ(7u, xpassed->protocol_version);
  EXPECT_FALSE(std::get<wire::XPassed>(xpassed->body).strict);

  // Fields of another variant and unknown keys are passed over unread.
  auto failed = read_wire_result(
      R"({"outcome":"failed","node_id":"n","duration_ms":1,"strict":true,"strict":"x","junk":{"a":[{}]},)"
      R"("lineno":null,"message":"boom","field_diffs":[["f","1","2"]],)"
      R"("frames":[{"file":"a.py","lineno":4,"name":"t","line":"assert x"},["b.py",5,"u","y",[["k","v"]]]]})");
  // strict appears twice, once with a string, and junk holds nested data, yet neither fails,
  // because keys outside Failed are not read. Failed's lineno accepts null as absent, and frames
  // take object or five-element array form, with locals defaulting to empty.
  ASSERT_TRUE(failed) << failed.error().message;
  auto& f = std::get<wire::Failed>(failed->body);
  EXPECT_EQ("boom", f.message);
  EXPECT_FALSE(f.lineno.has_value());
  ASSERT_EQ(1u, f.field_diffs.size());
  EXPECT_EQ("2", f.field_diffs[0].right);
  ASSERT_EQ(2u, f.frames.size());
  EXPECT_TRUE(f.frames[0].locals.empty());
  EXPECT_EQ(5u, f.frames[1].lineno);
  ASSERT_EQ(1u, f.frames[1].locals.size());
  EXPECT_EQ("v", f.frames[1].locals[0].value);

  auto lines = read_wire_result(
      R"({"outcome":"warned","node_id":"n","duration_ms":-2e3,"no_message_lines":[3,-1,0,-9223372036854775808]})");
  // Exponent form reads, so -2e3 gives -2000.0, and no_message_lines holds signed 64-bit values
  // down to INT64_MIN.
  ASSERT_TRUE(lines);
  EXPECT_EQ(-2000.0, lines->duration_ms);
  EXPECT_EQ((std::vector<std::int64_t>{3, -1, 0, INT64_MIN}), std::get<wire::Warned>(lines->body).no_message_lines);
}

// The wording follows a fixed pattern. Field names appear in backticks for missing or duplicate
// fields. Invalid type names the JSON kind and the wanted type. Invalid value covers out-of-range
// integers, and invalid length covers tuples or arrays of the wrong size.
TEST(WireResult, RefusesWithExactTexts) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Numbers sit in backticks and strings in double quotes. An integer past u64, such as
  // 18446744073709551616, is reported as a float. A quoted string is cut to 128 bytes followed by
  // "...", as the 200-byte protocol_version shows. A frame's lineno refuses null, unlike Failed's
  // own lineno.
  const std::vector<Case> cases = {
      {R"({"node_id":"n","duration_ms":1})", "missing field `outcome`"},
      {R"({"outcome":"passed","outcome":"passed","node_id":"n","duration_ms":1})", "duplicate field `outcome`"},
      {R"({"outcome":"Passed","node_id":"n","duration_ms":1})",
       std::string("unknown variant `Passed`, ") + kUnknownVariant},
      {R"({"outcome":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"outcome":null})", "invalid type: null, expected variant identifier"},
      {R"("passed")", "invalid type: string \"passed\", expected internally tagged enum WireResult"},
      {R"(12)", "invalid type: integer `12`, expected internally tagged enum WireResult"},
      {R"({"outcome":"passed","duration_ms":1})", "missing field `node_id`"},
      {R"({"outcome":"passed","node_id":"n"})", "missing field `duration_ms`"},
      {R"({"outcome":"passed"})", "missing field `node_id`"},
      {R"({"outcome":"passed","node_id":"a","node_id":"a","duration_ms":1})", "duplicate field `node_id`"},
      {R"({"outcome":"skipped","node_id":"n","duration_ms":1,"message":null})",
       "invalid type: null, expected a string"},
      {R"({"outcome":"failed","node_id":"n","duration_ms":1,"lineno":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"outcome":"failed","node_id":"n","duration_ms":1,"lineno":3.0})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"outcome":"passed","node_id":"n","duration_ms":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"outcome":"passed","node_id":"n","duration_ms":null})", "invalid type: null, expected f64"},
      {R"({"outcome":"passed","node_id":"n","duration_ms":1,"protocol_version":7.0})",
       "invalid type: floating point `7.0`, expected u32"},
      {R"({"outcome":"passed","node_id":"n","duration_ms":1,"protocol_version":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"outcome":"passed","node_id":"n","duration_ms":1,"protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[{"file":"a","lineno":1,"name":"t"}]})",
       "missing field `line`"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[{"name":"t"}]})", "missing field `file`"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[{"file":"a","lineno":null,"name":"t","line":""}]})",
       "invalid type: null, expected u64"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[{"file":"a","file":"a"}]})",
       "duplicate field `file`"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[7]})",
       "invalid type: integer `7`, expected struct RawFrame"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[["a",1,"t"]]})",
       "invalid length 3, expected struct RawFrame with 5 elements"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":null})", "invalid type: null, expected a sequence"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[{"file":"a","lineno":1,"name":"t","line":"","locals":[["a","b","c"]]}]})",
       "invalid length 3, expected a tuple of size 2"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[{"file":"a","lineno":1,"name":"t","line":"","locals":[["a"]]}]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"outcome":"error","node_id":"n","duration_ms":1,"frames":[{"file":"a","lineno":1,"name":"t","line":"","locals":[{}]}]})",
       "invalid type: map, expected a tuple of size 2"},
      {R"({"outcome":"failed","node_id":"n","duration_ms":1,"field_diffs":[["a","b"]]})",
       "invalid length 2, expected a tuple of size 3"},
      {R"({"outcome":"passed","node_id":"n","duration_ms":1,"no_message_lines":[1.5]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"outcome":"passed","node_id":"n","duration_ms":1,"no_message_lines":[9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"outcome":"xpassed","node_id":"n","duration_ms":1,"strict":null})",
       "invalid type: null, expected a boolean"},
      {R"({"outcome":"xpassed","node_id":"n","duration_ms":1,"strict":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"outcome":"failed","node_id":"n","duration_ms":1,"lineno":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"outcome":"passed","node_id":"n","duration_ms":1,"protocol_version":")" + std::string(200, 'v') + R"("})",
       "invalid type: string \"" + std::string(128, 'v') + "...\", expected u32"},
      // The first problem in document order wins among the fields.
      {R"({"outcome":"skipped","message":3,"node_id":"a","node_id":"a"})",
       "invalid type: integer `3`, expected a string"},
  };
  // Positions are stripped first, so each expected text is the message alone.
  for (auto& c : cases) EXPECT_EQ(c.error, result_error(c.line)) << c.line;
}

TEST(WireResult, PositionalForm) {
  // In positional form the tag comes first, then node_id and duration_ms, and the variant's later
  // fields may be left off, as this three-element xpassed shows.
  auto xp = read_wire_result(R"(["xpassed","t.py::a",2])");
  ASSERT_TRUE(xp);
  EXPECT_EQ("t.py::a", xp->node_id);
  EXPECT_EQ(2.0, xp->duration_ms);
  EXPECT_EQ(0u, xp->protocol_version);
  EXPECT_FALSE(std::get<wire::XPassed>(xp->body).strict);

  // A frame given as a four-element array is accepted, the fifth element, locals, being optional.
  // Three elements are refused, as the earlier table shows.
  auto full = read_wire_result(R"(["error","n",1,7,"m","f",null,"src",[["a",1,"t","l"]]])");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(1u, std::get<wire::Error>(full->body).frames.size());

  struct Case {
    const char* line;
    std::string error;
  };
  // Lengths in messages count the elements after the tag: ["skipped","n",1,7,"m","extra"] has
  // five, against Skipped's four. An empty array reports the tag as a missing field.
  const std::vector<Case> cases = {
      {R"(["xpassed","t.py::a"])", "invalid length 1, expected struct variant WireResult::XPassed with 4 elements"},
      {R"(["failed"])", "invalid length 0, expected struct variant WireResult::Failed with 12 elements"},
      {R"(["skipped","n",1,7,"m","extra"])",
       "invalid length 5, expected struct variant WireResult::Skipped with 4 elements"},
      {R"([])", "missing field `outcome`"},
      {R"([3,"n",1])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["nope","n",1])", std::string("unknown variant `nope`, ") + kUnknownVariant},
  };
  for (auto& c : cases) EXPECT_EQ(c.error, result_error(c.line)) << c.line;
}

TEST(WireResult, WalkErrorsCarryPositionFieldErrorsDoNot) {
  // The unknown tag is found during the walk, so its message carries a line and column, yet it is
  // not flagged as a syntax error.
  auto tag = read_wire_result(R"({"node_id":"n","outcome":"bogus"})");
  ASSERT_FALSE(tag);
  EXPECT_NE(std::string::npos, tag.error().message.find(" at line 1 column "));
  EXPECT_FALSE(tag.error().syntax);

  // A wrong node_id type is found only after the walk, so its message has no position.
  auto field = read_wire_result(R"({"outcome":"passed","node_id":1,"duration_ms":1})");
  ASSERT_FALSE(field);
  EXPECT_EQ("invalid type: integer `1`, expected a string", field.error().message);

  // A syntax error wins over a field problem met before it, because fields are read last.
  auto syntax = read_wire_result(R"({"outcome":"passed","node_id":1,"duration_ms":1,})");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().syntax);
  EXPECT_NE(std::string::npos, syntax.error().message.find("line 1"));
}

TEST(WorkerLines, HostileInputIsAnErrorNotACrash) {
  // Each line is bad in one way: nesting 100000 deep, invalid UTF-8 bytes, a NUL, empty or blank
  // text, data after the value, a number beyond double range, a lone surrogate escape, or a raw
  // tab in a string.
  const std::string deep_open(100000, '[');
  std::string deep_obj;
  for (int i = 0; i < 100000; ++i) deep_obj += "{\"a\":";
  // 10 << 20 is 10,485,760 bytes of node_id, enough to show that size alone is not grounds for
  // refusal.
  std::string big = R"({"outcome":"passed","node_id":")" + std::string(10 << 20, 'x') + R"(","duration_ms":1})";
  const std::vector<std::string> lines = {
      deep_open,
      std::string(R"({"node_id":"n","duration_ms":1,"outcome":"passed","x":)") + deep_open,
      deep_obj,
      std::string("{\"outcome\":\"passed\",\"node_id\":\"\xff\xfe\",\"duration_ms\":1}"),
      std::string("{\"outcome\":\"pass\xc3\"}"),
      std::string("\x00\x01", 2),
      "",
      "   ",
      R"({"outcome":"passed","node_id":"n","duration_ms":1} {"a":1})",
      R"({"outcome":"passed","node_id":"n","duration_ms":1}x)",
      R"({"outcome":"passed","node_id":"n","duration_ms":1e999})",
      R"({"outcome":"passed","node_id":"\ud800","duration_ms":1})",
      "{\"outcome\":\"passed\",\"node_id\":\"a\tb\",\"duration_ms\":1}",
  };
  for (auto& line : lines) {
    auto result = read_wire_result(line);
    ASSERT_FALSE(result) << line.substr(0, 60);
    // Error texts may reach a terminal: they stay UTF-8 whatever the line held.
    EXPECT_TRUE(is_utf8(result.error().message)) << result.error().message;
    // Every reader must refuse the same lines, not only the full result reader.
    EXPECT_FALSE(read_envelope(line)) << line.substr(0, 60);
    EXPECT_FALSE(read_minimal(line)) << line.substr(0, 60);
    EXPECT_FALSE(read_diagnostic(line)) << line.substr(0, 60);
    EXPECT_FALSE(read_trace(line)) << line.substr(0, 60);
  }
  // A big line that is well-formed reads in full.
  auto r = read_wire_result(big);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::size_t(10 << 20), r->node_id.size());
}

TEST(WorkerLines, NestingLimitIs127) {
  // nested(d) places d - 1 arrays inside the object, so the deepest value sits at depth d. Depth
  // 127 reads; depth 128 fails without the syntax flag.
  auto nested = [](int depth) {
    return std::string(R"({"type":"trace","x":)") + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"level":"info","module":"m","message":"t"})";
  };
  EXPECT_TRUE(read_trace(nested(127)));
  auto deep = read_trace(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_FALSE(deep.error().syntax);
  EXPECT_TRUE(read_envelope(nested(127)));
  EXPECT_FALSE(read_envelope(nested(128)));
  // Nesting inside kept values counts the same way.
  std::string frames = R"({"outcome":"passed","node_id":"n","duration_ms":1,"no_message_lines":)";
  // One array inside the object is depth 2, so 127 arrays reach depth 128 and are refused.
  EXPECT_TRUE(read_wire_result(frames + std::string(1, '[') + "]}"));
  EXPECT_FALSE(read_wire_result(frames + std::string(127, '[') + std::string(127, ']') + "}"));
}

TEST(WireEnvelope, ClassifiesLines) {
  struct Case {
    const char* line;
    const char* type;  // nullptr: the envelope does not read
  };
  // A line without type reads as result, whether object or array, and an array's first element is
  // taken as its type. The type is kept exactly as written. Null, a non-string type, a repeated
  // type or a non-JSON line is refused.
  const std::vector<Case> cases = {
      {R"({"node_id":"n"})", "result"},
      {R"({"type":"result"})", "result"},
      {R"({"type":"trace","message":"x"})", "trace"},
      {R"({"type":"TRACE"})", "TRACE"},
      {R"({"type":null})", nullptr},
      {R"({"type":3})", nullptr},
      {R"({"type":"trace","type":"trace"})", nullptr},
      {R"(["diagnostic"])", "diagnostic"},
      {R"([])", "result"},
      {R"(["passed","n",1])", nullptr},
      {R"("result")", nullptr},
      {"not json", nullptr},
  };
  for (auto& c : cases) {
    auto env = read_envelope(c.line);
    if (c.type) {
      ASSERT_TRUE(env) << c.line << ": " << env.error().message;
      EXPECT_EQ(c.type, env->type) << c.line;
    } else {
      EXPECT_FALSE(env) << c.line;
    }
  }
}

TEST(WireDiagnostic, ReadsAndRefuses) {
  // file defaults to empty and lineno to 0. Unknown keys such as extra are ignored.
  auto d = read_diagnostic(R"({"type":"diagnostic","severity":"warning","context":"c","message":"m","extra":[1]})");
  ASSERT_TRUE(d);
  EXPECT_EQ("warning", d->severity);
  EXPECT_EQ("", d->file);
  EXPECT_EQ(0u, d->lineno);

  auto full = read_diagnostic(R"({"severity":"e","context":"c","message":"m","file":"f.py","lineno":4294967295})");
  ASSERT_TRUE(full);
  EXPECT_EQ(4294967295u, full->lineno);

  // lineno is read as u32, so 4294967295 reads while 4294967296, negative and fractional values
  // fail. Positional form needs severity, context and message, and six elements are refused.
  for (const char* bad : {R"({"severity":"e","context":"c","message":"m","lineno":-1})",
                          R"({"severity":"e","context":"c","message":"m","lineno":1.5})",
                          R"({"severity":"e","context":"c","message":"m","lineno":4294967296})",
                          R"({"severity":"e","context":"c","message":"m","file":null})",
                          R"({"severity":"e","context":"c"})", R"(["e","c","m","f",1,"extra"])"})
    EXPECT_FALSE(read_diagnostic(bad)) << bad;
  auto positional = read_diagnostic(R"(["e","c","m"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ("m", positional->message);
}

TEST(WireTrace, ReadsAndRefuses) {
  auto t = read_trace(R"({"type":"trace","level":"debug","module":"quorvel.x","message":"hi","x":{}})");
  ASSERT_TRUE(t);
  EXPECT_EQ("debug", t->level);
  EXPECT_EQ("quorvel.x", t->module);
  EXPECT_EQ("hi", t->message);
  auto missing = read_trace(R"({"type":"trace","level":"debug","message":"hi"})");
  ASSERT_FALSE(missing);
  // A missing trace field uses the same message wording as the result reader.
  EXPECT_EQ("missing field `module`", missing.error().message);
}

TEST(WireMinimal, SalvagesNodeIdAndDuration) {
  const std::string line = R"({"outcome":"exploded","node_id":"t.py::a","duration_ms":12})";
  auto result = read_wire_result(line);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_json(line));
  // read_minimal salvages node_id and duration_ms from an object whose tag is unknown, so a result
  // refused by the full reader can still be reported.
  auto minimal = read_minimal(line);
  ASSERT_TRUE(minimal);
  EXPECT_EQ("t.py::a", minimal->node_id);
  EXPECT_EQ(12.0, minimal->duration_ms);

  // A bare number or string is valid JSON but holds no fields, so nothing is salvaged. Two values
  // on one line are not JSON.
  for (const char* bare : {"12", R"("text")"}) {
    EXPECT_TRUE(is_json(bare));
    EXPECT_FALSE(read_minimal(bare));
  }
  EXPECT_FALSE(is_json(R"({"a":1} {"b":2})"));
  EXPECT_FALSE(is_json("ignore me"));
}

TEST(WorkerLines, MutatedLinesNeverReadAsRecordsUnlessJson) {
  // The seeds cover a result in object and positional form, a diagnostic and a trace, so every
  // reader meets lines near its own accepted shape.
  const std::vector<std::string> seeds = {
      R"({"outcome":"failed","node_id":"t.py::a","duration_ms":1.5,"lineno":3,"frames":[{"file":"a","lineno":1,"name":"n","line":"l","locals":[["x","1"]]}],"field_diffs":[["f","1","2"]]})",
      R"(["warned","n",2,7,"w",[1,-2]])",
      R"({"type":"diagnostic","severity":"warning","context":"c","message":"m","file":"f","lineno":2})",
      R"({"type":"trace","level":"info","module":"m","message":"é\n"})",
  };
  // The fixed seed makes the 4000 rounds identical on each run, so a failing line can be
  // reproduced. The alphabet mixes JSON punctuation, digits, letters of the literals and two high
  // bytes.
  LineMutator damage(0x9E3779B97F4A7C15ull, "{}[]\",:\\0123456789.eE-+ truefalsnul\xff\xc3");
  for (int round = 0; round < 4000; ++round) {
    const std::string line = damage.mutate(seeds[damage.next() % seeds.size()], 3);
    bool json = is_json(line);
    if (read_wire_result(line)) {
      EXPECT_TRUE(json) << line;
    }
    if (read_envelope(line)) {
      EXPECT_TRUE(json) << line;
    }
    if (read_diagnostic(line)) {
      EXPECT_TRUE(json) << line;
    }
    if (read_trace(line)) {
      EXPECT_TRUE(json) << line;
    }
    if (read_minimal(line)) {
      EXPECT_TRUE(json) << line;
    }
    // Fields are read only once the whole line has been walked, so a line that is not JSON
    // never fails with a field's error.
    auto r = read_wire_result(line);
    if (!r && !json) {
      EXPECT_TRUE(r.error().syntax || r.error().message.find(" at line ") != std::string::npos) << line;
    }
  }
}

TEST(PassedResult, ReadsOnlyTheWorkersOwnLineAndAsTheFullReaderDoes) {
  // Lines the worker writes for passed tests: scanned, to the record the full reader makes.
  const std::vector<std::string> written = {
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":0.018336999914936314,"protocol_version":7,"no_message_lines":[4]})",
      "{\"outcome\":\"passed\",\"node_id\":\"t/\u00e9.py::C::t[x-\u2028]\",\"duration_ms\":1e-07,"
      "\"protocol_version\":7,\"no_message_lines\":[]}",
      "{\"outcome\":\"passed\",\"node_id\":\"t.py::t[\x7f]\",\"duration_ms\":5e-324,\"protocol_version\":6,"
      "\"no_message_lines\":[3,-1,0,-9223372036854775808]}",
      R"({"outcome":"passed","node_id":"","duration_ms":-2.5E+3,"protocol_version":4294967295,"no_message_lines":[9223372036854775807]})",
  };
  // Lines left to the full reader: other spellings of a valid result, and invalid ones.
  const std::vector<std::string> refused = {
      R"({"outcome":"passed","node_id":"t.py::\"a\"","duration_ms":1.5,"protocol_version":7,"no_message_lines":[]})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":3,"protocol_version":7,"no_message_lines":[]})",
      R"({"outcome":"passed", "node_id":"t.py::a","duration_ms":1.5,"protocol_version":7,"no_message_lines":[]})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1.5,"no_message_lines":[],"protocol_version":7})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1.5,"protocol_version":7})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1.5,"protocol_version":7,"no_message_lines":[]} )",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1.5,"protocol_version":7,"no_message_lines":[]}x)",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1.5,"protocol_version":07,"no_message_lines":[]})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1e999,"protocol_version":7,"no_message_lines":[]})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1.5,"protocol_version":4294967296,"no_message_lines":[]})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1.5,"protocol_version":7,"no_message_lines":[9223372036854775808]})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":1.5,"protocol_version":7,"no_message_lines":[1,]})",
      R"({"outcome":"passed","node_id":"t.py::a","duration_ms":.5,"protocol_version":7,"no_message_lines":[]})",
      "{\"outcome\":\"passed\",\"node_id\":\"t.py::\x01\",\"duration_ms\":1.5,\"protocol_version\":7,\"no_message_"
      "lines\":[]}",
      R"({"outcome":"failed","node_id":"t.py::a","duration_ms":1.5,"protocol_version":7,"no_message_lines":[]})",
  };
  // A refusal is always allowed; an acceptance must match the full reader field by field.
  // Durations are compared as raw bits, so even a last-place parsing difference fails.
  auto same = [](const std::string& line) {
    auto fast = read_passed_result(line);
    auto full = read_wire_result(line);
    if (!fast) return;
    ASSERT_TRUE(full) << line;
    EXPECT_EQ(full->node_id, fast->node_id) << line;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(full->duration_ms), std::bit_cast<std::uint64_t>(fast->duration_ms)) << line;
    EXPECT_EQ(full->protocol_version, fast->protocol_version) << line;
    ASSERT_TRUE(std::holds_alternative<wire::Passed>(fast->body)) << line;
    EXPECT_EQ(std::get<wire::Passed>(full->body).no_message_lines, std::get<wire::Passed>(fast->body).no_message_lines)
        << line;
  };
  for (const auto& line : written) {
    // Every written line must be accepted, not just agree when accepted, since same returns
    // quietly on a refusal.
    EXPECT_TRUE(read_passed_result(line)) << line;
    same(line);
  }
  for (const auto& line : refused) EXPECT_FALSE(read_passed_result(line)) << line;

  // Whatever a damaged line holds, the scan never reads it differently from the full reader.
  LineMutator damage(0x2545F4914F6CDD1Dull, "{}[]\",:\\0123456789.eE-+ x\xff\x01");
  // 20000 rounds of one or two edits from a fixed seed. The alphabet includes x and 0x01 to break
  // the layout in ways the scanner must catch.
  for (int round = 0; round < 20000; ++round) same(damage.mutate(written[damage.next() % written.size()], 2));
}
