/*
 * Keeps one process-wide slot, created on first use, that the log module's writer consults for
 * each line. With a bar in the slot the line goes through the bar's println; otherwise it goes to
 * standard error. Registering and deregistering swap the bar under the slot's mutex, and PbWriter
 * takes the same mutex when it flushes, so a line never races a bar change.
 */
#include "reporter/log_writer.h"

#include <utf8proc.h>

#include "log/log.h"
#include "reporter/print.h"
#include "util/output.h"

namespace quorvel::reporter::log_writer {
namespace {

// The log writer holds only a weak pointer; once the static slot is gone at exit, lines fall back
// to standard error.
std::shared_ptr<Slot> handle() {
  static const std::shared_ptr<Slot> slot = [] {
    auto s = std::make_shared<Slot>();
    log::set_writer([weak = std::weak_ptr<Slot>(s)](std::string_view line) {
      if (auto strong = weak.lock()) {
        PbWriter w(std::move(strong));
        w.write(line);
      } else {
        util::write_stderr(line);
      }
    });
    return s;
  }();
  return slot;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void install() { (void)handle(); }

void register_bar(std::shared_ptr<ProgressBar> bar) {
  auto slot = handle();
  // old is declared before the lock, so the displaced bar is released after the mutex is unlocked,
  // not while the slot is held.
  std::shared_ptr<ProgressBar> old;
  std::lock_guard lock(slot->mu);
  old = std::exchange(slot->bar, std::move(bar));
}

void deregister() {
  auto slot = handle();
  std::shared_ptr<ProgressBar> old;
  std::lock_guard lock(slot->mu);
  old = std::move(slot->bar);
}

void deregister_if(const ProgressBar* bar) {
  auto slot = handle();
  std::shared_ptr<ProgressBar> old;
  std::lock_guard lock(slot->mu);
  if (slot->bar.get() == bar) old = std::move(slot->bar);
}

PbMakeWriter::PbMakeWriter() : slot_(handle()) {}

std::string clean_event_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + i),
                              static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
    // An invalid sequence costs one byte: that byte becomes U+FFFD and decoding resumes at the
    // next byte.
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    }
  }
  while (!out.empty() && is_space(out.back())) out.pop_back();
  return out;
}

PbWriter::~PbWriter() {
  if (buffer_.empty() || !slot_) return;
  std::string text = clean_event_text(buffer_);
  buffer_.clear();
  // A line that was all whitespace is dropped.
  if (text.empty()) return;
  std::lock_guard lock(slot_->mu);
  if (slot_->bar) {
    slot_->bar->println(text);
  } else {
    text += '\n';
    util::write_stderr(text);
  }
}

}  // namespace quorvel::reporter::log_writer
