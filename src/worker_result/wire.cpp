/*
 * Builds the single JSON task line sent to the worker and reads the lines the worker writes back.
 * The task is written field by field with JsonWriter, with pre-serialized fragments (paths,
 * fixture modules, plugin settings converted from TOML) spliced in verbatim. Most output records
 * are read in two steps: parse_record_line keeps only the members a record's shape names, then
 * read_record walks them and passes each field index to a per-record lambda that fills a
 * default-constructed struct. Result lines instead find their outcome tag during the parse, take
 * that variant's fields from a table built once, and gather values in a Scratch before building
 * the body. read_passed_result is a byte-exact fast path for passed lines, and the last helpers
 * handle lines with stray bytes in front or an announcement that does not parse.
 */
#include "worker_result/wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "json/writer.h"
#include "util/utf8.h"
#include "worker_result/item_json.h"
#include "worker_result/plugin_settings.h"
#include "worker_result/record.h"

namespace quorvel::worker_result {

using record::Err;
using record::Field;

// ---------------------------------------------------------------------------------------------
// Task line

WorkerTaskItem WorkerTaskItem::from(const types::TestItem& item) {
  // markers keeps the address of the item's list rather than a copy, so the item must still exist
  // when the task is serialized.
  WorkerTaskItem out;
  out.fn_name = item.fn_name.view();
  if (item.param_id) out.param_id = std::string_view(*item.param_id);
  out.node_id = item.node_id.view();
  out.markers = &item.markers;
  return out;
}

// Keys are written in a fixed order. The trailing flags, maxfail and import_first are written only
// when set, so a default task leaves them out entirely.
void serialize_task(const WorkerTask& task, std::string& out) {
  json::JsonWriter w(out);
  w.begin_object();
  w.key("protocol_version");
  w.uint(task.protocol_version);
  w.key("modules");
  w.begin_array();
  for (auto& module : task.modules) {
    w.begin_object();
    w.key("module_path");
    w.string(module.module_path);
    w.key("items");
    w.begin_array();
    for (auto& item : module.items) {
      w.begin_object();
      w.key("fn_name");
      w.string(item.fn_name);
      w.key("param_id");
      // A missing parameter id is written as null, not as a string, so an unparametrized test
      // stays distinct from any parametrized one.
      if (item.param_id) w.string(*item.param_id);
      else w.null();
      w.key("node_id");
      w.string(item.node_id);
      w.key("markers");
      w.begin_array();
      // A null markers pointer still yields an empty array, so every item carries the key.
      if (item.markers) item.markers->for_each([&](std::string_view name) { w.string(name); });
      w.end_array();
      w.end_object();
    }
    w.end_array();
    if (module.served) {
      w.key("served");
      // The items are some of the served tests, and maybe the file's docstring examples.
      const auto tests = std::count_if(module.items.begin(), module.items.end(), [](const WorkerTaskItem& item) {
        return !item.fn_name.starts_with(types::kDoctestPrefix);
      });
      // Only counts are compared. The served list's size is checked against the items whose name
      // lacks the doctest prefix. For example, with three items of which one is a doctest and two
      // served tests, it writes true. With one served test, it writes [[fn_name, param_id or
      // null]].
      if (module.served->size() == static_cast<std::size_t>(tests)) {
        w.boolean(true);
      } else {
        w.begin_array();
        for (const auto& test : *module.served) {
          w.begin_array();
          w.string(test->fn_name.view());
          if (test->param_id) w.string(*test->param_id);
          else w.null();
          w.end_array();
        }
        w.end_array();
      }
    }
    w.end_object();
  }
  w.end_array();
  // A task built without its run's fragments still has to be a valid line.
  w.key("conftest_paths");
  // raw writes the fragment verbatim, so a non-empty fragment must already be valid JSON of the
  // right shape.
  w.raw(task.conftest_paths.empty() ? std::string_view("[]") : task.conftest_paths.view());
  w.key("fixture_modules");
  w.raw(task.fixture_modules.empty() ? std::string_view("[]") : task.fixture_modules.view());
  w.key("plugins");
  // The default has the same shape serialize_plugins writes for no modules and an empty settings
  // table.
  w.raw(task.plugins.empty() ? std::string_view(R"({"modules":[],"settings":{}})") : task.plugins.view());
  w.key("timeout_secs");
  if (task.timeout_secs) w.uint(*task.timeout_secs);
  else w.null();
  w.key("keep_tmp");
  w.string(task.keep_tmp);
  w.key("rootdir");
  w.string(task.rootdir);
  // value_or(false) treats unset and false alike: both leave the key out.
  if (task.show_locals.value_or(false)) {
    w.key("show_locals");
    w.boolean(true);
  }
  if (task.show_internals.value_or(false)) {
    w.key("show_internals");
    w.boolean(true);
  }
  if (task.exact_roads.value_or(false)) {
    w.key("exact_roads");
    w.boolean(true);
  }
  if (task.maxfail != 0) {
    w.key("maxfail");
    w.uint(task.maxfail);
  }
  // Unlike the fragments above, import_first gets no default and is simply left out when empty.
  if (!task.import_first.empty()) {
    w.key("import_first");
    w.raw(task.import_first.view());
  }
  w.end_object();
}

// A closed writer is refused before anything is serialized. A failed write returns its error
// without flushing. On success the result is that of the flush.
Result<Ok> write_task_line(const WorkerTask& task, TaskWriter& writer) {
  if (writer.is_closed()) return fail(std::string("worker stdin is already closed"));
  std::string line;
  serialize_task(task, line);
  line.push_back('\n');
  if (auto r = writer.write(line); !r) return r;
  return writer.flush();
}

types::SharedText serialize_conftest_paths(const std::vector<std::filesystem::path>& paths) {
  return serialize_paths(paths);
}

// Paths are written as their native strings, in the order given.
types::SharedText serialize_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_array();
  for (auto& p : paths) w.string(p.native());
  w.end_array();
  return types::SharedText(out);
}

