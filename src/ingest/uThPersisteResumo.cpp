#include "ingest/uThPersisteResumo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ingest/IoT.ResumoReg.h"
#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"
#include "util/RowId.h"
#include "util/Text.h"

namespace ingest {

namespace {

// Deletes of a late summary, in order, each with the start of its period.
const char* const kDeletes[] = {
    "delete from resumo where data >= :data and sensorid = :id",
    "delete from consolidadohora where data >= :data and sensorid = :id",
    "delete from consolidadodia where data >= :data and sensorid = :id",
    "delete from consolidadosemana where data >= :data and sensorid = :id",
    "delete from consolidadomes where data >= :data and sensorid = :id",
};

// All detail rows of a summary in one insert: one array per column, read
// back row by row in line order.
const char* const kInsertDetalhes =
    "insert into resumodetalhes (resumoid, id, dadostag, tagmtconnectid, valor, alterouestado, "
    "valoranterior, tempoantacumuladoseg, tempoantacumuladostr, sensor_id, datahora) "
    "select :resumoid, d.id, d.dadostag, d.tagmtconnectid, d.valor, d.alterouestado::integer, "
    "d.valoranterior, d.tempoantacumuladoseg::integer, d.tempoantacumuladostr, :sensor_id, "
    ":datahora "
    "from unnest(:id::text[], :dadostag::text[], :tagmtconnectid::text[], :valor::text[], "
    ":alterouestado::text[], :valoranterior::text[], :tempoantacumuladoseg::text[], "
    ":tempoantacumuladostr::text[]) with ordinality as d(id, dadostag, tagmtconnectid, valor, "
    "alterouestado, valoranterior, tempoantacumuladoseg, tempoantacumuladostr, n) "
    "where exists (select 1 from resumo where id = :resumoid) "
    "order by d.n";

// Whether the machine already has this very summary stored at its date-time:
// the same tag lines, compared as the database holds them and in any order.
// A replayed pending file or a re-sent batch is recognised by it.
const std::string kSameStoredCondition =
    "exists (select 1 from resumo r where r.sensorid = :sensorid::text "
    "and r.data = :data::timestamp "
    "and (select array_agg(t order by t) from (select array[dadostag, tagmtconnectid, valor, "
    "alterouestado::text, valoranterior, tempoantacumuladoseg::text, tempoantacumuladostr] t "
    "from resumodetalhes where resumoid = r.id) stored) = "
    "(select array_agg(t order by t) from (select array[n.dadostag, n.tagmtconnectid, "
    "n.valor, n.alterouestado::integer::text, n.valoranterior, "
    "n.tempoantacumuladoseg::integer::text, n.tempoantacumuladostr] t "
    "from unnest(:dadostag::text[], :tagmtconnectid::text[], :valor::text[], "
    ":alterouestado::text[], :valoranterior::text[], :tempoantacumuladoseg::text[], "
    ":tempoantacumuladostr::text[]) as n(dadostag, tagmtconnectid, valor, alterouestado, "
    "valoranterior, tempoantacumuladoseg, tempoantacumuladostr)) incoming))";

const std::string kSameStored = "select " + kSameStoredCondition;

// The summary row, unless that transaction stored the very same summary.
// The check is left out (:firstpass false) for the second pass of an hour the
// clocks repeat: its local times are those of the first pass, and the same
// tag lines there are another summary, not this one again.
const std::string kInsertResumo =
    "insert into resumo (id, data, ano, mes, semana, dia, sensorid) "
    "select :id::text, :data::timestamp, :ano::integer, :mes::integer, :semana::integer, "
    ":dia::integer, :sensorid::text where not (:firstpass::boolean and " +
    kSameStoredCondition + ")";

// This connection's statements are planned once, when first run, and the
// plan kept: left to choose, the database plans the summary insert (its
// same-summary check over seven arrays) anew at every run, which took a
// fifth of its time when a backlog drains. The thread never reconnects
// (a lost connection ends it), so the session keeps the setting.
const char* const kGenericPlans =
    "select set_config('plan_cache_mode', 'force_generic_plan', false)";

// The latest summary of every machine that has one.
const char* const kLatestPerMachine = "select sensorid, max(data) from resumo group by sensorid";

// Data exceptions (22), integrity violations (23) and program limits the
// summary exceeds (54: a serial too long for an index row, say) come from
// the summary itself: storing it again cannot succeed. Every other refusal
// (a lock or statement time-out, a cancel, a deadlock, a read-only or full
// database) passes.
bool refusedForItsContent(const db::DbError& e) {
  const std::string& state = e.sqlState();
  return state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0 || state.rfind("54", 0) == 0;
}

// Driver messages may end with a line break; log lines do not.
// They may quote payload text: control characters are written as \xNN.
std::string message(const std::exception& e) { return util::printable(util::trimRight(e.what())); }

const std::string kTag = "[ThreadPersisteResumo] ";

}  // namespace

bool resumoAtrasado(util::UtcTime ultimo, util::UtcTime instante) { return instante <= ultimo; }

// The tag columns of the detail rows, one text array each.
db::Params TThPersisteResumo::tagColumns(const Detalhes& d) {
  return {{"dadostag", db::textArrayValue(d.dadostag)},
          {"tagmtconnectid", db::textArrayValue(d.tagmtconnectid)},
          {"valor", db::textArrayValue(d.valor)},
          {"alterouestado", db::textArrayValue(d.alterouestado)},
          {"valoranterior", db::textArrayValue(d.valoranterior)},
          {"tempoantacumuladoseg", db::textArrayValue(d.tempoantacumuladoseg)},
          {"tempoantacumuladostr", db::textArrayValue(d.tempoantacumuladostr)}};
}

struct TThPersisteResumo::Statements {
  db::PreparedStatement insertResumo;
  db::PreparedStatement insertDetalhes;
  std::vector<db::PreparedStatement> deletes;
  db::PreparedStatement sameStored;
  db::PreparedStatement lockMachine;
  db::PreparedStatement deferFlush;
  db::PreparedStatement flushCommits;
};

TThPersisteResumo::TThPersisteResumo(platform::EventLoop& mainLoop,
                                     core::TDbErrorEvent dbErrorHandler,
                                     const db::ConnectionParams& database)
    : TThPersisteResumo(mainLoop, std::move(dbErrorHandler), database, TOptions{}) {}

TThPersisteResumo::TThPersisteResumo(platform::EventLoop& mainLoop,
                                     core::TDbErrorEvent dbErrorHandler,
                                     const db::ConnectionParams& database, TOptions options)
    : core::TTornixBaseThread(mainLoop, std::move(dbErrorHandler)),
      dbParams(database),
      fOptions(std::move(options)),
      fila(fOptions.queue ? fOptions.queue : TResumoList::instance()) {}

TThPersisteResumo::~TThPersisteResumo() = default;

void TThPersisteResumo::onConnectError() { notifyMainThreadOnDbError(true); }

void TThPersisteResumo::onTerminate() { fila->wakeWaiters(); }

void TThPersisteResumo::execute() {
  if (!connectDb("KovaIOT_DB_CONN", dbParams)) return;
  // The statements belong to this thread's connection: released here.
  struct ReleaseStatements {
    std::unique_ptr<Statements>& statements;
    ~ReleaseStatements() { statements.reset(); }
  } release{statements_};
  loadLastKnown();
  // A thread before this one (ended by a lost link, say) may have left
  // removals unsynced that this one cannot name: synced before any store,
  // so that a late summary's deletes never precede them (see
  // syncRemovalsBefore).
  try {
    fila->syncRemovals();
  } catch (const std::exception& e) {
    LogError(kTag + "Erro de execução: " + message(e));
  }

  reportClock_ = std::chrono::steady_clock::now();
  executados_ = 0;
  std::size_t n = 0;
  while (!terminated()) {
    bool failed = false;
    try {
      if (!drainQueue(n)) return;
    } catch (const std::exception& e) {
      LogError(kTag + "Erro de execução: " + message(e));
      failed = true;
    }
    try {
      fila->syncRemovals();
      unsyncedRemovals_.clear();
    } catch (const std::exception& e) {
      LogError(kTag + "Erro de execução: " + message(e));
    }
    if (terminated()) break;
    if (failed && fOptions.pause)
      fOptions.pause(fOptions.pollInterval);
    else if (failed)
      sleepUnlessTerminated(fOptions.pollInterval);
    else
      fila->waitNotEmpty(fOptions.pollInterval, terminatedCheck());
    reportIfDue(n);
  }
}

bool TThPersisteResumo::drainQueue(std::size_t& n) {
  n = fila->count();
  while (n > 0) {
    reportIfDue(n);
    if (terminated()) break;
    // A pipeline that failed for a lost link has already shown it here.
    if (!dbConn->linkAlive()) {
      LogError(kTag + "There is no connection to database.");
      notifyMainThreadOnDbError(false);
      return false;
    }
    std::vector<Prepared> run;
    std::shared_ptr<const ResumoLines> resumo;
    try {
      run = pipelineRun();
      if (run.empty()) resumo = fila->get(terminatedCheck());
      noteReadable();
    } catch (const PendingFileUnreadable& e) {
      waitForUnreadableHead(e);
      n = fila->count();
      continue;
    }
    if (!run.empty()) {
      storeRun(run);
      n = fila->count();
      continue;
    }
    if (!resumo) break;
    Outcome outcome = Outcome::Dropped;
    try {
      outcome = persistHead(*resumo);
    } catch (...) {
      removeHead(fResumoSerialMaquina);  // a summary that fails on its own content is dropped
      metrics::get().summaryDropped(metrics::DropReason::Failed).Increment();
      n = fila->count();
      throw;
    }
    if (outcome == Outcome::Refused) {
      pauseBeforeRetry();
      n = fila->count();
      continue;
    }
    noteNotRefused();
    // One the lost connection kept stays for the next thread; the next
    // check ends this one.
    if (outcome != Outcome::ConnectionLost) removeHead(fResumoSerialMaquina);
    n = fila->count();
  }
  return true;
}

std::vector<TThPersisteResumo::Prepared> TThPersisteResumo::pipelineRun() {
  std::vector<Prepared> run;
  std::set<std::string> machines;
  for (const auto& resumo :
       fila->peek(std::max<std::size_t>(fOptions.pipelineDepth, 1), terminatedCheck())) {
    const auto header = ingest::readHeader(*resumo);
    if (!header || ingest::lineWithNul(*resumo) || machines.count(header->serial)) break;
    const auto known = ultimoResumoConhecido.find(header->serial);
    if (known != ultimoResumoConhecido.end() && resumoAtrasado(known->second, header->instante))
      break;
    Prepared p{{}, header->serial, header->dataHora, header->instante, {}};
    try {
      p.detalhes = buildDetails(*resumo);
    } catch (const std::invalid_argument&) {
      break;  // dropped with its error line once at the head
    }
    p.id = util::NewRowId();
    machines.insert(p.serial);
    run.push_back(std::move(p));
  }
  return run;
}

void TThPersisteResumo::storeRun(const std::vector<Prepared>& run) {
  // No removal is synced first: a run holds no late summary, and a file of
  // the run's machines brought back by a power loss would be late and found
  // stored (see syncRemovalsBefore).
  const auto started = metrics::Metrics::Clock::now();
  std::vector<std::vector<db::PipelineStep>> transactions;
  transactions.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i)
    transactions.push_back(transactionSteps(run[i], false, i + 1 < run.size()));
  std::vector<db::PipelinedOutcome> outcomes;
  try {
    outcomes = dbConn->commitEachPipelined(transactions);
  } catch (const db::DbError&) {
    outcomes.resize(run.size());
    outcomes[0] = {db::PipelinedOutcome::State::Failed, std::current_exception()};
  }
  // Only the last commit waited for the database's disk: when the run
  // stopped before it, the ones stored are brought there before their files
  // go. Failing that, they stay queued; sent again, they are found stored.
  std::size_t committed = 0;
  while (committed < run.size() &&
         outcomes[committed].state == db::PipelinedOutcome::State::Committed)
    ++committed;
  if (committed > 0 && committed < run.size()) {
    try {
      dbConn->commitPipelined({{statements_->flushCommits, {}}});
    } catch (const db::DbError&) {
      if (failure(run[committed].serial, std::current_exception()) == Outcome::Refused)
        pauseBeforeRetry();
      return;
    }
  }
  for (std::size_t i = 0; i < run.size(); ++i) {
    const Prepared& p = run[i];
    Outcome outcome = Outcome::Stored;
    if (outcomes[i].state == db::PipelinedOutcome::State::NotRun) return;
    if (outcomes[i].state == db::PipelinedOutcome::State::Committed) {
      ultimoResumoConhecido[p.serial] = p.instante;
      metrics::get().observeStore(started);
      metrics::get().summariesStored.Increment();
    } else {
      outcome = failure(p.serial, outcomes[i].error);
    }
    if (outcome == Outcome::Refused) {
      pauseBeforeRetry();
      return;
    }
    ++executados_;
    noteNotRefused();
    if (outcome == Outcome::ConnectionLost) return;
    removeHead(p.serial);
  }
}

