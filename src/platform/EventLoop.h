#pragma once
// The main event loop: one thread runs it, every other thread hands it work.
//
// Everything the server core, the MQTT notifications and the database-error
// notices do runs on this loop, in the order it was queued.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

namespace detail {

// Where a call run through EventLoop::invoke leaves its result or exception.
// The waiting thread moves both out under the lock, so the loop thread never
// touches them again once it has handed them over.
template <class R>
class InvokeReply {
 public:
  using Stored =
      std::conditional_t<std::is_void_v<R>, std::monostate,
                         std::conditional_t<std::is_reference_v<R>,
                                            std::reference_wrapper<std::remove_reference_t<R>>, R>>;

  void deliver(std::optional<Stored> value, std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      value_ = std::move(value);
      error_ = std::move(error);
      done_ = true;
    }
    ready_.notify_all();
  }

  R take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return done_; });
    if (error_) {
      std::exception_ptr error = std::move(error_);
      error_ = nullptr;
      lock.unlock();
      std::rethrow_exception(error);
    }
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_reference_v<R>) {
      return value_->get();
    } else {
      R value = std::move(*value_);
      value_.reset();
      return value;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::optional<Stored> value_;
  std::exception_ptr error_;
};

// The queued half of an invoke. Dropped unrun (the loop went away), it tells
// the waiting thread so with std::future_error (broken promise).
template <class F, class R>
class InvokeCall {
 public:
  InvokeCall(F fn, std::shared_ptr<InvokeReply<R>> reply)
      : fn_(std::move(fn)), reply_(std::move(reply)) {}
  ~InvokeCall() {
    if (!ran_)
      reply_->deliver(std::nullopt,
                      std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
  }
  InvokeCall(const InvokeCall&) = delete;
  InvokeCall& operator=(const InvokeCall&) = delete;

  void run() {
    using Stored = typename InvokeReply<R>::Stored;
    std::optional<Stored> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        value.emplace();
      } else if constexpr (std::is_reference_v<R>) {
        value.emplace(std::ref(fn_()));
      } else {
        value.emplace(fn_());
      }
    } catch (...) {
      error = std::current_exception();
    }
    ran_ = true;
    reply_->deliver(std::move(value), std::move(error));
  }

 private:
  F fn_;
  bool ran_ = false;
  std::shared_ptr<InvokeReply<R>> reply_;
};

}  // namespace detail

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues fn and returns at once. Safe from any thread.
  void post(std::function<void()> fn);

  // Runs fn on the loop and waits for its result (or its exception). Called on
  // the loop's own thread, fn runs directly. When the loop is destroyed before
  // fn ran, the caller gets std::future_error (broken promise) instead of
  // waiting forever.
  template <class F>
  auto invoke(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_rvalue_reference_v<R>, "invoke cannot hand back an rvalue reference");
    if (isLoopThread()) return fn();
    auto reply = std::make_shared<detail::InvokeReply<R>>();
    auto call =
        std::make_shared<detail::InvokeCall<std::decay_t<F>, R>>(std::forward<F>(fn), reply);
    post([call] { call->run(); });
    return reply->take();
  }

  // Runs the loop on the calling thread until stop() is called.
  void run();
  // Ends run() after the handler that is running now. Safe from any thread.
  void stop();
  bool stopped() const;
  // Makes the loop runnable again after stop().
  void restart();

  // Runs handlers on the calling thread until done() holds or the time-out
  // passes; returns done(). For tests and for draining at shutdown.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs every handler that is ready now, without waiting.
  void poll();

  bool isLoopThread() const;
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<std::thread::id> loopThread_{};
};

// Notices a sender queues on the loop that must not run once the sender is
// gone: destroying (or withdrawing) the NoticeSender withdraws every notice
// of it that has not started yet. Withdrawing does not wait for a notice the
// loop is running at that moment (waiting could deadlock a loop that is itself
// waiting for the sender's thread), so a notice should capture values, not the
// sender.
class NoticeSender {
 public:
  NoticeSender() = default;
  ~NoticeSender() { withdraw(); }
  NoticeSender(const NoticeSender&) = delete;
  NoticeSender& operator=(const NoticeSender&) = delete;

  void post(EventLoop& loop, std::function<void()> notice);
  void withdraw() { alive_->store(false); }
  bool withdrawn() const { return !alive_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace platform
