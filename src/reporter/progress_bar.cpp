/*
 * Draws a single-line status bar on a file descriptor, usually standard error, from a template
 * parsed into segments. Every state change and every draw happens under mu_. An optional ticker
 * thread advances the spinner and redraws at a steady interval, and println clears the bar, prints
 * a line and redraws the bar below it. draw_ is fixed at construction, so on a non-terminal
 * nothing is drawn and no ticker runs. finish_and_clear stops the ticker, erases the bar and marks
 * it finished, after which drawing stops.
 */
#include "reporter/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "colors/width.h"
#include "util/output.h"

namespace quorvel::reporter {
namespace {

// A carriage return and erase-whole-line: leaves the cursor at column 0 of a blank line.
constexpr std::string_view kClearLine = "\r\x1b[2K";

std::optional<std::string> sgr_for(std::string_view style) {
  static const std::pair<std::string_view, std::string_view> kStyles[] = {
      {"black", "\x1b[30m"}, {"red", "\x1b[31m"},     {"green", "\x1b[32m"}, {"yellow", "\x1b[33m"},
      {"blue", "\x1b[34m"},  {"magenta", "\x1b[35m"}, {"cyan", "\x1b[36m"},  {"white", "\x1b[37m"},
      {"bold", "\x1b[1m"},   {"dim", "\x1b[2m"}};
  for (auto& [name, seq] : kStyles)
    if (name == style) return std::string(seq);
  return std::nullopt;
}

// Falls back to 80 columns when the descriptor is not a terminal or reports a width of zero.
std::size_t terminal_columns(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t len, int fd, bool draw) : len_(len), fd_(fd), draw_(draw) {
  set_stock_bar_style();
}

std::shared_ptr<ProgressBar> ProgressBar::on_stderr(std::uint64_t len) {
  const int fd = util::stderr_fd();
  // Draws only when standard error is a terminal.
  return std::make_shared<ProgressBar>(len, fd, isatty(fd) == 1);
}

// The ticker thread uses this object, so it is stopped and joined before the members go away.
ProgressBar::~ProgressBar() { stop_ticking(); }

Result<Ok> ProgressBar::set_template(std::string_view tmpl) {
  std::vector<Segment> segs;
  std::string literal;
  // The template is parsed in full before the lock is taken, so a bad one leaves the current
  // segments in place; "[{bar}] {pos}/{len}" gives literal "[", bar, literal "] ", pos, literal
  // "/", len.
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '}') {
      // A lone '}' is an error; "}}" is a literal brace.
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') ++i;
      else return fail(fmt::format("unmatched '}}' at byte {}", i));
      literal += '}';
      continue;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      literal += '{';
      ++i;
      continue;
    }
    // A placeholder runs to the next '}'; a style follows the key after ':' and must start with
    // '.', as in "{msg:.dim}".
    auto close = tmpl.find('}', i);
    if (close == std::string_view::npos) return fail(fmt::format("unclosed '{{' at byte {}", i));
    std::string_view spec = tmpl.substr(i + 1, close - i - 1);
    std::string_view key = spec.substr(0, spec.find(':'));
    Segment seg;
    if (key == "pos") seg.key = Segment::Key::Pos;
    else if (key == "len") seg.key = Segment::Key::Len;
    else if (key == "msg") seg.key = Segment::Key::Msg;
    else if (key == "spinner") seg.key = Segment::Key::Spinner;
    else if (key == "bar") seg.key = Segment::Key::Bar;
    else return fail(fmt::format("unknown key '{}'", key));
    if (key.size() < spec.size()) {
      std::string_view style = spec.substr(key.size() + 1);
      if (style.empty() || style.front() != '.') return fail(fmt::format("bad style '{}'", style));
      auto sgr = sgr_for(style.substr(1));
      if (!sgr) return fail(fmt::format("unknown style '{}'", style.substr(1)));
      seg.text = *sgr;
    }
    if (!literal.empty()) segs.push_back(Segment{Segment::Key::Literal, std::move(literal)});
    literal.clear();
    segs.push_back(std::move(seg));
    i = close;
  }
  if (!literal.empty()) segs.push_back(Segment{Segment::Key::Literal, std::move(literal)});
  std::lock_guard lock(mu_);
  segments_ = std::move(segs);
  return Ok{};
}

void ProgressBar::set_stock_spinner_style() {
  (void)set_template("{spinner} {msg}");
  set_tick_strings({"-", "\\", "|", "/", " "});
}

void ProgressBar::set_stock_bar_style() {
  (void)set_template("[{bar}] {pos}/{len} {msg}");
  set_tick_strings({"-", "\\", "|", "/", " "});
}