void TThPersisteResumo::removeHead(const std::string& serial) {
  fila->del();
  unsyncedRemovals_.insert(serial);
}

void TThPersisteResumo::pauseBeforeRetry() {
  const auto wait = retryPause_;
  retryPause_ = std::min(retryPause_ * 2, fOptions.retryPauseMax);
  if (fOptions.pause)
    fOptions.pause(wait);
  else
    sleepUnlessTerminated(wait);
}

void TThPersisteResumo::waitForUnreadableHead(const PendingFileUnreadable& e) {
  if (unreadable_++ == 0) {
    retryPause_ = fOptions.retryPause;
    LogError(kTag + "Unable to read a pending resumo: " + e.what() +
             "; keeping it queued and trying again.");
  }
  pauseBeforeRetry();
}

void TThPersisteResumo::noteReadable() {
  if (unreadable_ == 0) return;
  LogInfo(kTag + "The pending resumo was read after " + std::to_string(unreadable_) +
          " failed tries.");
  unreadable_ = 0;
}

void TThPersisteResumo::noteNotRefused() {
  if (refusals_ == 0) return;
  LogInfo(kTag + "The database takes resumos again after " + std::to_string(refusals_) +
          " refused tries.");
  refusals_ = 0;
}

TThPersisteResumo::Outcome TThPersisteResumo::persistHead(const ResumoLines& resumo) {
  const auto header = ingest::readHeader(resumo);
  if (!header) {
    LogWarning("Inválid resumo. Ignoring.");
    metrics::get().summaryDropped(metrics::DropReason::Invalid).Increment();
    return Outcome::Dropped;
  }
  fResumoSerialMaquina = header->serial;
  fResumoDataHora = header->dataHora;
  fResumoInstante = header->instante;
  // Malformed content is dropped here, before any database work and
  // without the pause that errors of the database get.
  if (const auto line = ingest::lineWithNul(resumo)) {
    LogError(kTag + "Unable to persist resumo from " + util::printable(fResumoSerialMaquina) +
             ": NUL byte in line " + std::to_string(*line) + ".");
    metrics::get().summaryDropped(metrics::DropReason::NulByte).Increment();
    return Outcome::Dropped;
  }
  Detalhes detalhes;
  try {
    detalhes = buildDetails(resumo);
  } catch (const std::invalid_argument& e) {
    LogError(kTag + "Erro de execução: " + message(e));
    metrics::get().summaryDropped(metrics::DropReason::BadField).Increment();
    return Outcome::Dropped;
  }
  Prepared p{util::NewRowId(), fResumoSerialMaquina, fResumoDataHora, fResumoInstante,
             std::move(detalhes)};
  const Outcome outcome = store(p);
  if (outcome != Outcome::Refused) ++executados_;
  return outcome;
}

