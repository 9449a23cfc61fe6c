#include "parallel/pool.h"

namespace quorvel::parallel::pool {

Result<Pool> start_pool(std::string_view python, std::size_t workers) {
  Pool pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto started = worker_session::setup_worker_process(python);
    if (!started) {
      kill_pool(pool);
      return fail(std::move(started).error());
    }
    if (started->has_value()) pool.push_back(std::move(**started));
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