void ProgressBar::set_tick_strings(std::vector<std::string> ticks) {
  // An empty list gets one empty string, so the spinner lookups always have an element.
  if (ticks.empty()) ticks.emplace_back();
  std::lock_guard lock(mu_);
  ticks_ = std::move(ticks);
  tick_ = 0;
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
  if (!draw_) return;  // nothing is ever drawn, so nothing needs a timer
  // Any earlier ticker is stopped and joined first, because assigning to a joinable std::thread
  // would terminate the process.
  stop_ticking();
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  ticker_ = std::thread([this, interval] { tick_loop(interval); });
}

void ProgressBar::tick_loop(std::chrono::milliseconds interval) {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!finished_) {
      // The last tick string is kept for the finished state, so the spinner cycles over the
      // others: with five strings, 0, 1, 2, 3, 0.
      if (ticks_.size() > 1) tick_ = (tick_ + 1) % (ticks_.size() - 1);
      draw_locked();
    }
    // The wait releases mu_ and wakes early once stop_ is set.
    cv_.wait_for(lock, interval, [this] { return stop_; });
  }
}

// Called both from finish_and_clear and from the destructor; the joinable check makes a second
// call a no-op. It must run without mu_ held, because the ticker needs mu_ to exit.
void ProgressBar::stop_ticking() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::inc(std::uint64_t delta) {
  std::lock_guard lock(mu_);
  pos_ += delta;
}

void ProgressBar::set_message(std::string message) {
  std::lock_guard lock(mu_);
  msg_.swap(message);
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(mu_);
  return pos_;
}

std::string ProgressBar::message() const {
  std::lock_guard lock(mu_);
  return msg_;
}

std::string ProgressBar::render() const {
  std::lock_guard lock(mu_);
  return render_locked();
}

std::string ProgressBar::render_locked() const {
  std::string out;
  for (const auto& s : segments_) {
    std::string piece;
    switch (s.key) {
      // A literal segment's text is the literal itself, not a style, so it is appended directly
      // and skips the styling below.
      case Segment::Key::Literal: out += s.text; continue;
      case Segment::Key::Pos: piece = std::to_string(pos_); break;
      case Segment::Key::Len: piece = std::to_string(len_); break;
      case Segment::Key::Msg: piece = msg_; break;
      case Segment::Key::Spinner:
        piece = finished_ ? ticks_.back() : ticks_[ticks_.size() > 1 ? tick_ % (ticks_.size() - 1) : 0];
        break;
      case Segment::Key::Bar: {
        constexpr std::uint64_t kWidth = 40;
        // The bar is 40 columns: len 10 and pos 3 give 12 '#', a '>' and 27 '-'; a pos past len is
        // clamped, and len 0 shows a full bar.
        std::uint64_t filled = len_ == 0 ? kWidth : std::min(pos_, len_) * kWidth / len_;
        piece.assign(filled, '#');
        if (filled < kWidth) piece += '>' + std::string(kWidth - filled - 1, '-');
        break;
      }
    }
    // A styled, non-empty piece is wrapped in its SGR sequence and a reset.
    if (!s.text.empty() && !piece.empty()) out += s.text + piece + "\x1b[0m";
    else out += piece;
  }
  return out;
}

void ProgressBar::write_locked(std::string_view bytes) const {
  while (!bytes.empty()) {
    // Retries on EINTR and carries on after partial writes; any other error, or a zero-byte write,
    // drops the rest.
    ssize_t n = ::write(util::checked_fd(fd_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ProgressBar::draw_locked() {
  if (!draw_ || finished_) return;
  // One column short of the width: writing the last column would wrap on some terminals
  // and leave a stale copy of the bar behind.
  std::size_t cols = terminal_columns(fd_);
  std::string line = render_locked();
  std::string_view fitted = colors::fit_width(line, cols > 1 ? cols - 1 : cols);
  std::string out = "\r";
  out += fitted;
  // Cutting may have removed a reset sequence, so one is added to keep colour from leaking past
  // the bar.
  if (fitted.size() < line.size()) out += "\x1b[0m";
  // Erases whatever a longer earlier draw left to the right.
  out += "\x1b[K";
  write_locked(out);
  shown_ = true;
}

void ProgressBar::clear_locked() {
  if (shown_) write_locked(kClearLine);
  shown_ = false;
}

void ProgressBar::println(std::string_view line) {
  std::lock_guard lock(mu_);
  std::string out;
  // The bar line is erased first, the message takes its place, and the bar is redrawn on the next
  // line; all of this is under mu_, so the ticker cannot draw in between.
  if (draw_ && shown_) out += kClearLine;
  out += line;
  out += '\n';
  write_locked(out);
  shown_ = false;
  draw_locked();
}

void ProgressBar::finish_and_clear() {
  // Runs outside mu_, because stop_ticking takes the lock and joins a thread that needs it.
  stop_ticking();
  std::lock_guard lock(mu_);
  clear_locked();
  // finished_ makes later draws no-ops and makes the spinner show its last string.
  finished_ = true;
}

}  // namespace quorvel::reporter