TThPersisteResumo::Detalhes TThPersisteResumo::buildDetails(const ResumoLines& resumo) {
  Detalhes d;
  TResumoReg reg;
  for (const auto& line : resumo) {
    reg.Split(line);
    d.id.push_back(util::NewRowId());
    d.dadostag.push_back(std::move(reg.tag));
    d.tagmtconnectid.push_back(std::move(reg.tagId));
    d.valor.push_back(std::move(reg.valor));
    d.alterouestado.push_back(std::move(reg.alterouEstado));
    d.valoranterior.push_back(std::move(reg.valorAnterior));
    d.tempoantacumuladoseg.push_back(std::to_string(reg.tempoAcumulado));
    d.tempoantacumuladostr.push_back(ingest::accumulatedTimeText(reg.tempoAcumulado));
  }
  return d;
}

bool TThPersisteResumo::syncRemovalsBefore(const std::string& serial) {
  if (!unsyncedRemovals_.count(serial)) return true;
  try {
    fila->syncRemovals();
  } catch (const std::exception& e) {
    LogError(kTag + "Erro de execução: " + message(e));
    if (syncFailures_++ == 0) retryPause_ = fOptions.retryPause;
    return false;
  }
  syncFailures_ = 0;
  unsyncedRemovals_.clear();
  return true;
}

