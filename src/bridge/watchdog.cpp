#include "bridge/watchdog.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "bridge/python_names.h"
#include "bridge/session_object.h"
#include "log/log.h"

namespace quorvel::bridge {
namespace {

constexpr std::string_view kTarget = "_quorvel::bridge::watchdog";

// A limit this long (a century) is never reached: the test is not timed at all.
constexpr double kLongestSecs = 100.0 * 365 * 24 * 3600;

}  // namespace

TestWatchdog::TestWatchdog(std::chrono::seconds grace, Overrun on_overrun)
    : grace_(grace), on_overrun_(std::move(on_overrun)) {}

TestWatchdog::~TestWatchdog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TestWatchdog::begin(const types::TestItem& item, std::optional<double> limit_secs) {
  {
    std::lock_guard lock(mu_);
    watched_ = Watched{&item, {}};
    start_ = std::chrono::steady_clock::now();
  }
  set_limit(limit_secs);
}

void TestWatchdog::begin_scope(std::string label, std::optional<double> limit_secs) {
  {
    std::lock_guard lock(mu_);
    watched_ = Watched{nullptr, std::move(label)};
    start_ = std::chrono::steady_clock::now();
  }
  set_limit(limit_secs);
}

void TestWatchdog::set_limit(std::optional<double> limit_secs) {
  if (limit_secs && !(*limit_secs > 0.0 && *limit_secs + static_cast<double>(grace_.count()) < kLongestSecs))
    limit_secs.reset();
  {
    std::lock_guard lock(mu_);
    limit_ = limit_secs;
    if (limit_ && !thread_.joinable() && !no_thread_) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error& e) {
        // Without the thread the run goes on unwatched, as it did before there was a watchdog.
        QLOG(Warn, kTarget, "could not start the watchdog thread; tests run without it",
             {log::field("error", e.what())});
        no_thread_ = true;
      }
    }
  }
  cv_.notify_all();
}

void TestWatchdog::end() {
  std::unique_lock lock(mu_);
  if (!taken_over_) {
    watched_.reset();
    limit_.reset();
    return;
  }
  lock.unlock();
  // The run is being finished on the watchdog's thread, which ends the process: nothing here
  // may touch the reporter or Python any more. The interpreter lock goes, so that the run's
  // coverage can still be saved from there.
  if (PyGILState_Check()) PyEval_SaveThread();
  for (;;) ::pause();
}

void TestWatchdog::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!watched_ || !limit_) {
      cv_.wait(lock);
      continue;
    }
    auto allowed = std::chrono::duration<double>(*limit_ + static_cast<double>(grace_.count()));
    auto deadline = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowed);
    if (std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    taken_over_ = true;
    Watched what = *watched_;
    double limit = *limit_;
    double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    lock.unlock();
    on_overrun_(what, limit, elapsed_ms);
    // The action must end the process; should it return, end it as stopped anyway.
    std::fflush(nullptr);
    std::_Exit(types::exit_code::kStopped);
  }
}

std::optional<double> effective_timeout_secs(py::handle session_object, const types::TestItem& item,
                                             std::optional<std::int64_t> core_limit) {
  std::optional<double> core;
  if (core_limit) core = static_cast<double>(*core_limit);
  if (!item.markers.contains("timeout")) return core;
  auto marked = guarded([&]() -> std::optional<double> {
    py::object param = item.param_id ? py::object(py::str(*item.param_id)) : py::object(py::none());
    py::object test = session_object.attr(python_names::session::kFindTest)(py::str(std::string(item.module_path())),
                                                                            py::str(item.fn_name.str()), param);
    if (test.is_none()) return core;
    py::object mark = test.attr("mark")("timeout");
    if (mark.is_none()) return core;
    py::object secs = own_module(python_names::collect::kModule).attr(python_names::collect::kTimeoutSeconds)(mark);
    if (secs.is_none()) return std::nullopt;
    return secs.cast<double>();
  });
  if (!marked) return core;  // the test itself then meets the same failure, and reports it
  return *marked;
}

std::optional<double> effective_timeout_secs(const FixtureSession& session, const types::TestItem& item,
                                             std::optional<std::int64_t> core_limit) {
  return effective_timeout_secs(py::handle(session.object()), item, core_limit);
}

}  // namespace quorvel::bridge
