/*
 * Runs queued handlers on whichever thread calls run, runUntil or poll. Those three record the
 * calling thread in loopThread_ while they work, and isLoopThread compares against that record.
 * The work guard keeps run from returning on an empty queue, so stop is what ends it. After a
 * stop, runUntil and poll restart the context themselves, while run needs a call to restart first.
 */
#include "platform/EventLoop.h"

#include <asio/post.hpp>

namespace platform {

namespace {

// Marks the calling thread as the loop's thread while handlers run, and puts
// back whatever was there before, so a nested drain (poll or runUntil inside a
// handler) or a handler's exception leaves the mark right.
class LoopThreadMark {
 public:
  explicit LoopThreadMark(std::atomic<std::thread::id>& mark)
      : mark_(mark), previous_(mark.exchange(std::this_thread::get_id())) {}
  ~LoopThreadMark() { mark_.store(previous_); }
  LoopThreadMark(const LoopThreadMark&) = delete;
  LoopThreadMark& operator=(const LoopThreadMark&) = delete;

 private:
  std::atomic<std::thread::id>& mark_;
  std::thread::id previous_;
};

}  // namespace

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {}

EventLoop::~EventLoop() {
  work_.reset();
  context_.stop();
}

void EventLoop::post(std::function<void()> fn) { asio::post(context_, std::move(fn)); }

void EventLoop::run() {
  LoopThreadMark mark(loopThread_);
  context_.run();
}

void EventLoop::stop() { context_.stop(); }

bool EventLoop::stopped() const { return context_.stopped(); }

void EventLoop::restart() { context_.restart(); }

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  LoopThreadMark mark(loopThread_);
  if (context_.stopped()) context_.restart();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Slices of at most 10 ms mean done() is asked again even when no handler ran, so a condition
    // set by another thread is noticed soon.
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                     std::chrono::milliseconds(10));
    context_.run_for(slice);
    if (context_.stopped()) context_.restart();
  }
  return done();
}

void EventLoop::poll() {
  LoopThreadMark mark(loopThread_);
  if (context_.stopped()) context_.restart();
  context_.poll();
}

bool EventLoop::isLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

void NoticeSender::post(EventLoop& loop, std::function<void()> notice) {
  // The handler holds its own reference to the flag, so it can still read it after the
  // NoticeSender is gone.
  loop.post([alive = alive_, notice = std::move(notice)] {
    if (alive->load()) notice();
  });
}

}  // namespace platform