std::vector<db::PipelineStep> TThPersisteResumo::transactionSteps(const Prepared& p, bool late,
                                                                  bool deferFlush) {
  std::vector<db::PipelineStep> steps;
  // Each machine's summaries are stored one transaction at a time, in the
  // order they take its lock. A transaction of an earlier run of the server
  // may still be waiting in the database (for a lock of a table, say) after
  // that run was killed; the next run waits for it here.
  steps.push_back({statements_->lockMachine, {{"sensorid", p.serial}}});
  if (deferFlush) steps.push_back({statements_->deferFlush, {}});
  if (late) {
    const util::DateTime starts[] = {p.dataHora, util::startOfHour(p.dataHora),
                                     util::startOfDay(p.dataHora), util::startOfWeek(p.dataHora),
                                     util::startOfMonth(p.dataHora)};
    for (std::size_t i = 0; i < statements_->deletes.size(); ++i)
      steps.push_back({statements_->deletes[i], {{"data", starts[i]}, {"id", p.serial}}});
  }
  const util::DateParts parts = util::parts(p.dataHora);
  const bool firstPass = util::firstInstantOf(p.dataHora) == p.instante;
  steps.push_back({statements_->insertResumo, tagColumns(p.detalhes)
                                                  .set("id", p.id)
                                                  .set("data", p.dataHora)
                                                  .set("ano", parts.year)
                                                  .set("mes", parts.month)
                                                  .set("semana", util::isoWeek(p.dataHora))
                                                  .set("dia", parts.day)
                                                  .set("sensorid", p.serial)
                                                  .set("firstpass", firstPass ? "true" : "false")});
  steps.push_back({statements_->insertDetalhes, tagColumns(p.detalhes)
                                                    .set("resumoid", p.id)
                                                    .set("id", db::textArrayValue(p.detalhes.id))
                                                    .set("sensor_id", p.serial)
                                                    .set("datahora", p.dataHora)});
  if (!deferFlush) steps.push_back({statements_->flushCommits, {}});
  return steps;
}

