#pragma once
// The queue of machine summaries that the batch intake has accepted and the
// persistence thread has not stored yet: first in, first out, one per
// process (instance()), shared by the main thread (appends) and the
// persistence thread (reads and removes the head).
//
// Every queued summary is also a file of its own in the queue's folder,
// "resumo" + sequence number + ".txt" holding its lines, each ended by CR LF.
// The file is synced before the summary joins the queue, and removed (in
// the background) when the summary leaves it; until its file is synced, an
// acknowledged summary is on disk in the folder's journal, which the next
// start writes out again. So a summary the intake acknowledged survives a
// crash or a power loss as well as an orderly exit. ResumoFileStore keeps
// the files and the journal; this class is the queue over them. Sequence
// numbers only grow (a new queue continues above every number found in the
// folder), so the folder's numeric order is the queue's order, and a new
// queue loads the folder's files in that order. Any ".txt" file directly in
// the folder counts as a pending summary; its order key is the number its
// name's digits make (resumo12.txt: 12).
//
// Appends are written in groups: add() writes its own summaries before it
// returns; addAsync() hands them to the queue's writer thread, which takes
// every request waiting at that moment and writes them together (see
// ResumoFileStore: one journal record synced, the files named), so that
// they are on disk, then reports each request, in submission order. The
// queue's materialiser thread then makes the group's files durable and
// only then queues its summaries for the persistence thread; the next
// group's report does not wait for that. count() includes summaries
// reported but not yet queued; get(), peek() and waitNotEmpty() wait for
// them when nothing else is queued.
//
// At its end the queue gives the files of the summaries still waiting the
// numbers 0, 1, 2, ... in queue order (resumo0.txt first).
//
// In memory the queue keeps only an index, each summary's file number and
// size: a backlog of a million summaries costs tens of megabytes. A new
// queue lists the folder without reading the files; get() and peek() read
// the files of the summaries they return. A file gone meanwhile is logged
// and given as a summary without lines, which the persistence thread drops
// as invalid. A file there but unreadable (a descriptor limit, a disk
// error) is never skipped: the summary stays at the head and get() raises
// PendingFileUnreadable until it can be read, since a summary stored after
// a newer one of its machine would count as late and delete it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ingest/ResumoFileStore.h"

namespace ingest {

// The head summary's file is in the queue's folder but cannot be read now.
class PendingFileUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IResumoList {
 public:
  // How an asynchronous append ends: null error once its summaries are on
  // disk (they are queued shortly after), else the failure (then none of
  // them is kept).
  using TDone = std::function<void(std::exception_ptr error)>;

  virtual ~IResumoList() = default;

  // Whether a wait of the queue's reader is to end: tested whenever
  // wakeWaiters() is called. Empty: never.
  using TStop = std::function<bool()>;

  // The head, left in the queue; null when the queue is empty. The summary
  // stays valid after del(). PendingFileUnreadable when its file cannot be
  // read now. While only summaries about to be queued are counted, it waits
  // for them, or until stop holds (then null).
  virtual std::shared_ptr<const ResumoLines> get(const TStop& stop) = 0;
  // Up to n summaries from the head, in queue order, all left in the queue;
  // the ones before the first whose file cannot be read now
  // (PendingFileUnreadable when that is the head). Waits as get() does
  // (empty when stop came first).
  virtual std::vector<std::shared_ptr<const ResumoLines>> peek(std::size_t n,
                                                               const TStop& stop) = 0;
  // The same, waiting however long the summaries about to be queued take.
  std::shared_ptr<const ResumoLines> get() { return get(TStop{}); }
  std::vector<std::shared_ptr<const ResumoLines>> peek(std::size_t n) { return peek(n, TStop{}); }
  // Number of queued summaries (full width: never 0 while one waits),
  // those on disk and about to be queued included.
  virtual std::size_t count() = 0;
  // Appends all of them at the tail, in order, each written to disk and
  // synced before the call returns. On failure none is queued and the error
  // propagates.
  virtual void add(std::vector<ResumoLines> resumos) = 0;
  // Removes the head; nothing when the queue is empty. Its file is removed
  // in the background: syncRemovals() waits for that.
  virtual void del() = 0;

