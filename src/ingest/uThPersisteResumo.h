#pragma once
// TThPersisteResumo: the worker thread that moves summaries from the pending
// summary queue into the database, one transaction per summary: a `resumo`
// row and one `resumodetalhes` row per tag line. The transactions of up to
// pipelineDepth summaries from the head of the queue go to the database in
// one round trip; when one of them fails, those after it are not run and
// are sent again once it has been dealt with, so that each machine's
// summaries are stored in the order they came. A late summary, and one
// that cannot be stored as it is, goes on its own. Within a pipeline only
// the last commit waits for the database's disk, which takes the earlier
// ones there too; a summary's file goes only once its commit is on disk.
//
// It keeps, per machine, the date-time of the latest summary it knows. A
// summary not later than that is late: before storing it, the thread deletes
// the machine's summaries from that instant on and the machine's hour, day,
// week and month rows from the start of the periods the summary falls in
// (the consolidation scheduler computes them again). It logs a throughput
// line at a fixed interval.
//
// A summary that is late but already stored as it is (same machine,
// date-time and tag lines: a pending file replayed after a crash, a batch
// re-sent because its acknowledgement was lost) is acknowledged as stored:
// no second row, nothing deleted. The latest known date-times are loaded
// for every machine that has summaries. A machine's transactions take a
// lock of their own first, so that one left waiting in the database by a
// killed run of the server ends before the next run stores the same
// summary, which then finds it stored.
//
// A summary leaves the queue once stored or dropped for its own fault (a
// malformed line, or the database refusing its data: SQLSTATE classes 22
// and 23). Any other refusal of the database keeps it at the head of the
// queue, tried again after a pause that doubles from retryPause up to
// retryPauseMax; one line is logged when storing starts failing and one
// when it works again. When the database connection goes away while it is
// being stored it stays at the head of the queue (and on disk) for the
// thread started after the server core has reconnected.
//
// Build it with TTornixBaseThread::create<TThPersisteResumo>(...); end it
// with terminate() and waitFor() (the destructor does both).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/uTornixBaseThread.h"
#include "ingest/uResumoList.h"
#include "util/DateTime.h"

namespace ingest {

// A summary is late when it is not really after its machine's latest stored
// one: decided on the instants, so that the summaries of an hour the clocks
// repeat are not late for coming after those of its first pass. A late
// summary removes what was stored and consolidated from its time on.
bool resumoAtrasado(util::UtcTime ultimo, util::UtcTime instante);

class TThPersisteResumo : public core::TTornixBaseThread {
 public:
  struct TOptions {
    // The queue to drain; null: TResumoList::instance().
    std::shared_ptr<IResumoList> queue;
    // Longest wait for a summary when the queue is empty, and the pause
    // after an error of the database or the queue (a summary dropped for
    // its own content costs no pause).
    std::chrono::milliseconds pollInterval{500};
    // Takes that pause and the retry pauses; empty: sleeps until
    // terminated.
    std::function<void(std::chrono::milliseconds)> pause;
    // First pause before a summary the database refused is tried again;
    // it doubles at each try up to retryPauseMax.
    std::chrono::milliseconds retryPause{500};
    std::chrono::milliseconds retryPauseMax{std::chrono::seconds(30)};
    // Between two throughput lines.
    std::chrono::milliseconds reportInterval{std::chrono::seconds(10)};
    // Most summaries whose transactions share one round trip.
    std::size_t pipelineDepth = 32;
  };

  TThPersisteResumo(platform::EventLoop& mainLoop, core::TDbErrorEvent onDBError,
                    const db::ConnectionParams& database);
  TThPersisteResumo(platform::EventLoop& mainLoop, core::TDbErrorEvent onDBError,
                    const db::ConnectionParams& database, TOptions options);
  ~TThPersisteResumo() override;  // Statements is complete only in the source

 protected:
  void execute() override;
  void onConnectError() override;
  // Wakes the wait for summaries.
  void onTerminate() override;