TThPersisteResumo::Outcome TThPersisteResumo::store(const Prepared& p) {
  const auto started = metrics::Metrics::Clock::now();
  try {
    // One transaction sent in one round trip: the removals a late summary
    // makes, its summary row and its detail rows.
    const auto known = ultimoResumoConhecido.find(p.serial);
    const bool late =
        known != ultimoResumoConhecido.end() && resumoAtrasado(known->second, p.instante);
    if (late) {
      if (!syncRemovalsBefore(p.serial)) return Outcome::Refused;
      // Late: it may be one already stored, come again.
      const db::Result same = statements_->sameStored.exec(
          tagColumns(p.detalhes).set("sensorid", p.serial).set("data", p.dataHora));
      if (same.getString(0, 0) == "t") {
        LogInfo(kTag + "Resumo from " + util::printable(p.serial) + " at " +
                util::formatDateTime("yyyy-mm-dd hh:nn:ss", p.dataHora) +
                " is already stored. Ignoring.");
        metrics::get().summaryDropped(metrics::DropReason::AlreadyStored).Increment();
        return Outcome::AlreadyStored;
      }
    }
    dbConn->commitPipelined(transactionSteps(p, late, false));
    ultimoResumoConhecido[p.serial] = p.instante;
    metrics::get().observeStore(started);
    metrics::get().summariesStored.Increment();
    return Outcome::Stored;
  } catch (...) {
    return failure(p.serial, std::current_exception());
  }
}

