#pragma once
// The main event loop: one thread runs it, every other thread hands it work.
//
// Everything the server core, the MQTT notifications and the database-error
// notices do runs on this loop, in the order it was queued.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace platform {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues fn and returns at once. Safe from any thread.
  void post(std::function<void()> fn);

  // Runs fn on the loop and waits for its result (or its exception). Called on
  // the loop's own thread, fn runs directly.
  template <class F>
  auto invoke(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (isLoopThread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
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
// of it that has not started yet.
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