types::SharedText serialize_import_first(const std::vector<std::filesystem::path>& collected,
                                         const std::vector<std::filesystem::path>& served) {
  // Assembled by hand from two serialize_paths arrays, giving {"collected":[...],"served":[...]}.
  // Each piece is already valid JSON, so the joined text is too.
  std::string out = R"({"collected":)";
  out += serialize_paths(collected).view();
  out += R"(,"served":)";
  out += serialize_paths(served).view();
  out += '}';
  return types::SharedText(out);
}

types::SharedText serialize_fixture_modules(const std::vector<types::FixtureModule>& modules) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_array();
  for (auto& m : modules) {
    // Conftest entries are left out of this fragment. Each other module is written as {"module":
    // ..., "anchor": ...}.
    if (m.conftest) continue;
    w.begin_object();
    w.key("module");
    w.string(m.module.native());
    w.key("anchor");
    w.string(m.anchor.native());
    w.end_object();
  }
  w.end_array();
  return types::SharedText(out);
}

namespace {

template <typename T>
std::string toml_text(const T& value) {
  // Uses the value's stream operator, which gives the TOML spelling of a date, time or date-time.
  std::ostringstream s;
  s << value;
  return s.str();
}

// Declared ahead because tables and nodes recurse into each other.
void write_toml_node(json::JsonWriter& w, const toml::node& node);

void write_toml_table(json::JsonWriter& w, const toml::table& table) {
  // The entries hold views of the keys and pointers to the nodes, so they are valid only while
  // `table` is, which covers this call. With byte order, keys "b", "B" and "a" come out as "B",
  // "a", "b".
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  entries.reserve(table.size());
  for (auto&& [k, v] : table) entries.emplace_back(k.str(), &v);
  // Byte order, whatever order the configuration file used.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
  w.begin_object();
  for (auto& [k, v] : entries) {
    w.key(k);
    write_toml_node(w, *v);
  }
  w.end_object();
}

void write_toml_node(json::JsonWriter& w, const toml::node& node) {
  // Each node kind is tried in turn. A table recurses through write_toml_table, so nested tables
  // are key-sorted too.
  if (auto* t = node.as_table()) return write_toml_table(w, *t);
  if (auto* a = node.as_array()) {
    w.begin_array();
    for (auto& elem : *a) write_toml_node(w, elem);
    w.end_array();
    return;
  }
  if (auto* s = node.as_string()) return w.string(s->get());
  if (auto* i = node.as_integer()) return w.int64(i->get());
  if (auto* f = node.as_floating_point()) {
    double d = f->get();
    // Finite floats go through the writer's number form; only the three non-finite cases take the
    // raw spellings below.
    if (std::isfinite(d)) return w.f64(d);
    // JSON has no spelling for these; Python's json.loads reads its own back as the same floats.
    return w.raw(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
  }
  if (auto* b = node.as_boolean()) return w.boolean(b->get());
  // Dates and times become strings of their TOML text, not JSON numbers or objects.
  if (auto* d = node.as_date()) return w.string(toml_text(d->get()));
  if (auto* t = node.as_time()) return w.string(toml_text(t->get()));
  if (auto* dt = node.as_date_time()) return w.string(toml_text(dt->get()));
  // Any node kind not matched above is written as null.
  w.null();
}

}  // namespace

// Uses the same table writer as the plugins fragment, so both produce the same bytes for the same
// table.
std::string settings_json(const toml::table& settings) {
  std::string out;
  json::JsonWriter w(out);
  write_toml_table(w, settings);
  return out;
}

types::SharedText serialize_plugins(const std::vector<std::string>& modules, const toml::table& settings,
                                    std::string_view async_backend) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("modules");
  w.begin_array();
  for (auto& m : modules) w.string(m);
  w.end_array();
  w.key("settings");
  write_toml_table(w, settings);
  // The key is written only when the backend differs from "asyncio", so the default run's fragment
  // stays {"modules":[...],"settings":{...}}.
  if (async_backend != "asyncio") {
    w.key("async_backend");
    w.string(async_backend);
  }
  w.end_object();
  return types::SharedText(out);
}

// ---------------------------------------------------------------------------------------------
// Output lines