 private:
  struct Statements;
  // The detail rows of a summary, column by column, in line order.
  struct Detalhes {
    std::vector<std::string> id, dadostag, tagmtconnectid, valor, alterouestado, valoranterior,
        tempoantacumuladoseg, tempoantacumuladostr;
  };
  // A summary read and ready to store.
  struct Prepared {
    std::string id;
    std::string serial;
    util::DateTime dataHora{};
    util::UtcTime instante{};
    Detalhes detalhes;
  };
  enum class Outcome {
    Stored,
    AlreadyStored,  // the same summary is in the database: nothing to do
    Dropped,        // for its own fault, or not readable
    Refused,        // by the database for a passing reason: to be tried again
    ConnectionLost
  };

  void loadLastKnown();
  // Takes the head summary off the queue, whatever became of it. A late
  // summary of the machine syncs the removal before it removes the
  // machine's later rows: a file a power loss brought back after them would
  // no longer be late, and be stored again (one stored or found stored), or
  // stored where it had failed.
  void removeHead(const std::string& serial);
  // Drains the queue; false when the thread must end (connection gone).
  bool drainQueue(std::size_t& n);
  // Handles the head summary on its own.
  Outcome persistHead(const ResumoLines& resumo);
  // The summaries from the head that can share a pipeline: read without
  // fault, not late, one per machine; empty when the head cannot.
  std::vector<Prepared> pipelineRun();
  // Stores them in one pipeline and takes the stored ones off the queue;
  // stops at the first one not stored (the rest stay for the next run).
  void storeRun(const std::vector<Prepared>& run);
  // What to do with a summary whose store raised `error`.
  Outcome failure(const std::string& serial, const std::exception_ptr& error);
  // The transaction of a summary: the machine's lock, the removals of a
  // late one, its row and its detail rows; deferFlush: its commit does not
  // wait for the database's disk (a later one in its pipeline does); else
  // it ends with a record in the database's log, so that its commit waits
  // even when the summary was found stored and nothing else was written.
  std::vector<db::PipelineStep> transactionSteps(const Prepared& p, bool late, bool deferFlush);
  // The pause before the head, refused, is tried again.
  void pauseBeforeRetry();
  // Notes the end of a run of refusals (logged once).
  void noteNotRefused();
  // The head's file cannot be read now: it stays the head, read again after
  // the same pause as a refusal (the first failure of a run is logged).
  void waitForUnreadableHead(const PendingFileUnreadable& e);
  // Notes the end of a run of such failures (logged once).
  void noteReadable();
  Outcome store(const Prepared& p);
  Detalhes buildDetails(const ResumoLines& resumo);
  static db::Params tagColumns(const Detalhes& d);
  // Before a machine's late summary is stored, the removal of its files of
  // summaries stored earlier must be on disk: the late summary deletes
  // their rows, and a file brought back by a power loss would then not be
  // late any more and be stored again. A file brought back while its row
  // stands is late and found stored, so summaries that are not late need
  // no sync before them. False when the sync failed: the late summary then
  // waits in the queue, tried again after the refusal pause.
  bool syncRemovalsBefore(const std::string& serial);
  void reportIfDue(std::size_t n, bool force = false);

  db::ConnectionParams dbParams;  // where connectDb goes
  const TOptions fOptions;
  std::shared_ptr<IResumoList> fila;
  // The instant of each machine's latest stored summary.
  std::map<std::string, util::UtcTime> ultimoResumoConhecido;
  std::string fResumoSerialMaquina;
  util::DateTime fResumoDataHora{};
  util::UtcTime fResumoInstante{};

  std::unique_ptr<Statements> statements_;
  // Machines with a summary file removed and the removal not yet synced.
  std::set<std::string> unsyncedRemovals_;
  // Refusals of the head summary in a row, and the pause before the next try.
  std::uint64_t refusals_ = 0;
  // Failed removal syncs in a row before a late summary (the same pause).
  std::uint64_t syncFailures_ = 0;
  std::chrono::milliseconds retryPause_{0};
  std::uint64_t unreadable_ = 0;  // failed reads of the head in a row
  std::chrono::steady_clock::time_point reportClock_;
  std::uint64_t executados_ = 0;
};

}  // namespace ingest
