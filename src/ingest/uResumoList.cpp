#include "ingest/uResumoList.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"
#include "platform/Paths.h"
#include "platform/StopSignals.h"
#include "util/Memory.h"

namespace fs = std::filesystem;

namespace ingest {

namespace {

struct InstanceState {
  std::mutex lock;
  std::shared_ptr<TResumoList> queue;
};
InstanceState& instanceState() {
  static InstanceState state;
  return state;
}

}  // namespace

// --- process-wide queue -----------------------------------------------------

std::shared_ptr<IResumoList> TResumoList::instance() {
  auto& state = instanceState();
  std::lock_guard lock(state.lock);
  if (!state.queue) {
    state.queue = std::make_shared<TResumoList>(defaultFolder());
    std::lock_guard queueLock(state.queue->uniqueAccess);
    state.queue->reportsMetrics_ = true;
    state.queue->reportSizeLocked();
  }
  return state.queue;
}

void TResumoList::releaseInstance() {
  std::shared_ptr<TResumoList> last;
  {
    auto& state = instanceState();
    std::lock_guard lock(state.lock);
    last.swap(state.queue);
  }
  // `last` may end the queue here, outside the lock.
}

void TResumoList::reportSizeLocked() {
  if (!reportsMetrics_) return;
  metrics::get().summariesWaiting.Set(static_cast<double>(list.size()));
  metrics::get().summariesWaitingBytes.Set(static_cast<double>(queuedBytes_));
}

fs::path TResumoList::defaultFolder() {
  fs::path folder = platform::dataFolder(true) / "resumos";
  fs::create_directories(folder);
  return folder;
}

// --- life -------------------------------------------------------------------

TResumoList::TResumoList(fs::path folder, TPause retryPause)
    : store_(std::move(folder)), list(store_.loadIndex()), retryPause_(std::move(retryPause)) {
  for (const auto& file : list) queuedBytes_ += file.size;
}

TResumoList::~TResumoList() {
  {
    std::lock_guard lock(pendingLock_);
    stopping_ = true;
  }
  pendingChanged_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard lock(materialiseLock_);
    materialiserStopping_ = true;
  }
  materialiseChanged_.notify_all();
  if (materialiser_.joinable()) materialiser_.join();
  try {
    std::lock_guard w(writeLock_);
    std::lock_guard l(uniqueAccess);
    store_.writeOut(list);
  } catch (const std::exception& e) {
    LogError(std::string("[ResumoList] Pending summaries not written out: ") + e.what());
  }
}

// --- queue operations -------------------------------------------------------

std::shared_ptr<const ResumoLines> TResumoList::read(const PendingFile& file) {
  try {
    auto lines = std::make_shared<const ResumoLines>(store_.read(file));
    std::lock_guard lock(uniqueAccess);
    leftAside_.erase(file.number);
    return lines;
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw PendingFileUnreadable(e.what());
    // Gone (removed by hand, a link to nothing): nothing to store, and
    // nothing that a later start could find and store late.
    return leaveAside(file, e);
  } catch (const std::exception& e) {
    // Content it cannot make lines of, which a later start finds as bad.
    return leaveAside(file, e);
  }
}

std::shared_ptr<const ResumoLines> TResumoList::leaveAside(const PendingFile& file,
                                                           const std::exception& e) {
  // Whatever is on disk under its name stays there when the entry goes.
  LogError("[ResumoList] Pending file left aside: " + std::string(e.what()));
  std::lock_guard lock(uniqueAccess);
  leftAside_.insert(file.number);
  return std::make_shared<const ResumoLines>();
}

std::shared_ptr<const ResumoLines> TResumoList::get(const TStop& stop) {
  const auto head = peek(1, stop);
  return head.empty() ? nullptr : head.front();
}

std::vector<std::shared_ptr<const ResumoLines>> TResumoList::peek(std::size_t n,
                                                                  const TStop& stop) {
  std::vector<PendingFile> files;
  {
    std::unique_lock lock(uniqueAccess);
    // Summaries on disk and about to be queued are waited for: they are
    // counted, and their files are being made durable, which a failing disk
    // may hold up for as long as it fails.
    queued_.wait(lock, [&] { return !list.empty() || inFlight_ == 0 || (stop && stop()); });
    for (std::size_t i = 0; i < n && i < list.size(); ++i) files.push_back(list[i]);
  }
  // Read outside the lock: appends go on meanwhile, and only the reader of
  // the head removes it.
  std::vector<std::shared_ptr<const ResumoLines>> heads;
  heads.reserve(files.size());
  for (const auto& file : files) {
    try {
      heads.push_back(read(file));
    } catch (const PendingFileUnreadable&) {
      if (heads.empty()) throw;
      break;  // raised when it reaches the head
    }
  }
  return heads;
}