  // add() done by the writer thread: returns at once; done runs on the
  // writer thread, in submission order across all calls, and must not wait
  // for the queue's head (its summaries are queued after it returns). An empty list
  // only waits for its turn (its done follows every earlier request's).
  virtual void addAsync(std::vector<ResumoLines> resumos, TDone done) = 0;
  // Waits until every addAsync submitted before the call has been reported
  // and its summaries queued.
  virtual void flush() = 0;
  // Waits until every addAsync submitted before the call has been reported
  // (its done has run); its summaries may still wait to be queued, for as
  // long as a failing disk holds their files up (they are in the journal
  // meanwhile).
  virtual void awaitReports() = 0;
  // Waits up to timeout for a summary to be queued, or for stop (when
  // given) to hold; true when a summary is queued. stop is tested again
  // whenever wakeWaiters() is called.
  virtual bool waitNotEmpty(std::chrono::milliseconds timeout,
                            const std::function<bool()>& stop = {}) = 0;
  virtual void wakeWaiters() = 0;
  // Waits until the file of every summary del() removed is gone, then
  // makes those removals durable (one folder sync).
  virtual void syncRemovals() = 0;
};

class TResumoList final : public IResumoList {
 public:
  // The process-wide queue over defaultFolder(); the first call creates it
  // (loading the folder), later calls return the same object. Safe from any
  // thread.
  static std::shared_ptr<IResumoList> instance();
  // Drops the process-wide reference: the queue ends (see the top of this
  // file) when its last holder lets go, and the next instance() makes a new
  // one. The service host calls it (host::shutdownServer) once the server
  // core and its workers are gone, so the queue never ends during static
  // destruction.
  static void releaseInstance();
  // dataFolder(true) / "resumos", created when missing.
  static std::filesystem::path defaultFolder();

  // How the materialiser waits before it tries again a group whose files
  // it could not make durable.
  using TPause = std::function<void(std::chrono::milliseconds)>;
  static constexpr std::chrono::milliseconds kFirstRetryPause{1000};
  static constexpr std::chrono::milliseconds kLongestRetryPause{60000};

  // A queue over folder (created when missing), loaded from the files in
  // it. retryPause replaces the materialiser's own wait (a sleep that ends
  // early when the queue ends).
  explicit TResumoList(std::filesystem::path folder, TPause retryPause = {});
  ~TResumoList() override;
  TResumoList(const TResumoList&) = delete;
  TResumoList& operator=(const TResumoList&) = delete;

  using IResumoList::get;
  using IResumoList::peek;
  std::shared_ptr<const ResumoLines> get(const TStop& stop) override;
  std::vector<std::shared_ptr<const ResumoLines>> peek(std::size_t n, const TStop& stop) override;
  std::size_t count() override;
  void add(std::vector<ResumoLines> resumos) override;
  void del() override;
  void addAsync(std::vector<ResumoLines> resumos, TDone done) override;
  void flush() override;
  void awaitReports() override;
  bool waitNotEmpty(std::chrono::milliseconds timeout,
                    const std::function<bool()>& stop = {}) override;
  void wakeWaiters() override;
  void syncRemovals() override;

  const std::filesystem::path& folder() const { return store_.folder(); }

  // Once the queue is empty after summaries of at least this many bytes
  // were removed, the next waitNotEmpty gives the memory back to the system
  // (a large batch stored leaves no resident heap behind); so does the
  // queuing of at least this many bytes of summaries written at once (a
  // burst, while the database is away, leaves only their index behind).
  static constexpr std::size_t kGiveBackAfterBytes = std::size_t{1} << 20;
  // How many times memory was given back.
  std::size_t memoryGivenBack() const { return memoryGivenBack_.load(); }

