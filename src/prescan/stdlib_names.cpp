#include "prescan/stdlib_names.h"

#include <atomic>
#include <mutex>

namespace quorvel::prescan {

namespace {

std::atomic<const StdlibNames*> g_names{nullptr};
std::mutex g_fill;

}  // namespace

const StdlibNames* stdlib_names() { return g_names.load(std::memory_order_acquire); }

const StdlibNames& fill_stdlib_names(StdlibNames names) {
  std::lock_guard<std::mutex> lock(g_fill);
  if (const StdlibNames* cur = g_names.load(std::memory_order_acquire)) return *cur;
  // Never freed: readers on pool threads may hold the pointer until the process ends.
  auto* filled = new StdlibNames(std::move(names));
  g_names.store(filled, std::memory_order_release);
  return *filled;
}

}  // namespace quorvel::prescan