std::size_t TResumoList::count() {
  std::lock_guard lock(uniqueAccess);
  return list.size() + inFlight_;
}

void TResumoList::del() {
  std::string fileName;
  {
    std::lock_guard lock(uniqueAccess);
    if (list.empty()) return;
    removedBytes_ += list.front().size;
    queuedBytes_ -= list.front().size;
    fileName = list.front().name();
    const bool keepFile = leftAside_.erase(list.front().number) > 0;
    list.pop_front();
    reportSizeLocked();
    if (keepFile) return;
  }
  store_.remove(std::move(fileName));
}

void TResumoList::syncRemovals() { store_.syncRemovals(); }

void TResumoList::giveMemoryBack() {
  util::giveMemoryBack();
  ++memoryGivenBack_;
}

bool TResumoList::waitNotEmpty(std::chrono::milliseconds timeout,
                               const std::function<bool()>& stop) {
  std::unique_lock lock(uniqueAccess);
  // The caller holds no summary while it waits: what was removed is free.
  if (list.empty() && removedBytes_ >= kGiveBackAfterBytes) {
    removedBytes_ = 0;
    lock.unlock();
    giveMemoryBack();
    lock.lock();
  }
  queued_.wait_for(lock, timeout,
                   [&] { return !list.empty() || inFlight_ > 0 || (stop && stop()); });
  return !list.empty() || inFlight_ > 0;
}

void TResumoList::wakeWaiters() {
  // Taking the lock orders this after a waiter's test of stop.
  { std::lock_guard lock(uniqueAccess); }
  queued_.notify_all();
}

void TResumoList::add(std::vector<ResumoLines> resumos) {
  std::vector<Request> group(1);
  group[0].resumos = std::move(resumos);
  std::shared_ptr<Materialising> entry;
  auto errors = writeGroup(group, entry);
  auto queued = entry->queued.get_future();
  markReady(entry);
  if (errors[0]) std::rethrow_exception(errors[0]);
  queued.get();
}

void TResumoList::addAsync(std::vector<ResumoLines> resumos, TDone done) {
  {
    std::lock_guard lock(pendingLock_);
    if (stopping_) throw std::logic_error("the summary queue is ending");
    startWriterLocked();
    pending_.push_back({std::move(resumos), std::move(done)});
    ++submitted_;
  }
  pendingChanged_.notify_all();
}

void TResumoList::flush() { awaitSubmitted(&TResumoList::completed_); }

void TResumoList::awaitReports() { awaitSubmitted(&TResumoList::reported_); }

void TResumoList::awaitSubmitted(uint64_t TResumoList::*counted) {
  std::unique_lock lock(pendingLock_);
  const uint64_t target = submitted_;
  pendingChanged_.wait(lock, [&] { return this->*counted >= target; });
}

void TResumoList::startWriterLocked() {
  if (!writer_.joinable()) writer_ = platform::startThread([this] { writerLoop(); });
}

void TResumoList::writerLoop() {
  for (;;) {
    std::vector<Request> group;
    {
      std::unique_lock lock(pendingLock_);
      pendingChanged_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, nothing left
      group.reserve(pending_.size());
      for (auto& r : pending_) group.push_back(std::move(r));
      pending_.clear();
    }
    std::shared_ptr<Materialising> entry;
    const auto errors = writeGroup(group, entry);
    entry->asyncRequests = group.size();
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!group[i].done) continue;
      try {
        group[i].done(errors[i]);
      } catch (const std::exception& e) {
        LogError(std::string("[ResumoList] Append report failed: ") + e.what());
      } catch (...) {
        LogError("[ResumoList] Append report failed.");
      }
    }
    {
      std::lock_guard lock(pendingLock_);
      reported_ += group.size();
    }
    pendingChanged_.notify_all();
    markReady(entry);
  }
}

