#include "parallel/pool.h"

#include <optional>
#include <system_error>
#include <thread>

namespace quorvel::parallel::pool {

Result<Pool> start_pool(std::string_view python, std::size_t workers) {
  // Started side by side: each start waits until its child has become the interpreter, and
  // the children started before it compete for the processors that step needs, so one after
  // another the last worker would come up well behind the first.
  using Started = Result<std::optional<worker_session::WorkerProcess>>;
  std::vector<std::optional<Started>> started(workers);
  std::vector<std::thread> helpers;
  helpers.reserve(workers > 0 ? workers - 1 : 0);
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back([&started, python, i] { started[i].emplace(worker_session::setup_worker_process(python)); });
    } catch (const std::system_error&) {
      break;  // the rest are started on this thread
    }
  }
  for (std::size_t i = helpers.size() + 1; i < workers; ++i)
    started[i].emplace(worker_session::setup_worker_process(python));
  if (workers > 0) started[0].emplace(worker_session::setup_worker_process(python));
  for (auto& helper : helpers) helper.join();

  Pool pool;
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
    kill_pool(pool);
    return fail(std::move(*error));
  }
  return pool;
}

void kill_pool(Pool& pool) {
  for (auto& worker : pool) {
    (void)worker.child.kill();
    (void)worker.child.wait();
    worker.lines.reset();  // releases a reader blocked on a full queue
  }
  pool.clear();  // the input writers flush into closed pipes (ignored) and close
}

}  // namespace quorvel::parallel::pool