namespace {

template <typename T, typename F>
Result<T, json::JsonError> read_line(std::string_view line, const record::Shape& shape, F&& read) {
  auto doc = record::parse_record_line(line, shape.fields, shape.expecting);
  if (!doc) return fail(std::move(doc).error());
  T out;
  if (auto e = record::read_record(*doc, shape, [&](std::size_t i, json::JsonValue& v) { return read(out, i, v); }))
    return fail(json::JsonError{std::move(*e), false});
  return out;
}

// type is not required, so an object without it still reads, and out.type is left as constructed.
constexpr std::array<Field, 1> kEnvelopeFields{{{"type", false}}};
constexpr std::array<Field, 5> kDiagnosticFields{
    {{"severity", true}, {"context", true}, {"message", true}, {"file", false}, {"lineno", false}}};
constexpr std::array<Field, 3> kTraceFields{{{"level", true}, {"module", true}, {"message", true}}};
constexpr std::array<Field, 2> kMinimalFields{{{"node_id", true}, {"duration_ms", true}}};

constexpr std::array<Field, 1> kTeardownBegunFields{{{"scope", true}}};
constexpr std::array<Field, 1> kTimeLimitFields{{{"seconds", true}}};
constexpr std::array<Field, 2> kLeftoversFields{{{"threads", true}, {"children", true}}};
constexpr std::array<Field, 1> kFixtureTimingsFields{{{"fixtures", true}}};
constexpr std::array<Field, 5> kFixtureTimingFields{{{"name", true},
                                                     {"total_setup_ms", true},
                                                     {"setup_count", true},
                                                     {"total_teardown_ms", true},
                                                     {"teardown_count", true}}};

constexpr std::array<Field, 5> kServedChangedFields{
    {{"module_path", true}, {"items", true}, {"namespace_replaced", true}, {"more", false}, {"environ", false}}};
constexpr std::array<Field, 3> kServedBrokenFields{{{"module_path", true}, {"message", true}, {"in_file", true}}};
constexpr std::array<Field, 2> kServedReadFields{{{"module_path", true}, {"environ", true}}};

// The last number is the fewest elements the positional form needs. A WireDiagnostic array may
// have 3 to 5 elements. With 2 elements, both are read first, then "invalid length 2, expected
// struct WireDiagnostic with 5 elements" is returned. An envelope accepts [] as well.
const record::Shape kEnvelopeShape{kEnvelopeFields, "struct WireEnvelope", "struct WireEnvelope with 1 element", 0};
const record::Shape kDiagnosticShape{kDiagnosticFields, "struct WireDiagnostic",
                                     "struct WireDiagnostic with 5 elements", 3};
const record::Shape kTraceShape{kTraceFields, "struct WireTrace", "struct WireTrace with 3 elements", 3};
const record::Shape kMinimalShape{kMinimalFields, "struct WireMinimal", "struct WireMinimal with 2 elements", 2};
const record::Shape kTeardownBegunShape{kTeardownBegunFields, "struct TeardownBegun",
                                        "struct TeardownBegun with 1 element", 1};
const record::Shape kTimeLimitShape{kTimeLimitFields, "struct TimeLimit", "struct TimeLimit with 1 element", 1};
const record::Shape kServedChangedShape{kServedChangedFields, "struct ServedChanged",
                                        "struct ServedChanged with 5 elements", 3};
const record::Shape kServedBrokenShape{kServedBrokenFields, "struct ServedBroken",
                                       "struct ServedBroken with 3 elements", 3};
const record::Shape kServedReadShape{kServedReadFields, "struct ServedRead", "struct ServedRead with 2 elements", 2};
const record::Shape kLeftoversShape{kLeftoversFields, "struct Leftovers", "struct Leftovers with 2 elements", 2};
const record::Shape kFixtureTimingsShape{kFixtureTimingsFields, "struct FixtureTimings",
                                         "struct FixtureTimings with 1 element", 1};
const record::Shape kFixtureTimingShape{kFixtureTimingFields, "struct FixtureTiming",
                                        "struct FixtureTiming with 5 elements", 5};

// A time in milliseconds that a sum can take: finite, not below 0.
Err read_ms(json::JsonValue& v, double& out) {
  // -0.0 is accepted, since it does not compare below 0. NaN and both infinities are refused by
  // the finiteness test.
  if (auto e = record::read_f64(v, out)) return e;
  if (!std::isfinite(out) || out < 0.0) return std::string("a time is a number of milliseconds, 0 or more");
  return std::nullopt;
}

}  // namespace

Result<WireEnvelope, json::JsonError> read_envelope(std::string_view line) {
  // The index is ignored because the envelope has just one field.
  return read_line<WireEnvelope>(line, kEnvelopeShape, [](WireEnvelope& out, std::size_t, json::JsonValue& v) {
    return record::read_string(v, out.type);
  });
}