std::vector<std::exception_ptr> TResumoList::writeGroup(std::vector<Request>& group,
                                                        std::shared_ptr<Materialising>& entry) {
  std::vector<std::vector<ResumoLines>> batches;
  batches.reserve(group.size());
  for (auto& request : group) batches.push_back(std::move(request.resumos));

  std::vector<std::exception_ptr> errors;
  errors.reserve(group.size());
  entry = std::make_shared<Materialising>();
  std::lock_guard w(writeLock_);
  try {
    entry->write = store_.writeJournaled(batches);
    for (const auto& outcome : entry->write.written) {
      errors.push_back(outcome.error);
      entry->summaries += outcome.stored.size();
    }
  } catch (...) {
    entry->write = {};
    errors.assign(group.size(), std::current_exception());
  }
  {
    std::lock_guard l(uniqueAccess);
    inFlight_ += entry->summaries;
  }
  if (entry->summaries > 0) queued_.notify_all();
  // In line while the write lock is held: groups are queued in the order
  // of their numbers.
  std::lock_guard m(materialiseLock_);
  if (!materialiser_.joinable())
    materialiser_ = platform::startThread([this] { materialiserLoop(); });
  toMaterialise_.push_back(entry);
  return errors;
}

std::exception_ptr TResumoList::materialiseUntilDurable(
    std::vector<ResumoFileStore::Journaled>& writes) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (int tries = 1;; ++tries) {
    try {
      store_.materialise(writes);
      if (tries > 1)
        LogInfo("[ResumoList] Pending files made durable after " + std::to_string(tries) +
                " tries.");
      return nullptr;
    } catch (const std::exception& e) {
      bool stopping = false;
      {
        std::lock_guard lock(materialiseLock_);
        stopping = materialiserStopping_;
      }
      // Acknowledged and in the journal. Given up only at the end (the
      // next start queues them); before, no later group may be queued
      // ahead of them: a machine's summary stored out of its order counts
      // as late and deletes what its machine sent after it.
      if (stopping) {
        LogError(
            std::string("[ResumoList] Pending files not made durable, left to the next start: ") +
            e.what());
        return std::current_exception();
      }
      LogError("[ResumoList] Pending files not made durable, trying again in " +
               std::to_string(pause.count()) + " ms: " + e.what());
    }
    pauseBeforeRetry(pause);
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

void TResumoList::pauseBeforeRetry(std::chrono::milliseconds pause) {
  if (retryPause_) {
    retryPause_(pause);
    return;
  }
  std::unique_lock lock(materialiseLock_);
  materialiseChanged_.wait_for(lock, pause, [&] { return materialiserStopping_; });
}

void TResumoList::markReady(const std::shared_ptr<Materialising>& entry) {
  {
    std::lock_guard lock(materialiseLock_);
    entry->ready = true;
  }
  materialiseChanged_.notify_all();
}

void TResumoList::materialiserLoop() {
  for (;;) {
    std::vector<std::shared_ptr<Materialising>> entries;
    {
      std::unique_lock lock(materialiseLock_);
      materialiseChanged_.wait(lock, [&] {
        return (!toMaterialise_.empty() && toMaterialise_.front()->ready) ||
               (materialiserStopping_ && toMaterialise_.empty());
      });
      if (toMaterialise_.empty()) return;  // stopping, nothing left
      while (!toMaterialise_.empty() && toMaterialise_.front()->ready) {
        entries.push_back(std::move(toMaterialise_.front()));
        toMaterialise_.pop_front();
      }
    }
    std::vector<ResumoFileStore::Journaled> writes;
    writes.reserve(entries.size());
    for (auto& entry : entries) writes.push_back(std::move(entry->write));
    const std::exception_ptr error = materialiseUntilDurable(writes);
    std::size_t completed = 0;
    std::size_t materialisedBytes = 0;
    {
      std::lock_guard lock(uniqueAccess);
      for (std::size_t i = 0; i < writes.size(); ++i) {
        inFlight_ -= entries[i]->summaries;
        completed += entries[i]->asyncRequests;
        if (error) continue;
        for (const auto& outcome : writes[i].written) {
          for (const auto& stored : outcome.stored) {
            list.push_back(ResumoFileStore::indexOf(stored));
            queuedBytes_ += list.back().size;
            materialisedBytes += list.back().size;
          }
        }
      }
      reportSizeLocked();
    }
    // A burst's summaries wait on disk now and the queue keeps their index
    // only: the memory that held them goes back to the system, not only once
    // the queue is empty (the database may stay away for hours).
    writes.clear();
    if (materialisedBytes >= kGiveBackAfterBytes) giveMemoryBack();
    // Also when nothing was queued: a reader waits for the in-flight count.
    queued_.notify_all();
    for (auto& entry : entries) {
      if (error)
        entry->queued.set_exception(error);
      else
        entry->queued.set_value();
    }
    {
      std::lock_guard lock(pendingLock_);
      completed_ += completed;
    }
    pendingChanged_.notify_all();
  }
}
}  // namespace ingest
