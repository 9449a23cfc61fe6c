/*
 * Reads the [tool.quorvel] table out of the text of pyproject.toml into a QuorvelConfig. Unknown
 * keys and ill-typed values are refused with a message naming the key path and source position.
 * parse_quorvel_config parses the text, finds tool.quorvel and hands it to read_quorvel_config.
 * That function visits the table's keys in document order and sends each to its reader in the
 * fields() table. Each reader returns a Read result carrying a TomlError, and every level prepends
 * its key as the error travels up. A table may also be written as an array holding one value per
 * field, in table order.
 */
#include "config/pyproject.h"

#include "util/toml.h"
#include "util/toml_parse.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <sstream>

namespace quorvel::config::pyproject {
namespace {

/// An error of the record reader: its message, the key path below [tool.quorvel] and the
/// position of the offending value.
struct TomlError {
  // Path runs outermost key first, because with_key and read_quorvel_config each insert their key
  // at the front as the error travels upward.
  std::string message;
  std::vector<std::string> path;
  std::optional<toml::source_position> position;

  std::string text() const {
    std::string out = message;
    if (!path.empty()) {
      std::string joined;
      for (const auto& p : path) joined += (joined.empty() ? "" : ".") + p;
      out += fmt::format(" for key `{}`", joined);
    }
    // A missing position, or one whose line is zero, is left out; errors built with an empty
    // position, such as unknown-field errors, show none.
    if (position && position->line) out += fmt::format(" at line {} column {}", position->line, position->column);
    return out;
  }
};

template <typename T>
using Read = Result<T, TomlError>;

// The path starts empty and is filled in by the callers that know which key the node sits under.
TomlError error_at(const toml::node& node, std::string message) {
  return TomlError{std::move(message), {}, node.source().begin};
}

template <typename T>
std::string stream_text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Renders a TOML date, time or date-time through its stream operator; any other node kind gives
// nullopt.
std::optional<std::string> datetime_text(const toml::node& node) {
  if (auto v = node.as_date_time()) return stream_text(v->get());
  if (auto v = node.as_date()) return stream_text(v->get());
  if (auto v = node.as_time()) return stream_text(v->get());
  return std::nullopt;
}

/// How a value is named in invalid-type errors.
std::string describe(const toml::node& node) {
  if (auto s = node.as_string()) return fmt::format("string \"{}\"", s->get());
  if (auto i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = node.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (auto b = node.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // Every kind tested above has returned, so what remains is a date or time kind; value_or only
  // guards the rendering.
  return fmt::format("datetime `{}`", datetime_text(node).value_or(""));
}

TomlError invalid_type(const toml::node& node, std::string_view expected) {
  return error_at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

/// Text: a string, or a date-time taken as its TOML text form.
Read<std::string> read_text(const toml::node& node) {
  // A bare date where text is expected is taken as its text rather than refused.
  if (auto s = node.as_string()) return s->get();
  if (auto t = datetime_text(node)) return *t;
  return fail(invalid_type(node, "a string"));
}

// Stops at the first bad element; that element's error carries its own position but no index in
// the key path.
Read<std::vector<std::string>> read_text_list(const toml::node& node) {
  auto arr = node.as_array();
  if (!arr) return fail(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  for (const auto& el : *arr) {
    auto t = read_text(el);
    if (!t) return fail(std::move(t).error());
    out.push_back(std::move(t).value());
  }
  return out;
}

// The bound comes from the field. cache_max_age passes the uint32 maximum, so 5000000000 reports
// "expected an integer from 0 to 4294967295". With the uint64 maximum, -1 reports "expected a
// non-negative integer".
Read<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max) {
  auto i = node.as_integer();
  if (!i) return fail(invalid_type(node, "a non-negative integer"));
  std::int64_t v = i->get();
  // The negative test comes first, so the cast never turns -1 into a huge unsigned value that
  // would slip past the bound.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    std::string expected = max == std::numeric_limits<std::uint64_t>::max()
                               ? std::string("a non-negative integer")
                               : fmt::format("an integer from 0 to {}", max);
    return fail(error_at(node, fmt::format("invalid value: integer `{}`, expected {}", v, expected)));
  }
  return static_cast<std::uint64_t>(v);
}

// Integers widen to double, so timeout_multiplier = 2 reads as 2.0.
Read<double> read_float(const toml::node& node) {
  if (auto f = node.as_floating_point()) return f->get();
  if (auto i = node.as_integer()) return static_cast<double>(i->get());
  return fail(invalid_type(node, "a floating point number"));
}

Read<bool> read_bool(const toml::node& node) {
  if (auto b = node.as_boolean()) return b->get();
  return fail(invalid_type(node, "a boolean"));
}

template <typename E>
Read<E> read_enum(const toml::node& node) {
  // The error points at the node given as `at`: the whole node, even when the word came from a
  // table key.
  auto from_word = [&](std::string_view word, const toml::node& at) -> Read<E> {
    if (auto v = enum_from_word<E>(word)) return *v;
    return fail(error_at(at, unknown_variant_message<E>(word)));
  };
  if (auto s = node.as_string()) return from_word(s->get(), node);
  if (auto t = node.as_table()) {
    // The general form of a word-valued enumeration: { word = {} } or { word = [] }.
    if (t->size() != 1) return fail(error_at(node, "expected a table with exactly one key naming the variant"));
    auto first = t->begin();
    std::string key(first->first.str());
    const toml::node& value = first->second;
    // Only an empty table or an empty array counts as the unit value; { word = 1 } is refused with
    // an error at the value.
    bool empty_value =
        (value.is_table() && value.as_table()->empty()) || (value.is_array() && value.as_array()->empty());
    if (!empty_value) return fail(invalid_type(value, "unit"));
    return from_word(key, node);
  }
  return fail(invalid_type(node, "a string"));
}

// Date-times are taken as text too, so they get the same "expected auto" message as any other
// wrong word instead of a type error.
Read<WorkerCount> read_workers(const toml::node& node) {
  std::optional<std::string> text;
  if (auto s = node.as_string()) text = s->get();
  else text = datetime_text(node);
  if (text) {
    if (is_auto_word(*text)) return WorkerCount{WorkerCount::Auto{}};
    return fail(error_at(node, fmt::format("expected \"auto\", got \"{}\"", *text)));
  }
  if (auto i = node.as_integer()) {
    // Zero and negative counts are refused here; the Fixed count is therefore always at least 1.
    if (i->get() < 1) return fail(error_at(node, "worker count must be at least 1"));
    return WorkerCount{WorkerCount::Fixed{static_cast<std::size_t>(i->get())}};
  }
  return fail(invalid_type(node, "\"auto\" or a positive integer"));
}

Read<AutoArrangeToml> read_auto_arrange(const toml::node& node) {
  // An integer outside 0..255, such as 300, falls through; it is no boolean either, so it reaches
  // the catch-all error.
  if (auto i = node.as_integer(); i && i->get() >= 0 && i->get() <= 255)
    return AutoArrangeToml{AutoArrangeToml::Int{static_cast<std::uint8_t>(i->get())}};
  if (auto b = node.as_boolean()) return AutoArrangeToml{AutoArrangeToml::Bool{b->get()}};
  return fail(error_at(node, "data did not match any variant of untagged enum AutoArrangeToml"));
}

// ---- doctest ----

/// Code points, so that a multi-byte first character counts as one.
std::vector<std::string_view> utf8_chars(std::string_view s, std::size_t limit) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. Any
    // other byte, such as a stray continuation byte, counts as a one-byte character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short by the end of the string is clamped to the bytes that remain.
    len = std::min(len, s.size() - i);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// Every character takes at least one byte, so s.size() as the limit counts them all; "é.py" has 4.
std::size_t utf8_length(std::string_view s) { return utf8_chars(s, s.size()).size(); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Read<ScopeEntry> read_entry(const toml::node& node) {
  auto text = read_text(node);
  if (!text) return fail(std::move(text).error());
  auto entry = parse_entry(*text);
  // parse_entry's message is tied to the position of the offending string.
  if (!entry) return fail(error_at(node, entry.error()));
  return std::move(entry).value();
}

Read<std::vector<ScopeEntry>> read_entries(const toml::node& node) {
  auto arr = node.as_array();
  if (!arr) return fail(invalid_type(node, "a sequence"));
  std::vector<ScopeEntry> out;
  for (const auto& el : *arr) {
    auto e = read_entry(el);
    if (!e) return fail(std::move(e).error());
    out.push_back(std::move(e).value());
  }
  return out;
}

// Strings, and date-times as text, may only say "public". "off" gets its own message, and arrays
// become entry lists.
Read<DoctestScope> read_scope(const toml::node& node) {
  std::optional<std::string> text;
  if (auto s = node.as_string()) text = s->get();
  else text = datetime_text(node);
  if (text) {
    if (*text == "public") return DoctestScope{DoctestScope::Public{}};
    if (*text == "off")
      return fail(error_at(node, "scope value 'off' is no longer supported; remove the whole [tool.quorvel.doctest] "
                                 "table to disable coverage"));
    return fail(error_at(node, fmt::format("expected \"public\" or a list, got scope = \"{}\"", *text)));
  }
  if (node.is_array()) {
    auto entries = read_entries(node);
    if (!entries) return fail(std::move(entries).error());
    return DoctestScope{std::move(entries).value()};
  }
  return fail(invalid_type(node, "\"public\" or a list of entry strings"));
}

template <typename T>
Read<T> with_key(Read<T> r, std::string_view key) {
  if (!r) {
    TomlError e = std::move(r).error();
    e.path.insert(e.path.begin(), std::string(key));
    return fail(std::move(e));
  }
  return r;
}

/// The entries of a table in document order (the tree itself is sorted by key).
std::vector<std::pair<std::string, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<std::string, const toml::node*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(std::string(key.str()), &value);
  // Sorts by the start of each value's source region; the stable sort keeps the tree's key order
  // when positions tie.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    auto pa = a.second->source().begin, pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// A table takes only scope and skip. An array takes one or two elements, scope then skip, so
// ["public"] sets scope and leaves skip empty.
Read<DoctestConfig> read_doctest(const toml::node& node) {
  DoctestConfig out;
  auto read_field = [&](std::size_t index, const toml::node& value) -> std::optional<TomlError> {
    if (index == 0) {
      auto s = with_key(read_scope(value), "scope");
      if (!s) return std::move(s).error();
      out.scope = std::move(s).value();
    } else {
      auto k = with_key(read_entries(value), "skip");
      if (!k) return std::move(k).error();
      out.skip = std::move(k).value();
    }
    return std::nullopt;
  };
  if (auto table = node.as_table()) {
    for (const auto& [key, value] : in_document_order(*table)) {
      // Index 2 stands for an unknown key; it never reaches read_field.
      std::size_t index = key == "scope" ? 0 : key == "skip" ? 1 : 2;
      if (index == 2)
        return fail(TomlError{fmt::format("unknown field `{}`, expected `scope` or `skip`", key), {}, {}});
      if (auto err = read_field(index, *value)) return fail(std::move(*err));
    }
    return out;
  }
  if (auto arr = node.as_array()) {
    // An array of length 0 or above 2 is refused; within that range each element is read by its
    // index.
    if (arr->empty() || arr->size() > 2)
      return fail(
          error_at(node, fmt::format("invalid length {}, expected struct DoctestConfig with 2 elements", arr->size())));
    for (std::size_t i = 0; i < arr->size(); ++i)
      if (auto err = read_field(i, *arr->get(i))) return fail(std::move(*err));
    return out;
  }
  return fail(invalid_type(node, "struct DoctestConfig"));
}

// ---- the table ----

using FieldReader = std::function<std::optional<TomlError>(const toml::node&, QuorvelConfig&)>;

template <typename T, typename F>
FieldReader field(std::optional<T> QuorvelConfig::*member, F read) {
  return [member, read](const toml::node& node, QuorvelConfig& cfg) -> std::optional<TomlError> {
    auto v = read(node);
    if (!v) return std::move(v).error();
    cfg.*member = std::move(v).value();
    return std::nullopt;
  };
}

struct Field {
  std::string_view name;
  FieldReader read;
};

// Order matters: in the array form, element i is read by entry i. The vector is built once, on the
// first call.
const std::vector<Field>& fields() {
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  // Binds a maximum into a one-argument reader so that each integer field can carry its own bound.
  auto unsigned_reader = [](std::uint64_t max) { return [max](const toml::node& n) { return read_unsigned(n, max); }; };
  static const std::vector<Field> kFields = {
      {"testpaths", field(&QuorvelConfig::testpaths, read_text_list)},
      {"python_files", field(&QuorvelConfig::python_files, read_text_list)},
      {"norecursedirs", field(&QuorvelConfig::norecursedirs, read_text_list)},
      {"markers", field(&QuorvelConfig::markers, read_text_list)},
      {"timeout", field(&QuorvelConfig::timeout, unsigned_reader(u64))},
      {"cache_max_age", field(&QuorvelConfig::cache_max_age,
                              [](const toml::node& n) -> Read<std::uint32_t> {
                                auto v = read_unsigned(n, std::numeric_limits<std::uint32_t>::max());
                                if (!v) return fail(std::move(v).error());
                                return static_cast<std::uint32_t>(*v);
                              })},
      {"min_parallel_tests", field(&QuorvelConfig::min_parallel_tests, unsigned_reader(u64))},
      {"timeout_multiplier", field(&QuorvelConfig::timeout_multiplier, read_float)},
      {"spawn_overhead_ms", field(&QuorvelConfig::spawn_overhead_ms, read_float)},
      {"strict", field(&QuorvelConfig::strict, read_enum<StrictMode>)},
      {"workers", field(&QuorvelConfig::workers, read_workers)},
      {"schedule", field(&QuorvelConfig::schedule, read_enum<ScheduleStrategy>)},
      {"failed", field(&QuorvelConfig::failed, read_enum<FailedMode>)},
      {"tb", field(&QuorvelConfig::tb, read_enum<TbStyle>)},
      {"verbosity", field(&QuorvelConfig::verbosity, read_enum<Verbosity>)},
      {"maxfail", field(&QuorvelConfig::maxfail, unsigned_reader(u64))},
      {"durations", field(&QuorvelConfig::durations, unsigned_reader(u64))},
      {"serial", field(&QuorvelConfig::serial, read_bool)},
      {"color", field(&QuorvelConfig::color, read_enum<ColorMode>)},
      {"plugins", field(&QuorvelConfig::plugins, read_text_list)},
      {"plugin_settings",
       [](const toml::node& node, QuorvelConfig& cfg) -> std::optional<TomlError> {
         // Copies the whole table without looking inside it; what its keys mean is left to whoever
         // reads plugin_settings.
         auto t = node.as_table();
         if (!t) return invalid_type(node, "a map");
         *cfg.plugin_settings = *t;
         return std::nullopt;
       }},
      {"async_backend", field(&QuorvelConfig::async_backend, read_text)},
      {"affected_base", field(&QuorvelConfig::affected_base, read_text)},
      {"retries", field(&QuorvelConfig::retries, unsigned_reader(u64))},
      {"retries_delay", field(&QuorvelConfig::retries_delay, unsigned_reader(u64))},
      {"keep_tmp", field(&QuorvelConfig::keep_tmp, read_enum<KeepTmpMode>)},
      {"auto_arrange", field(&QuorvelConfig::auto_arrange, read_auto_arrange)},
      {"show_locals", field(&QuorvelConfig::show_locals, read_bool)},
      {"show_internals", field(&QuorvelConfig::show_internals, read_bool)},
      {"use_gitignore", field(&QuorvelConfig::use_gitignore, read_bool)},
      {"doctest", field(&QuorvelConfig::doctest, read_doctest)},
      {"inspect_timeout", field(&QuorvelConfig::inspect_timeout, unsigned_reader(u64))},
  };
  return kFields;
}

std::string field_list() {
  std::string out;
  // Backticked names joined by ", ", such as "`testpaths`, `python_files`, …", in table order.
  for (const auto& f : fields()) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", f.name);
  return out;
}

Read<QuorvelConfig> read_quorvel_config(const toml::node& node) {
  QuorvelConfig cfg;
  const auto& all = fields();
  if (auto table = node.as_table()) {
    // Keys are visited in document order, so the first bad key in the file is the one reported;
    // reading stops there.
    for (const auto& [key, value] : in_document_order(*table)) {
      auto it = std::find_if(all.begin(), all.end(), [&](const Field& f) { return f.name == key; });
      if (it == all.end())
        return fail(TomlError{fmt::format("unknown field `{}`, expected one of {}", key, field_list()), {}, {}});
      if (auto err = it->read(*value, cfg)) {
        err->path.insert(err->path.begin(), key);
        return fail(std::move(*err));
      }
    }
    return cfg;
  }
  if (auto arr = node.as_array()) {
    // The array form needs exactly one element per field, in fields() order; any other length is
    // refused before anything is read.
    if (arr->size() != all.size())
      return fail(error_at(node, fmt::format("invalid length {}, expected struct QuorvelConfig with {} elements",
                                             arr->size(), all.size())));
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (auto err = all[i].read(*arr->get(i), cfg)) {
        err->path.insert(err->path.begin(), std::string(all[i].name));
        return fail(std::move(*err));
      }
    }
    return cfg;
  }
  return fail(invalid_type(node, "struct QuorvelConfig"));
}

}  // namespace

// Writes the same forms parse_entry accepts: "a.py::f" for a Symbol, "a.py::C::m" for a Nested; a
// Dir shows its path as stored.
std::string render_entry(const ScopeEntry& entry) {
  struct Visitor {
    std::string operator()(const ScopeEntry::Dir& d) const { return d.path.native(); }
    std::string operator()(const ScopeEntry::File& f) const { return f.path.native(); }
    std::string operator()(const ScopeEntry::Symbol& s) const { return fmt::format("{}::{}", s.file.native(), s.name); }
    std::string operator()(const ScopeEntry::Nested& n) const {
      return fmt::format("{}::{}::{}", n.file.native(), n.class_name, n.name);
    }
  };
  return std::visit(Visitor{}, entry.v);
}

// Checks run in order: absolute path, ".." component, then the :: split, then directory or file.
// "src/m.py::C::f" gives Nested{"src/m.py", "C", "f"}.
Result<ScopeEntry, std::string> parse_entry(std::string_view s) {
  auto refuse = [](std::string message) -> Result<ScopeEntry, std::string> {
    return Unexpected<std::string>{std::move(message)};
  };
  auto chars = utf8_chars(s, 3);
  bool absolute = !s.empty() && (s.front() == '/' || s.front() == '\\');
  // A drive prefix such as "C:/x" also counts as absolute; comparing code points keeps ':' in
  // place after a multi-byte first character.
  if (chars.size() >= 3 && chars[1] == ":" && (chars[2] == "/" || chars[2] == "\\")) absolute = true;
  if (absolute) return refuse(fmt::format("entry '{}' must be a rootdir-relative path, not absolute", s));

  // Components are split at '/' only, and only a component exactly equal to ".." is refused, so
  // "a/..b" passes.
  for (std::size_t start = 0;;) {
    std::size_t end = s.find('/', start);
    if (s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
      return refuse(fmt::format("entry '{}' must not contain '..' components", s));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  if (auto sep = s.find("::"); sep != std::string_view::npos) {
    std::string_view file = s.substr(0, sep);
    std::string_view rest = s.substr(sep + 2);
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
      std::size_t end = rest.find("::", start);
      // "a.py::" gives one empty segment, and "a.py::C::m::x" gives three segments; both are
      // refused below.
      segments.push_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 2;
    }
    for (auto seg : segments)
      if (seg.empty()) return refuse(fmt::format("entry '{}' has an empty segment after ::", s));
    // The file part needs at least three code points and a ".py" ending; ".py" alone passes.
    if (utf8_length(file) < 3 || !ends_with(file, ".py"))
      return refuse(fmt::format("entry '{}' \u2014 path before :: must end in .py (got '{}')", s, file));
    if (segments.size() == 1) return ScopeEntry{ScopeEntry::Symbol{std::string(file), std::string(segments[0])}};
    if (segments.size() == 2)
      return ScopeEntry{ScopeEntry::Nested{std::string(file), std::string(segments[0]), std::string(segments[1])}};
    return refuse(fmt::format("entry '{}' has too many :: segments", s));
  }
  // Without ::, a trailing slash makes a directory and a .py ending makes a file; anything else is
  // refused as ambiguous.
  if (ends_with(s, "/")) return ScopeEntry{ScopeEntry::Dir{std::string(s)}};
  if (utf8_length(s) >= 3 && ends_with(s, ".py")) return ScopeEntry{ScopeEntry::File{std::string(s)}};
  return refuse(fmt::format(
      "entry '{}' is ambiguous \u2014 add trailing / for a directory, .py for a file, or ::name for a symbol", s));
}

std::string ConfigError::display() const {
  if (auto legacy = std::get_if<LegacyKey>(&v))
    return fmt::format("`{}` is no longer supported; move settings under {} instead", legacy->key, legacy->replacement);
  return std::get<Toml>(v).message;
}

Result<Ok, ConfigError> check_no_legacy_keys(std::string_view text) {
  // Text that fails to parse passes here; its syntax error is reported when parse_quorvel_config
  // reads the same text.
  auto doc = util::parse_toml(text, nullptr);
  if (!doc) return Ok{};
  auto tool = doc->get_as<toml::table>("tool");
  if (!tool) return Ok{};
  auto quorvel = tool->get_as<toml::table>("quorvel");
  if (!quorvel) return Ok{};
  // Only a nested table is looked into; the legacy key gets its own message rather than the
  // generic unknown-field error.
  if (quorvel->contains("doctest_modules"))
    return fail(ConfigError{ConfigError::LegacyKey{"tool.quorvel.doctest_modules", "[tool.quorvel.doctest]"}});
  return Ok{};
}

Result<PyprojectOutcome, ConfigError> parse_quorvel_config(std::string_view text) {
  std::string syntax_error;
  auto doc = util::parse_toml(text, &syntax_error);
  // A syntax error and a missing table are outcomes, not ConfigErrors; only a table that does not
  // fit fails the Result.
  if (!doc) return PyprojectOutcome{PyprojectOutcome::InvalidToml{std::move(syntax_error)}};
  auto tool = doc->get_as<toml::table>("tool");
  if (!tool) return PyprojectOutcome{PyprojectOutcome::NoTable{}};
  // Any node kind is taken here, so a non-table quorvel value reaches read_quorvel_config and
  // fails there with a type error.
  const toml::node* quorvel = tool->get("quorvel");
  if (!quorvel) return PyprojectOutcome{PyprojectOutcome::NoTable{}};
  auto cfg = read_quorvel_config(*quorvel);
  if (!cfg) return fail(ConfigError{ConfigError::Toml{cfg.error().text()}});
  return PyprojectOutcome{PyprojectOutcome::Parsed{std::move(cfg).value()}};
}

}  // namespace quorvel::config::pyproject