  // Order key of a pending file: every run of characters other than 0-9
  // removed from the name (without folder), the rest read as a decimal
  // number; nullopt when no digit is left or the number exceeds 64 bits.
  // The pending files' format: see ResumoFileStore.
  static std::optional<uint64_t> fileOrderKey(const std::filesystem::path& file) {
    return ResumoFileStore::fileOrderKey(file);
  }
  static ResumoLines linesOfFile(const std::string& content) {
    return ResumoFileStore::linesOfFile(content);
  }
  static std::string fileContent(const ResumoLines& resumo) {
    return ResumoFileStore::fileContent(resumo);
  }

 private:
  struct Request {
    std::vector<ResumoLines> resumos;
    TDone done;
  };

  // A group on disk whose summaries the materialiser queues, in the order
  // the groups were written.
  struct Materialising {
    ResumoFileStore::Journaled write;
    std::size_t summaries = 0;
    std::size_t asyncRequests = 0;  // counted as completed once queued
    bool ready = false;             // its requests have been reported
    std::promise<void> queued;
  };

  // Writes the summaries of every request, so that they are on disk, and
  // places the group in the materialiser's line (not ready yet); one error
  // per request.
  std::vector<std::exception_ptr> writeGroup(std::vector<Request>& group,
                                             std::shared_ptr<Materialising>& entry);
  void markReady(const std::shared_ptr<Materialising>& entry);
  // Hands the free heap back to the system and counts it; call it with no
  // lock held.
  void giveMemoryBack();
  void writerLoop();
  // Waits until the counter (one of those below, under pendingLock_) holds
  // every addAsync submitted before the call.
  void awaitSubmitted(uint64_t TResumoList::*counted);
  void startWriterLocked();
  void materialiserLoop();
  // Makes the groups' files durable, trying again, with growing pauses,
  // until it works or the queue ends; the error it ended with, if any.
  std::exception_ptr materialiseUntilDurable(std::vector<ResumoFileStore::Journaled>& writes);
  void pauseBeforeRetry(std::chrono::milliseconds pause);
  // Hands the queue's length and its files' size to the process's metrics
  // (the process-wide queue only); under uniqueAccess.
  void reportSizeLocked();
  // The lines of a queued summary's file, read now: none when the file is
  // gone (it is then left aside, and a file found again under its name is
  // kept when the entry is removed); PendingFileUnreadable when it is there
  // but cannot be read.
  std::shared_ptr<const ResumoLines> read(const PendingFile& file);
  // Logs why file cannot be read and gives it as a summary without lines.
  std::shared_ptr<const ResumoLines> leaveAside(const PendingFile& file, const std::exception& e);

  ResumoFileStore store_;

  std::mutex uniqueAccess;  // guards list
  std::condition_variable queued_;
  std::deque<PendingFile> list;
  // Numbers of queued files that could not be read when last taken; their
  // entries go without their files, which the next start tries again.
  std::set<std::uint64_t> leftAside_;  // guarded by uniqueAccess
  std::size_t removedBytes_ = 0;       // since memory was last given back; guarded by uniqueAccess
  std::size_t queuedBytes_ = 0;        // the queued summaries' files; guarded by uniqueAccess
  std::size_t inFlight_ = 0;           // written, not queued yet; guarded by uniqueAccess
  bool reportsMetrics_ = false;        // set by instance(); guarded by uniqueAccess
  std::atomic<std::size_t> memoryGivenBack_{0};

  // Serialises the store's writes with the appends, so that the queue's
  // order is its files' numeric order.
  std::mutex writeLock_;

  std::mutex pendingLock_;  // guards the writer thread's requests
  std::condition_variable pendingChanged_;
  std::deque<Request> pending_;
  uint64_t submitted_ = 0;
  uint64_t reported_ = 0;   // requests whose done has run
  uint64_t completed_ = 0;  // requests reported and queued (or given up)
  bool stopping_ = false;
  std::thread writer_;

  std::mutex materialiseLock_;  // guards the materialiser's line
  std::condition_variable materialiseChanged_;
  std::deque<std::shared_ptr<Materialising>> toMaterialise_;
  bool materialiserStopping_ = false;
  TPause retryPause_;
  std::thread materialiser_;
};

}  // namespace ingest