TThPersisteResumo::Outcome TThPersisteResumo::failure(const std::string& serial,
                                                      const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const db::Interrupted&) {
    // The thread was asked to stop: the summary stays for the next one.
    return Outcome::ConnectionLost;
  } catch (const db::ConnectionLost&) {
    LogError(kTag + "Unable to persist resumo from " + util::printable(serial) +
             ": database disconnected.");
    notifyMainThreadOnDbError(false);
    return Outcome::ConnectionLost;
  } catch (const db::DbError& e) {
    if (!refusedForItsContent(e)) {
      if (refusals_++ == 0) {
        retryPause_ = fOptions.retryPause;
        LogError(kTag + "Unable to persist resumo from " + util::printable(serial) + ": " +
                 message(e) + "; keeping it queued and trying again.");
      }
      return Outcome::Refused;
    }
    LogError(kTag + "Unable to persist resumo from " + util::printable(serial) + ": " + message(e));
    metrics::get().summaryDropped(metrics::DropReason::Refused).Increment();
    return Outcome::Dropped;
  } catch (const std::exception& e) {
    LogError(kTag + "Critical error while persisting resume from " + util::printable(serial) +
             ": " + message(e));
  }
  metrics::get().summaryDropped(metrics::DropReason::Failed).Increment();
  return Outcome::Dropped;
}

void TThPersisteResumo::loadLastKnown() {
  LogNotice(kTag + "Loading last known resumos...");
  try {
    // A machine without summaries stays out: none of its summaries is late.
    // In the hour the clocks repeat, a stored time is read as its first pass:
    // a summary of the second pass that comes after a restart is not late.
    const db::Result latest = dbConn->exec(kLatestPerMachine);
    for (int row = 0; row < latest.rowCount(); ++row)
      ultimoResumoConhecido[latest.getString(row, 0)] =
          util::firstInstantOf(latest.getDateTime(row, 1));
    dbConn->exec(kGenericPlans);
    statements_ = std::make_unique<Statements>();
    statements_->insertResumo = dbConn->prepare(kInsertResumo);
    statements_->insertDetalhes = dbConn->prepare(kInsertDetalhes);
    for (const char* sql : kDeletes) statements_->deletes.push_back(dbConn->prepare(sql));
    statements_->sameStored = dbConn->prepare(kSameStored);
    statements_->lockMachine = dbConn->prepare(std::string("select ") + db::kLockMachineCall);
    statements_->deferFlush = dbConn->prepare(db::kDeferCommitFlush);
    statements_->flushCommits = dbConn->prepare(db::kFlushCommits);
    LogNotice(kTag + "Loaded.");
  } catch (const db::Interrupted&) {
    throw;  // asked to stop: nothing failed
  } catch (const std::exception& e) {
    LogError(kTag + "Erro: " + message(e));
    notifyMainThreadOnDbError(false);
    throw;
  }
}

void TThPersisteResumo::reportIfDue(std::size_t n, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - reportClock_ < fOptions.reportInterval) return;
  // The pace of the interval, and how long the waiting ones need at it.
  const double elapsed = std::chrono::duration<double>(now - reportClock_).count();
  const double perSecond = elapsed > 0 ? static_cast<double>(executados_) / elapsed : 0;
  const double drainSeconds = perSecond > 0 ? static_cast<double>(n) / perSecond : -1;
  metrics::get().summariesStoredPerSecond.Set(perSecond);
  metrics::get().backlogDrainSeconds.Set(n == 0 ? 0 : drainSeconds);
  char figures[96];
  std::snprintf(figures, sizeof figures, " Por segundo: %.1f", perSecond);
  std::string line = kTag + "Resumos: " + std::to_string(n) +
                     " Executados: " + std::to_string(executados_) + figures;
  if (n > 0)
    line += drainSeconds < 0 ? " Esvazia em: ?"
                             : " Esvazia em: " + std::to_string(std::llround(drainSeconds)) + " s";
  LogInfo(line);
  reportClock_ = now;
  executados_ = 0;
}

}  // namespace ingest