Result<WireDiagnostic, json::JsonError> read_diagnostic(std::string_view line) {
  return read_line<WireDiagnostic>(
      line, kDiagnosticShape, [](WireDiagnostic& out, std::size_t i, json::JsonValue& v) -> Err {
        switch (i) {
          case 0: return record::read_string(v, out.severity);
          case 1: return record::read_string(v, out.context);
          case 2: return record::read_string(v, out.message);
          case 3: return record::read_string(v, out.file);
          default: {
            std::uint64_t n = 0;
            // lineno is bounded to u32: 4294967295 reads, and 4294967296 gives "invalid value:
            // ..., expected u32".
            if (auto e = record::read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", n)) return e;
            out.lineno = static_cast<std::uint32_t>(n);
            return std::nullopt;
          }
        }
      });
}

Result<WireTrace, json::JsonError> read_trace(std::string_view line) {
  // All three fields are required, so the default case is index 2, the message.
  return read_line<WireTrace>(line, kTraceShape, [](WireTrace& out, std::size_t i, json::JsonValue& v) -> Err {
    switch (i) {
      case 0: return record::read_string(v, out.level);
      case 1: return record::read_string(v, out.module);
      default: return record::read_string(v, out.message);
    }
  });
}

Result<WireMinimal, json::JsonError> read_minimal(std::string_view line) {
  return read_line<WireMinimal>(line, kMinimalShape, [](WireMinimal& out, std::size_t i, json::JsonValue& v) -> Err {
    // duration_ms takes any number the JSON holds, integers included, with no range rule of its
    // own.
    if (i == 0) return record::read_string(v, out.node_id);
    return record::read_f64(v, out.duration_ms);
  });
}

// No value means the type is not a control record. An engaged value carrying an error means the
// line was one but failed to read. The three bodiless types return without reading the line at
// all.
std::optional<Result<WireControl, json::JsonError>> read_control(std::string_view type, std::string_view line) {
  using R = Result<WireControl, json::JsonError>;
  if (type == worker_protocol::kInterruptedType) return R(WireControl{control::Interrupted{}});
  if (type == worker_protocol::kFailureLimitType) return R(WireControl{control::FailureLimit{}});
  if (type == worker_protocol::kTeardownEndedType) return R(WireControl{control::TeardownEnded{}});
  if (type == worker_protocol::kTeardownBegunType) {
    auto begun = read_line<control::TeardownBegun>(
        line, kTeardownBegunShape,
        [](control::TeardownBegun& out, std::size_t, json::JsonValue& v) { return record::read_string(v, out.scope); });
    if (!begun) return R(fail(std::move(begun).error()));
    return R(WireControl{std::move(*begun)});
  }
  if (type == worker_protocol::kTimeLimitType) {
    auto limit = read_line<control::TimeLimit>(line, kTimeLimitShape,
                                               [](control::TimeLimit& out, std::size_t, json::JsonValue& v) -> Err {
                                                 if (auto e = record::read_f64(v, out.seconds)) return e;
                                                 // Zero, negative and non-finite limits are refused:
                                                 // 0.5 reads, while 0 and -1 both give the error
                                                 // below.
                                                 if (!std::isfinite(out.seconds) || out.seconds <= 0.0)
                                                   return std::string("a time limit is a number of seconds above 0");
                                                 return std::nullopt;
                                               });
    if (!limit) return R(fail(std::move(limit).error()));
    return R(WireControl{*limit});
  }
  if (type == worker_protocol::kLeftoversType) {
    auto left = read_line<control::Leftovers>(line, kLeftoversShape,
                                              [](control::Leftovers& out, std::size_t i, json::JsonValue& v) -> Err {
                                                // Index 0 fills threads and index 1 fills children.
                                                // A repeated key is refused by read_record before
                                                // its names could be added a second time.
                                                auto& names = i == 0 ? out.threads : out.children;
                                                return record::read_array(v, [&](json::JsonValue& name) {
                                                  names.emplace_back();
                                                  return record::read_string(name, names.back());
                                                });
                                              });
    if (!left) return R(fail(std::move(left).error()));
    return R(WireControl{std::move(*left)});
  }
  if (type == worker_protocol::kFixtureTimingsType) {
    auto timings = read_line<control::FixtureTimings>(
        line, kFixtureTimingsShape, [](control::FixtureTimings& out, std::size_t, json::JsonValue& v) -> Err {
          return record::read_array(v, [&](json::JsonValue& one) -> Err {
            // The entry is added before its fields are read. Any error fails the whole line, so a
            // half-filled entry is never returned.
            types::FixtureTimingEntry& e = out.fixtures.emplace_back();
            return record::read_record(one, kFixtureTimingShape, [&](std::size_t i, json::JsonValue& f) -> Err {
              // Counts take the full u64 range. The two totals go through read_ms, which refuses
              // negative and non-finite times.
              constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
              switch (i) {
                case 0: return record::read_string(f, e.name);
                case 1: return read_ms(f, e.total_setup_ms);
                case 2: return record::read_unsigned(f, kMax, "u64", e.setup_count);
                case 3: return read_ms(f, e.total_teardown_ms);
                default: return record::read_unsigned(f, kMax, "u64", e.teardown_count);
              }
            });
          });
        });
    if (!timings) return R(fail(std::move(timings).error()));
    return R(WireControl{std::move(*timings)});
  }
  if (type == worker_protocol::kServedChangedType) {
    auto changed = read_line<control::ServedChanged>(
        line, kServedChangedShape, [](control::ServedChanged& out, std::size_t i, json::JsonValue& v) -> Err {
          if (i == 0) return record::read_string(v, out.module_path);
          if (i == 2) return record::read_bool(v, out.namespace_replaced);
          if (i == 3) return record::read_bool(v, out.more);
          // Any environ key, even an empty array, engages the optional. So an absent key stays
          // distinct from an empty list.
          if (i == 4) {
            out.environ.emplace();
            return record::read_array(v, [&](json::JsonValue& name) -> Err {
              out.environ->emplace_back();
              return record::read_string(name, out.environ->back());
            });
          }
          // Only index 1, the items, reaches here. A stored-item error's message becomes this
          // field's error text.
          auto items = read_stored_items(v);
          if (!items) return std::move(items).error().message;
          out.items.reserve(items->size());
          for (auto& item : *items) {
            // Stored items carry no node id. One is made from the module path read into out, the
            // item's name and its parameter id, and each item is then shared through a pointer.
            item.node_id = types::NodeId::make(out.module_path, item.fn_name.view(), item.param_id);
            out.items.push_back(std::make_shared<types::TestItem>(std::move(item)));
          }
          return std::nullopt;
        });
    if (!changed) return R(fail(std::move(changed).error()));
    return R(WireControl{std::move(*changed)});
  }
  if (type == worker_protocol::kServedBrokenType) {
    auto broken = read_line<control::ServedBroken>(
        line, kServedBrokenShape, [](control::ServedBroken& out, std::size_t i, json::JsonValue& v) -> Err {
          if (i == 0) return record::read_string(v, out.module_path);
          if (i == 1) return record::read_string(v, out.message);
          // Index 2 is in_file, read as a boolean.
          return record::read_bool(v, out.in_file);
        });
    if (!broken) return R(fail(std::move(broken).error()));
    return R(WireControl{std::move(*broken)});
  }
  if (type == worker_protocol::kServedReadType) {
    auto read = read_line<control::ServedRead>(line, kServedReadShape,
                                               [](control::ServedRead& out, std::size_t i, json::JsonValue& v) -> Err {
                                                 // Here environ is required and not optional, so
                                                 // out.environ is a plain list.
                                                 if (i == 0) return record::read_string(v, out.module_path);
                                                 return record::read_array(v, [&](json::JsonValue& name) -> Err {
                                                   out.environ.emplace_back();
                                                   return record::read_string(name, out.environ.back());
                                                 });
                                               });
    if (!read) return R(fail(std::move(read).error()));
    return R(WireControl{std::move(*read)});
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Result line

namespace {

// Ids for every field any result variant has. variant_fields maps each variant's field index to
// one of these, and read_field switches on it.
enum class F : std::uint8_t {
  NodeId,
  DurationMs,
  ProtocolVersion,
  Message,
  File,
  Lineno,
  SourceLine,
  Frames,
  Left,
  Right,
  Op,
  FieldDiffs,
  NoMessageLines,
  Strict
};

// Index i here, in kVariantNames, in variant_fields and in make_body all mean the same variant.
// Reordering one of them without the others would pair a tag with the wrong fields and body.
constexpr std::array<std::string_view, 8> kTags{"passed", "failed",  "error",   "skipped",
                                                "warned", "xfailed", "xpassed", "timeout"};
constexpr std::array<std::string_view, 8> kVariantNames{"Passed", "Failed",  "Error",   "Skipped",
                                                        "Warned", "XFailed", "XPassed", "Timeout"};

// Fields are optional unless stated, which matches every variant field apart from node_id and
// duration_ms.
constexpr Field field(std::string_view name, bool required = false) { return Field{name, required}; }

// Each variant's fields in wire order, with the ids they fill.
struct VariantFields {
  std::vector<Field> fields;
  std::vector<F> ids;
  std::string expecting;
};

const std::array<VariantFields, 8>& variant_fields() {
  // Built once, on first use, as a function-local static. Every variant starts with node_id and
  // duration_ms (both required) and an optional protocol_version, then adds its own optional
  // fields. Passed therefore has 4 fields and its name "struct variant WireResult::Passed with 4
  // elements", while Failed has 12. Either way the count stays within the 64 bits read_record
  // tracks.
  static const std::array<VariantFields, 8> table = [] {
    auto make = [](std::size_t index, std::initializer_list<std::pair<std::string_view, F>> extra) {
      VariantFields v;
      v.fields = {field("node_id", true), field("duration_ms", true), field("protocol_version")};
      v.ids = {F::NodeId, F::DurationMs, F::ProtocolVersion};
      for (auto& [name, id] : extra) {
        v.fields.push_back(field(name));
        v.ids.push_back(id);
      }
      v.expecting =
          fmt::format("struct variant WireResult::{} with {} elements", kVariantNames[index], v.fields.size());
      return v;
    };
    return std::array<VariantFields, 8>{
        make(0, {{"no_message_lines", F::NoMessageLines}}),
        make(1, {{"message", F::Message},
                 {"file", F::File},
                 {"lineno", F::Lineno},
                 {"source_line", F::SourceLine},
                 {"frames", F::Frames},
                 {"left", F::Left},
                 {"right", F::Right},
                 {"op", F::Op},
                 {"field_diffs", F::FieldDiffs}}),
        make(2, {{"message", F::Message},
                 {"file", F::File},
                 {"lineno", F::Lineno},
                 {"source_line", F::SourceLine},
                 {"frames", F::Frames}}),
        make(3, {{"message", F::Message}}),
        make(4, {{"message", F::Message}, {"no_message_lines", F::NoMessageLines}}),
        make(5, {{"message", F::Message}}),
        make(6, {{"strict", F::Strict}}),
        make(7, {{"message", F::Message}}),
    };
  }();
  return table;
}

// Every key that names a field of some variant; other top-level members are only checked.
bool names_any_field(std::string_view key) {
  // This list has to name every field in variant_fields. A key missing from it would be dropped
  // during the parse and never read.
  static constexpr std::array<std::string_view, 14> kAll{
      "node_id", "duration_ms", "protocol_version", "message", "file",
      "lineno",  "source_line", "frames",           "left",    "right",
      "op",      "field_diffs", "no_message_lines", "strict"};
  return std::find(kAll.begin(), kAll.end(), key) != kAll.end();
}

// Finds the tag while the line is walked, so that a bad or repeated tag is refused at its place
// in the document before any field is looked at.
class TagHook : public json::TopLevelHook {
 public:
  // The index into kTags of the tag found, set only by read_tag.
  std::optional<std::size_t> variant;

  std::optional<std::string> on_start(const json::JsonValue& value) override {
    if (value.is_object() || value.is_array()) return std::nullopt;
    return record::invalid_type(value, "internally tagged enum WireResult");
  }
  bool keep_member(std::string_view key) override { return key == "outcome" || names_any_field(key); }
  // Only "outcome" is handled. A second one is refused as a duplicate. The tag is dropped, since
  // it is not a field of any variant.
  std::optional<std::string> on_member(std::string_view key, json::JsonValue& value, bool& drop) override {
    if (key != "outcome") return std::nullopt;
    if (variant) return record::duplicate_field("outcome");
    drop = true;
    return read_tag(value);
  }
  std::optional<std::string> on_element(std::size_t index, json::JsonValue& value, bool& drop) override {
    // In the positional form the tag is element 0. It is dropped, so the elements after it are the
    // ones read_record matches to fields.
    if (index != 0) return std::nullopt;
    drop = true;
    return read_tag(value);
  }
  std::optional<std::string> on_end(const json::JsonValue&) override {
    // This guarantees read_wire_result a set variant whenever the parse succeeds.
    if (!variant) return record::missing_field("outcome");
    return std::nullopt;
  }

 private:
  std::optional<std::string> read_tag(const json::JsonValue& value) {
    // A non-string tag is a type error. An unmatched string such as "ok" gives "unknown variant
    // `ok`, expected one of `passed`, `failed`, ..." with all eight tags listed.
    if (!value.is_string()) return record::invalid_type(value, "variant identifier");
    for (std::size_t i = 0; i < kTags.size(); ++i) {
      if (kTags[i] == value.string) {
        variant = i;
        return std::nullopt;
      }
    }
    std::string expected = "one of ";
    for (std::size_t i = 0; i < kTags.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", kTags[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", value.string, expected);
  }
};

constexpr std::array<Field, 5> kFrameFields{
    {{"file", true}, {"lineno", true}, {"name", true}, {"line", true}, {"locals", false}}};
// Frames accept 4 or 5 positional elements, since locals is the only optional field.
const record::Shape kFrameShape{kFrameFields, "struct RawFrame", "struct RawFrame with 5 elements", 4};

Err read_frame(json::JsonValue& v, RawFrame& out) {
  return record::read_record(v, kFrameShape, [&](std::size_t i, json::JsonValue& fv) -> Err {
    switch (i) {
      case 0: return record::read_string(fv, out.file);
      case 1: return record::read_unsigned(fv, std::numeric_limits<std::uint64_t>::max(), "u64", out.lineno);
      case 2: return record::read_string(fv, out.name);
      case 3: return record::read_string(fv, out.line);
      default:
        // Each local is a two-string array [name, value]; any other length fails the whole frame.
        return record::read_array(fv, [&](json::JsonValue& item) -> Err {
          types::LocalVar local;
          if (auto e = record::read_pair(item, local.name, local.value)) return e;
          out.locals.push_back(std::move(local));
          return std::nullopt;
        });
    }
  });
}

// Every field any variant has; the variant's body takes the ones it owns.
struct Scratch {
  // Fields a variant does not own stay at their defaults and are discarded.
  std::string message, file, source_line, left, right, op;
  std::optional<types::LineNo> lineno;
  std::vector<RawFrame> frames;
  std::vector<types::FieldDiff> field_diffs;
  std::vector<std::int64_t> no_message_lines;
  bool strict = false;
};

Err read_field(F id, json::JsonValue& v, WireResult& r, Scratch& s) {
  switch (id) {
    case F::NodeId: return record::read_string(v, r.node_id);
    case F::DurationMs: return record::read_f64(v, r.duration_ms);
    case F::ProtocolVersion: {
      std::uint64_t n = 0;
      if (auto e = record::read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", n)) return e;
      r.protocol_version = static_cast<std::uint32_t>(n);
      return std::nullopt;
    }
    case F::Message: return record::read_string(v, s.message);
    case F::File: return record::read_string(v, s.file);
    case F::SourceLine: return record::read_string(v, s.source_line);
    case F::Left: return record::read_string(v, s.left);
    case F::Right: return record::read_string(v, s.right);
    case F::Op: return record::read_string(v, s.op);
    case F::Lineno: {
      // A null lineno is accepted and leaves the optional empty. Any other value must be a u64.
      if (v.is_null()) return std::nullopt;
      std::uint64_t n = 0;
      if (auto e = record::read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", n)) return e;
      s.lineno = n;
      return std::nullopt;
    }
    case F::Frames:
      // Space is reserved only for an array; for anything else read_array reports the type error.
      if (v.is_array()) s.frames.reserve(v.items.size());
      return record::read_array(v, [&](json::JsonValue& item) -> Err {
        RawFrame frame;
        if (auto e = read_frame(item, frame)) return e;
        s.frames.push_back(std::move(frame));
        return std::nullopt;
      });
    case F::FieldDiffs:
      return record::read_array(v, [&](json::JsonValue& item) -> Err {
        types::FieldDiff d;
        if (auto e = record::read_triple(item, d.field, d.left, d.right)) return e;
        s.field_diffs.push_back(std::move(d));
        return std::nullopt;
      });
    case F::NoMessageLines:
      return record::read_array(v, [&](json::JsonValue& item) -> Err {
        std::int64_t n = 0;
        if (auto e = record::read_i64(item, n)) return e;
        s.no_message_lines.push_back(n);
        return std::nullopt;
      });
    case F::Strict: return record::read_bool(v, s.strict);
  }
  return std::nullopt;
}

WireResult::Body make_body(std::size_t variant, Scratch&& s) {
  // The case numbers follow the kTags order. Each body moves out only the scratch fields its
  // variant reads.
  switch (variant) {
    case 0: return wire::Passed{std::move(s.no_message_lines)};
    case 1:
      return wire::Failed{std::move(s.message),     std::move(s.file),   s.lineno,
                          std::move(s.source_line), std::move(s.frames), std::move(s.left),
                          std::move(s.right),       std::move(s.op),     std::move(s.field_diffs)};
    case 2:
      return wire::Error{std::move(s.message), std::move(s.file), s.lineno, std::move(s.source_line),
                         std::move(s.frames)};
    case 3: return wire::Skipped{std::move(s.message)};
    case 4: return wire::Warned{std::move(s.message), std::move(s.no_message_lines)};
    case 5: return wire::XFailed{std::move(s.message)};
    case 6: return wire::XPassed{s.strict};
    default: return wire::Timeout{std::move(s.message)};
  }
}

}  // namespace

Result<WireResult, json::JsonError> read_wire_result(std::string_view line) {
  TagHook hook;
  // The parse finds the variant and drops every member that no variant names. The variant's fields
  // are then read from what remains.
  auto doc = json::parse_json(line, &hook);
  if (!doc) return fail(std::move(doc).error());
  const VariantFields& vf = variant_fields()[*hook.variant];
  WireResult out;
  Scratch scratch;
  // A positional minimum of 2 demands node_id and duration_ms after the tag. For example,
  // ["passed","m::t",1.5] reads as Passed with no protocol_version.
  const record::Shape shape{vf.fields, vf.expecting, vf.expecting, 2};
  if (auto e = record::read_record(
          *doc, shape, [&](std::size_t i, json::JsonValue& v) { return read_field(vf.ids[i], v, out, scratch); }))
    return fail(json::JsonError{std::move(*e), false});
  // The body is built only after every field has been read, since members can come in any order.
  out.body = make_body(*hook.variant, std::move(scratch));
  return out;
}

namespace {

// The length of the JSON number that `text` begins with (0 when it begins with none), and
// whether it has a fraction or an exponent.
std::size_t number_length(std::string_view text, bool& is_float) {
  // Follows JSON number grammar. "-0" and "1.5e3" are numbers (length 2 and 5, the second a
  // float). "01", "-", "1." and "1e" all give 0.
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  is_float = false;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t start = i;
  std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && text[start] == '0')) return 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
    is_float = true;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
    is_float = true;
  }
  return i;
}

bool take(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// Parses the whole of `text` as T; false when it is not exactly one value in T's range.
template <typename T>
bool whole_number(std::string_view text, T& out) {
  // from_chars must consume every byte and stay in T's range. "300" fails for an 8-bit type, and
  // "1e400" fails for double as out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<WireResult> read_passed_result(std::string_view line) {
  // Matches only the exact key order and spacing shown, with no whitespace anywhere. Any
  // difference returns no value, which says only that this layout did not match, not that the line
  // is bad.
  std::string_view rest = line;
  if (!take(rest, R"({"outcome":"passed","node_id":")")) return std::nullopt;
  // Since any backslash makes the path below decline, the first quote here is the real end of the
  // string.
  std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view node_id = rest.substr(0, quote);
  // An escape, or a control character the full reader refuses, leaves the line to that reader.
  bool ascii = true;
  for (char ch : node_id) {
    if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20) return std::nullopt;
    ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  }
  // UTF-8 is checked only when a byte at or above 0x80 was seen, so a pure ASCII id skips the
  // check.
  if (!ascii && !util::is_valid_utf8(node_id)) return std::nullopt;
  rest.remove_prefix(quote + 1);

  WireResult out;
  bool is_float = false;
  if (!take(rest, R"(,"duration_ms":)")) return std::nullopt;
  std::size_t n = number_length(rest, is_float);
  // Python writes a float with a point or an exponent; an integer is left to the full reader.
  if (n == 0 || !is_float || !whole_number(rest.substr(0, n), out.duration_ms) || !std::isfinite(out.duration_ms))
    return std::nullopt;
  rest.remove_prefix(n);

  if (!take(rest, R"(,"protocol_version":)")) return std::nullopt;
  n = number_length(rest, is_float);
  std::uint64_t version = 0;
  // The version must be an integer that fits u32: 7 reads, while 7.0 and 4294967296 both decline.
  if (n == 0 || is_float || !whole_number(rest.substr(0, n), version) ||
      version > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  out.protocol_version = static_cast<std::uint32_t>(version);
  rest.remove_prefix(n);

  if (!take(rest, R"(,"no_message_lines":[)")) return std::nullopt;
  wire::Passed passed;
  // An empty list is "[]}" exactly. Otherwise integers are separated by bare commas, e.g.
  // "[3,7]}". A space or a float anywhere declines.
  if (!take(rest, "]}")) {
    for (;;) {
      n = number_length(rest, is_float);
      std::int64_t lineno = 0;
      if (n == 0 || is_float || !whole_number(rest.substr(0, n), lineno)) return std::nullopt;
      passed.no_message_lines.push_back(lineno);
      rest.remove_prefix(n);
      if (take(rest, ",")) continue;
      if (take(rest, "]}")) break;
      return std::nullopt;
    }
  }
  // Nothing may follow the closing brace, not even whitespace.
  if (!rest.empty()) return std::nullopt;
  out.node_id = std::string(node_id);
  out.body = std::move(passed);
  return out;
}

namespace {

// How every line of the worker's begins (Outcome.to_wire and the protocol's other records put
// these keys first).
constexpr std::string_view kResultStart = R"({"outcome":)";
constexpr std::string_view kTypedStart = R"({"type":)";

}  // namespace

std::optional<std::string_view> line_after_stray_bytes(std::string_view line) {
  // From the end: the bytes in front may hold such a beginning themselves.
  for (std::size_t at = line.rfind('{'); at != std::string_view::npos && at > 0; at = line.rfind('{', at - 1)) {
    std::string_view rest = line.substr(at);
    // The suffix must both begin with a known start and parse as one whole JSON document. For
    // `junk{"type":"x"}`, the suffix from index 4 is returned.
    if ((rest.starts_with(kResultStart) || rest.starts_with(kTypedStart)) && json::is_json(rest)) return rest;
  }
  return std::nullopt;
}

// A plain substring search: the start may sit anywhere in the line, not only at its beginning.
bool holds_result_start(std::string_view line) { return line.find(kResultStart) != std::string_view::npos; }

std::optional<std::string> unreadable_announcement(std::string_view line) {
  // Applies only to lines that open as a served-changed announcement yet fail to parse as JSON.
  // The doubled braces are fmt's escape for a literal brace.
  const std::string start = fmt::format(R"({{"type":"{}","module_path":)", worker_protocol::kServedChangedType);
  if (!line.starts_with(start) || json::is_json(line)) return std::nullopt;
  // The path is a JSON string: it ends at the first quote no backslash escapes.
  std::string_view rest = line.substr(start.size());
  if (!rest.starts_with('"')) return std::nullopt;
  for (std::size_t at = 1; at < rest.size(); ++at) {
    // A backslash skips the byte after it, so an escaped quote cannot end the path early.
    if (rest[at] == '\\') {
      ++at;
      continue;
    }
    if (rest[at] != '"') continue;
    // Parsing just the quoted text decodes its escapes: "a\"b.py" gives a"b.py. A string that
    // fails to parse yields no path.
    auto path = json::parse_json(rest.substr(0, at + 1));
    if (!path || !path->is_string()) return std::nullopt;
    return std::move(path->string);
  }
  // No unescaped closing quote means the path itself was cut off, so nothing is returned.
  return std::nullopt;
}

}  // namespace quorvel::worker_result
