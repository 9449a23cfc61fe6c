#pragma once
// A one-line live progress bar on a terminal. State updates are cheap (a lock and a store);
// drawing happens on the bar's own timer thread, so a fast stream of results never costs
// more than one redraw per tick. Lines printed through the bar appear above it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"

namespace quorvel::reporter {

class ProgressBar {
 public:
  /// A bar of `len` steps on `fd`; nothing is drawn unless `draw` (lines still print plainly).
  ProgressBar(std::uint64_t len, int fd, bool draw);
  /// A bar on standard error, drawn only when standard error is a terminal.
  static std::shared_ptr<ProgressBar> on_stderr(std::uint64_t len);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  /// Sets the line layout from keys {pos}, {len}, {msg}, {spinner}, {bar}, each with an
  /// optional ":.colour"; an unknown key or colour is an error and keeps the old style.
  Result<Ok> set_template(std::string_view tmpl);
  /// The built-in style with a spinner and the message.
  void set_stock_spinner_style();
  /// The built-in style with a bar, the counts and the message.
  void set_stock_bar_style();
  /// The spinner's frames; the last one is shown once the bar has finished.
  void set_tick_strings(std::vector<std::string> ticks);
  /// Starts the timer thread that redraws the bar every `interval`.
  void enable_steady_tick(std::chrono::milliseconds interval);

  void inc(std::uint64_t delta);
  void set_message(std::string message);
  /// Prints the line above the bar and redraws the bar below it.
  void println(std::string_view line);
  /// Stops the timer and removes the bar from the terminal.
  void finish_and_clear();

  std::uint64_t position() const;
  std::string message() const;
  /// The current bar line as it would be drawn (for tests and the first draw).
  std::string render() const;

 private:
  struct Segment {
    enum class Key { Literal, Pos, Len, Msg, Spinner, Bar } key = Key::Literal;
    std::string text;  // the literal, or the SGR prefix of a styled key
  };
  std::string render_locked() const;
  void draw_locked();
  void clear_locked();
  void write_locked(std::string_view bytes) const;
  void tick_loop(std::chrono::milliseconds interval);
  void stop_ticking();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t len_;
  std::uint64_t pos_ = 0;
  std::string msg_;
  std::vector<Segment> segments_;
  std::vector<std::string> ticks_;
  std::size_t tick_ = 0;
  bool finished_ = false;
  bool stop_ = false;
  bool shown_ = false;  // a bar line is on the screen now
  int fd_;
  bool draw_;
  std::thread ticker_;
};

}  // namespace quorvel::reporter
