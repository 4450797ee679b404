#include "platform/EventLoop.h"

#include <asio/post.hpp>

namespace platform {

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {}

EventLoop::~EventLoop() {
  work_.reset();
  context_.stop();
}

void EventLoop::post(std::function<void()> fn) { asio::post(context_, std::move(fn)); }

void EventLoop::run() {
  loopThread_ = std::this_thread::get_id();
  context_.run();
  loopThread_ = std::thread::id{};
}

void EventLoop::stop() { context_.stop(); }

bool EventLoop::stopped() const { return context_.stopped(); }

void EventLoop::restart() { context_.restart(); }

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  loopThread_ = std::this_thread::get_id();
  if (context_.stopped()) context_.restart();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(10));
    context_.run_for(slice);
    if (context_.stopped()) context_.restart();
  }
  loopThread_ = std::thread::id{};
  return done();
}

void EventLoop::poll() {
  loopThread_ = std::this_thread::get_id();
  if (context_.stopped()) context_.restart();
  context_.poll();
  loopThread_ = std::thread::id{};
}

bool EventLoop::isLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

void NoticeSender::post(EventLoop& loop, std::function<void()> notice) {
  loop.post([alive = alive_, notice = std::move(notice)] {
    if (alive->load()) notice();
  });
}

}  // namespace platform
