#include "parallel/pool.h"

#include <optional>
#include <system_error>
#include <thread>

#include "log/log.h"

namespace quorvel::parallel::pool {
namespace {

constexpr std::string_view kTarget = "_quorvel::parallel::pool";

}  // namespace

Result<Pool> start_pool(std::string_view python, std::size_t workers, const process::InheritedState* pinned) {
  // Two or more are forked from one interpreter: a worker's start is mostly the interpreter's
  // own and the loading of the worker's modules, done then once rather than once a worker,
  // while the run still collects on the same processors.
  Pool pool;
  if (workers >= 2) {
    auto forked = worker_session::setup_forked_workers(python, workers, pinned, worker_session::kStarterPatienceSecs);
    if (!forked) return fail(std::move(forked).error());
    pool = std::move(*forked);
  }
  const std::size_t rest = workers - pool.size();
  // Started side by side: each start waits until its child has become the interpreter, and
  // the children started before it compete for the processors that step needs, so one after
  // another the last worker would come up well behind the first.
  using Started = Result<std::optional<worker_session::WorkerProcess>>;
  std::vector<std::optional<Started>> started(rest);
  std::vector<std::thread> helpers;
  helpers.reserve(rest > 0 ? rest - 1 : 0);
  for (std::size_t i = 1; i < rest; ++i) {
    try {
      helpers.emplace_back(
          [&started, python, i, pinned] { started[i].emplace(worker_session::setup_worker_process(python, pinned)); });
    } catch (const std::system_error&) {
      break;  // the rest are started on this thread
    }
  }
  for (std::size_t i = helpers.size() + 1; i < rest; ++i)
    started[i].emplace(worker_session::setup_worker_process(python, pinned));
  if (rest > 0) started[0].emplace(worker_session::setup_worker_process(python, pinned));
  for (auto& helper : helpers) helper.join();

  pool.reserve(workers);
  std::optional<Error> error;
  for (auto& s : started) {
    Started& r = *s;
    if (!r) {
      if (!error) error = std::move(r).error();
      continue;
    }
    if (r->has_value()) pool.push_back(std::move(**r));
  }
  if (error) {
    worker_session::kill_started(pool);
    return fail(std::move(*error));
  }
  return pool;
}

EarlyPool::EarlyPool(std::string python, std::size_t workers)
    : python_(std::move(python)), state_(process::capture_inherited_state()) {
  try {
    starter_ = std::thread(
        [this, workers] { started_ = std::make_unique<Result<Pool>>(start_pool(python_, workers, &state_)); });
  } catch (const std::system_error&) {
    // Not started early: take starts the pool as it would have been started anyway.
  }
}

EarlyPool::~EarlyPool() {
  join();
  if (started_ && *started_) worker_session::kill_started(**started_);
}

void EarlyPool::join() {
  if (starter_.joinable()) starter_.join();
}

Result<Pool> EarlyPool::take(std::size_t workers) {
  join();
  std::unique_ptr<Result<Pool>> started = std::move(started_);
  // Compared only now: whatever ran in the host meanwhile (a conftest, a plugin, a test module
  // imported for collection) may have set a variable or changed directory, and workers
  // started now would see that.
  const bool usable = started && *started;
  if (!usable || process::capture_inherited_state() != state_) {
    if (usable) {
      QLOG(Debug, kTarget, "the environment changed since the workers started; starting them again");
      worker_session::kill_started(**started);
    }
    return start_pool(python_, workers);
  }
  Pool pool = std::move(**started);
  if (pool.size() < workers) {
    // More task groups than the early count foresaw (doctests of modules that hold no tests).
    auto more = start_pool(python_, workers - pool.size());
    if (!more) {
      worker_session::kill_started(pool);
      return more;
    }
    for (auto& worker : *more) pool.push_back(std::move(worker));
  }
  while (pool.size() > workers) {
    Pool surplus;
    surplus.push_back(std::move(pool.back()));
    pool.pop_back();
    worker_session::kill_started(surplus);
  }
  return pool;
}

}  // namespace quorvel::parallel::pool
