/*
 * Holds a single process-wide state: the filter and an optional line writer behind one mutex, plus
 * an installed flag. install_from_env runs only once; it turns QUORVEL_LOG into the filter and
 * makes a spdlog default logger whose sink formats each record and passes it to write_line. emit
 * checks the filter, builds a line with a UTC timestamp, level, target, message and fields, and
 * also passes it to write_line. Until install_from_env has run, enabled is false and nothing is
 * logged.
 */
#include "log/log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "util/output.h"
#include "util/text.h"

namespace quorvel::log {
namespace {

// The words a record may carry; the filter takes these and a few more.
constexpr std::pair<std::string_view, Level> kRecordWords[] = {
    {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn}, {"error", Level::Error}};

// The blanks around directives and their parts; a line break is not one.
constexpr std::string_view kBlank = " \t";

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

// Five characters each, so the targets after them line up.
const char* level_word(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    default: return "  OFF";
  }
}

struct State {
  std::mutex mu;
  Filter filter;
  std::function<void(std::string_view)> writer;
};

State& state() {
  // Allocated and never freed, so the state stays usable by logging during static destruction.
  static State* s = new State();  // lives for the process; never destroyed at exit
  return *s;
}

std::atomic<bool> g_installed{false};

void write_line(std::string_view line) {
  State& s = state();
  std::function<void(std::string_view)> w;
  {
    std::lock_guard lock(s.mu);
    // Copying the writer and calling it outside the lock lets a writer log or swap writers without
    // locking the non-recursive mutex again.
    w = s.writer;
  }
  if (w) {
    w(line);
  } else {
    util::write_stderr(line);
  }
}

// Forwards records of spdlog's default logger (the plain facade) into our writer.
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    write_line(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}
};

}  // namespace

std::optional<Level> parse_level(std::string_view word) {
  std::string w;
  // Lower-cased first, so "WARNING" gives Warn.
  for (char c : word) w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (w == "trace") return Level::Trace;
  if (w == "warning") return Level::Warn;
  if (w == "off") return Level::Off;
  for (auto [name, level] : kRecordWords)
    if (w == name) return level;
  return std::nullopt;
}

Level record_level(std::string_view word) {
  // Compared exactly, with case: "INFO" is trace.
  for (auto [name, level] : kRecordWords)
    if (word == name) return level;
  return Level::Trace;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool have_default = false;
  text = util::trim(text, kBlank);
  // Blank text gives nullopt, and the caller falls back to the default filter.
  if (text.empty()) return std::nullopt;
  // Once any directive is given, levels are off unless a bare level sets them: "a=debug" admits
  // only target a, from debug up.
  f.default_level = Level::Off;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = util::trim(text.substr(0, comma), kBlank);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.default_level = *lvl;
        have_default = true;
      } else {
        // A bare target name enables everything for it.
        f.targets.emplace_back(std::string(part), Level::Trace);
      }
      continue;
    }
    auto target = util::trim(part.substr(0, eq), kBlank);
    auto lvl = parse_level(util::trim(part.substr(eq + 1), kBlank));
    // One bad directive refuses the whole text.
    if (!lvl || target.empty()) return std::nullopt;
    f.targets.emplace_back(std::string(target), *lvl);
  }
  // Text of commas alone, such as ",,", holds no directive and is refused.
  if (!have_default && f.targets.empty()) return std::nullopt;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The longest matching target prefix wins.
  std::size_t best = 0;
  Level limit = default_level;
  for (auto& [t, l] : targets) {
    // The prefix must end at the end of the target or at "::": "a" matches "a" and "a::b" but not
    // "ab". With >=, a later entry of the same length overrides an earlier one.
    bool matches = target.substr(0, t.size()) == t && (target.size() == t.size() || target.substr(t.size(), 2) == "::");
    if (matches && t.size() >= best) {
      best = t.size();
      limit = l;
    }
  }
  // Off admits nothing; otherwise levels from the limit up pass, so with Warn, Info is dropped and
  // Error kept.
  return limit != Level::Off && level >= limit;
}

Level Filter::max_level() const {
  Level m = default_level;
  for (auto& [t, l] : targets)
    if (l < m) m = l;
  return m;
}

bool install_from_env() {
  bool expected = false;
  // Only the first caller sees false here and goes on to install.
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  const char* env = std::getenv(kEnvVar);
  std::optional<Filter> parsed = env ? Filter::parse(env) : std::nullopt;
  {
    std::lock_guard lock(state().mu);
    // A missing or unparsable variable leaves the default Filter, at Warn.
    state().filter = parsed ? *parsed : Filter{};
  }
  try {
    auto sink = std::make_shared<ForwardSink>();
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v");
    auto logger = std::make_shared<spdlog::logger>("log", sink);
    // spdlog knows no targets, so it drops only what no directive could admit.
    logger->set_level(to_spdlog(state().filter.max_level()));
    spdlog::set_default_logger(logger);
  } catch (...) {
    // Forwarding the plain facade is best effort.
  }
  return true;
}

bool installed() { return g_installed.load(); }

void set_writer(std::function<void(std::string_view line)> writer) {
  std::lock_guard lock(state().mu);
  state().writer = std::move(writer);
}

std::function<void(std::string_view line)> exchange_writer(std::function<void(std::string_view line)> writer) {
  std::lock_guard lock(state().mu);
  return std::exchange(state().writer, std::move(writer));
}

bool enabled(Level level, std::string_view target) {
  // A cheap check before the lock, so no locking is done when nothing is installed.
  if (!g_installed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(state().mu);
  return state().filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The microseconds within the second fill the six-digit fraction; gmtime_r gives the UTC date
  // and time.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_word(level), target, message);
  // Fields follow as name=value pairs, separated by spaces and not quoted.
  for (auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  line += '\n';
  write_line(line);
}

}  // namespace quorvel::log
