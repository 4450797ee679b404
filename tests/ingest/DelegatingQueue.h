/*
 * Wraps a shared queue behind the same interface, so that a test class overrides just the calls it
 * cares about and inherits plain forwarding for the rest. It adds no lock and no state beyond the
 * pointer: blocking and ordering are up to the inner queue. Calls the inner queue makes on itself
 * do not pass through the wrapper.
 */
#pragma once
// A pending queue that hands every call to another one: tests derive from it
// to watch or change a few calls of the queue a component uses.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ingest/uResumoList.h"

namespace ingesttest {

class DelegatingQueue : public ingest::IResumoList {
 public:
  explicit DelegatingQueue(std::shared_ptr<ingest::IResumoList> inner) : inner_(std::move(inner)) {}

  using IResumoList::get;
  using IResumoList::peek;
  // Overriding one get hides the base's other overloads of that name; the using lines above keep
  // them callable.
  std::shared_ptr<const ingest::ResumoLines> get(const TStop& stop) override {
    return inner_->get(stop);
  }
  std::vector<std::shared_ptr<const ingest::ResumoLines>> peek(std::size_t n,
                                                               const TStop& stop) override {
    return inner_->peek(n, stop);
  }
  std::size_t count() override { return inner_->count(); }
  void add(std::vector<ingest::ResumoLines> resumos) override { inner_->add(std::move(resumos)); }
  void del() override { inner_->del(); }
  void addAsync(std::vector<ingest::ResumoLines> resumos, TDone done) override {
    inner_->addAsync(std::move(resumos), std::move(done));
  }
  void flush() override { inner_->flush(); }
  void awaitReports() override { inner_->awaitReports(); }
  bool waitNotEmpty(std::chrono::milliseconds timeout, const std::function<bool()>& stop) override {
    return inner_->waitNotEmpty(timeout, stop);
  }
  void wakeWaiters() override { inner_->wakeWaiters(); }
  void syncRemovals() override { inner_->syncRemovals(); }

 private:
  std::shared_ptr<ingest::IResumoList> inner_;
};

}  // namespace ingesttest
