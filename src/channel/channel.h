#pragma once
// Multi-producer, single-consumer channels with bounded or unbounded queues. Either side
// learns when the other has gone: the receiver once every sender is dropped and the queue
// is empty, a sender once the receiver is dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quorvel::channel {

enum class RecvError {
  /// try_receive found the queue empty while a sender still exists.
  Empty,
  /// The deadline passed with the queue empty while a sender still exists.
  Timeout,
  /// The queue is empty and every sender is gone.
  Disconnected,
  /// receive_interruptible's callback asked to stop waiting.
  Interrupted,
};

namespace detail {

template <typename T>
struct State {
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  /// 0 for an unbounded queue.
  std::size_t capacity = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

/// A sending end. Copying it adds a sender; the channel disconnects when the last is dropped.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  /// Queues the value, waiting while a bounded queue is full. False, dropping the value,
  /// when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    if (state_->capacity > 0)
      state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  /// Queues the values in order as `send` would, but wakes a waiting receiver once for the
  /// run rather than once for each. Waits while a bounded queue is full. False, dropping what
  /// was not queued, when the receiver is gone. Leaves `values` empty.
  bool send_all(std::vector<T>& values) const {
    if (!state_) {
      values.clear();
      return false;
    }
    bool alive = true;
    {
      std::unique_lock lock(state_->mu);
      for (auto& value : values) {
        if (state_->capacity > 0 && state_->queue.size() >= state_->capacity) {
          state_->not_empty.notify_one();  // the receiver makes the room waited for
          state_->not_full.wait(lock,
                                [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
        }
        if (!state_->receiver_alive) {
          alive = false;
          break;
        }
        state_->queue.push_back(std::move(value));
      }
    }
    values.clear();
    state_->not_empty.notify_one();
    return alive;
  }

  /// Drops this sending end now.
  void reset() {
    detach();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// The only receiving end; it cannot be copied.
template <typename T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { detach(); }

  /// Waits for the next value; Disconnected once the queue is empty and no sender is left.
  Result<T, RecvError> receive() {
    if (!state_) return fail(RecvError::Disconnected);
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  /// Like receive, but gives Timeout once the deadline has passed.
  Result<T, RecvError> receive_until(Clock::time_point deadline) {
    if (!state_) return fail(RecvError::Disconnected);
    std::unique_lock lock(state_->mu);
    bool ready =
        state_->not_empty.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return fail(RecvError::Timeout);
    return take(lock);
  }

  /// Like receive, but gives Timeout after waiting `timeout`.
  Result<T, RecvError> receive_for(Clock::duration timeout) { return receive_until(deadline_after(timeout)); }

  /// Like receive, but asks `interrupted` at least every 100 ms, so that a waiting thread
  /// that must react to signals does; gives Interrupted once it says true.
  Result<T, RecvError> receive_interruptible(const std::function<bool()>& interrupted) {
    for (;;) {
      auto r = receive_for(std::chrono::milliseconds(100));
      if (r || r.error() != RecvError::Timeout) return r;
      if (interrupted()) return fail(RecvError::Interrupted);
    }
  }

  /// Never waits: the next value, Empty, or Disconnected.
  Result<T, RecvError> try_receive() {
    if (!state_) return fail(RecvError::Disconnected);
    std::unique_lock lock(state_->mu);
    if (state_->queue.empty()) return fail(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    return take(lock);
  }

  /// Drops the receiving end now: queued values are destroyed and blocked senders fail.
  void reset() {
    detach();
    state_.reset();
  }

  /// Now plus `timeout`, saturating at the clock's far end instead of overflowing.
  static Clock::time_point deadline_after(Clock::duration timeout) {
    auto now = Clock::now();
    if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + timeout;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  Result<T, RecvError> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return fail(RecvError::Disconnected);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    if (state_->capacity > 0) state_->not_full.notify_one();
    return value;
  }

  void detach() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    // `dropped` is destroyed here, outside the lock.
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

/// A channel whose sends never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(0);
}

/// A channel whose sends wait while `capacity` values (at least 1) are queued.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace quorvel::channel
