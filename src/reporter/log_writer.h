#pragma once
// Log lines and the live progress bar share standard error. While a bar is registered, each
// log event is printed through it (above the bar); otherwise straight to standard error.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "reporter/progress_bar.h"

namespace quorvel::reporter::log_writer {

/// The process-wide slot holding the live bar, if any.
struct Slot {
  std::mutex mu;
  std::shared_ptr<ProgressBar> bar;
};

/// Routes the process's log lines through the slot (idempotent; done on first use anyway).
void install();
/// Puts the live bar into the slot, replacing any earlier one.
void register_bar(std::shared_ptr<ProgressBar> bar);
/// Empties the slot: from now on log lines go straight to standard error.
void deregister();
/// Empties the slot only when it still holds `bar` (a later reporter's bar stays).
void deregister_if(const ProgressBar* bar);

/// The writer of one log event: buffers its bytes and prints them when destroyed.
class PbWriter {
 public:
  explicit PbWriter(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  PbWriter(PbWriter&&) = default;
  ~PbWriter();
  void write(std::string_view bytes) { buffer_.append(bytes); }

 private:
  std::string buffer_;
  std::shared_ptr<Slot> slot_;
};

/// Makes one writer per log event, all sharing the process-wide slot.
class PbMakeWriter {
 public:
  PbMakeWriter();
  PbWriter make_writer() const { return PbWriter(slot_); }

 private:
  std::shared_ptr<Slot> slot_;
};

/// Invalid UTF-8 replaced by U+FFFD, trailing whitespace removed.
std::string clean_event_text(std::string_view bytes);

}  // namespace quorvel::reporter::log_writer
