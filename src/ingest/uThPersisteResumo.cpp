#include "ingest/uThPersisteResumo.h"

#include <algorithm>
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

// Each machine's summaries are stored one transaction at a time, in the
// order they take this lock. A transaction of an earlier run of the server
// may still be waiting in the database (for a lock of a table, say) after
// that run was killed; the next run waits for it here.
const char* const kLockMachine = "select pg_advisory_xact_lock(hashtextextended(:sensorid, 0))";

// The summary row, unless that transaction stored the very same summary.
// The check is left out (:firstpass false) for the second pass of an hour the
// clocks repeat: its local times are those of the first pass, and the same
// tag lines there are another summary, not this one again.
const std::string kInsertResumo =
    "insert into resumo (id, data, ano, mes, semana, dia, sensorid) "
    "select :id::text, :data::timestamp, :ano::integer, :mes::integer, :semana::integer, "
    ":dia::integer, :sensorid::text where not (:firstpass::boolean and " +
    kSameStoredCondition + ")";

// The latest summary of every machine that has one.
const char* const kLatestPerMachine = "select sensorid, max(data) from resumo group by sensorid";

// Data exceptions (22) and integrity violations (23) come from the summary
// itself: storing it again cannot succeed. Every other refusal (a lock or
// statement time-out, a cancel, a deadlock, a read-only or full database)
// passes.
bool refusedForItsContent(const db::DbError& e) {
  const std::string& state = e.sqlState();
  return state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0;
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
      fila->waitNotEmpty(fOptions.pollInterval, [this] { return terminated(); });
    reportIfDue(n);
  }
}

bool TThPersisteResumo::drainQueue(std::size_t& n) {
  n = fila->count();
  while (n > 0) {
    reportIfDue(n);
    if (terminated()) break;
    if (!dbConn->ping()) {
      LogError(kTag + "There is no connection to database.");
      notifyMainThreadOnDbError(false);
      return false;
    }
    const auto resumo = fila->get();
    Outcome outcome = Outcome::Dropped;
    try {
      outcome = persistHead(*resumo);
    } catch (...) {
      fila->del();  // a summary that fails on its own content is dropped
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
    // One the lost connection kept stays for the next thread; the next ping
    // ends this one.
    if (outcome != Outcome::ConnectionLost) {
      fila->del();
      if (outcome == Outcome::Stored) unsyncedRemovals_.insert(fResumoSerialMaquina);
    }
    n = fila->count();
  }
  return true;
}

void TThPersisteResumo::pauseBeforeRetry() {
  const auto wait = retryPause_;
  retryPause_ = std::min(retryPause_ * 2, fOptions.retryPauseMax);
  if (fOptions.pause)
    fOptions.pause(wait);
  else
    sleepUnlessTerminated(wait);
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
  const std::string id = util::NewRowId();
  syncRemovalsBefore(fResumoSerialMaquina);
  const Outcome outcome = store(id, detalhes);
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

void TThPersisteResumo::syncRemovalsBefore(const std::string& serial) {
  if (!unsyncedRemovals_.count(serial)) return;
  try {
    fila->syncRemovals();
  } catch (const std::exception& e) {
    // The summary is stored all the same; the failure is not hidden.
    LogError(kTag + "Erro de execução: " + message(e));
  }
  unsyncedRemovals_.clear();
}

TThPersisteResumo::Outcome TThPersisteResumo::store(const std::string& id,
                                                    const Detalhes& detalhes) {
  const auto started = metrics::Metrics::Clock::now();
  try {
    // One transaction sent in one round trip: the removals a late summary
    // makes, its summary row and its detail rows.
    std::vector<db::PipelineStep> steps;
    steps.push_back({statements_->lockMachine, {{"sensorid", fResumoSerialMaquina}}});
    const auto known = ultimoResumoConhecido.find(fResumoSerialMaquina);
    if (known != ultimoResumoConhecido.end() && resumoAtrasado(known->second, fResumoInstante)) {
      // Late: it may be one already stored, come again.
      const db::Result same = statements_->sameStored.exec(
          tagColumns(detalhes).set("sensorid", fResumoSerialMaquina).set("data", fResumoDataHora));
      if (same.getString(0, 0) == "t") {
        LogInfo(kTag + "Resumo from " + util::printable(fResumoSerialMaquina) + " at " +
                util::formatDateTime("yyyy-mm-dd hh:nn:ss", fResumoDataHora) +
                " is already stored. Ignoring.");
        metrics::get().summaryDropped(metrics::DropReason::AlreadyStored).Increment();
        return Outcome::AlreadyStored;
      }
      const util::DateTime starts[] = {
          fResumoDataHora, util::startOfHour(fResumoDataHora), util::startOfDay(fResumoDataHora),
          util::startOfWeek(fResumoDataHora), util::startOfMonth(fResumoDataHora)};
      for (std::size_t i = 0; i < statements_->deletes.size(); ++i)
        steps.push_back(
            {statements_->deletes[i], {{"data", starts[i]}, {"id", fResumoSerialMaquina}}});
    }
    const util::DateParts p = util::parts(fResumoDataHora);
    const bool firstPass = util::firstInstantOf(fResumoDataHora) == fResumoInstante;
    steps.push_back(
        {statements_->insertResumo, tagColumns(detalhes)
                                        .set("id", id)
                                        .set("data", fResumoDataHora)
                                        .set("ano", p.year)
                                        .set("mes", p.month)
                                        .set("semana", util::isoWeek(fResumoDataHora))
                                        .set("dia", p.day)
                                        .set("sensorid", fResumoSerialMaquina)
                                        .set("firstpass", firstPass ? "true" : "false")});
    steps.push_back({statements_->insertDetalhes, tagColumns(detalhes)
                                                      .set("resumoid", id)
                                                      .set("id", db::textArrayValue(detalhes.id))
                                                      .set("sensor_id", fResumoSerialMaquina)
                                                      .set("datahora", fResumoDataHora)});
    dbConn->commitPipelined(steps);
    ultimoResumoConhecido[fResumoSerialMaquina] = fResumoInstante;
    metrics::get().observeStore(started);
    metrics::get().summariesStored.Increment();
    return Outcome::Stored;
  } catch (const db::ConnectionLost&) {
    LogError(kTag + "Unable to persist resumo from " + util::printable(fResumoSerialMaquina) +
             ": database disconnected.");
    notifyMainThreadOnDbError(false);
    return Outcome::ConnectionLost;
  } catch (const db::DbError& e) {
    if (!refusedForItsContent(e)) {
      if (refusals_++ == 0) {
        retryPause_ = fOptions.retryPause;
        LogError(kTag + "Unable to persist resumo from " + util::printable(fResumoSerialMaquina) +
                 ": " + message(e) + "; keeping it queued and trying again.");
      }
      return Outcome::Refused;
    }
    LogError(kTag + "Unable to persist resumo from " + util::printable(fResumoSerialMaquina) +
             ": " + message(e));
    metrics::get().summaryDropped(metrics::DropReason::Refused).Increment();
    return Outcome::Dropped;
  } catch (const std::exception& e) {
    LogError(kTag + "Critical error while persisting resume from " +
             util::printable(fResumoSerialMaquina) + ": " + message(e));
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
    statements_ = std::make_unique<Statements>();
    statements_->insertResumo = dbConn->prepare(kInsertResumo);
    statements_->insertDetalhes = dbConn->prepare(kInsertDetalhes);
    for (const char* sql : kDeletes) statements_->deletes.push_back(dbConn->prepare(sql));
    statements_->sameStored = dbConn->prepare(kSameStored);
    statements_->lockMachine = dbConn->prepare(kLockMachine);
    LogNotice(kTag + "Loaded.");
  } catch (const std::exception& e) {
    LogError(kTag + "Erro: " + message(e));
    notifyMainThreadOnDbError(false);
    throw;
  }
}

void TThPersisteResumo::reportIfDue(std::size_t n, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - reportClock_ < fOptions.reportInterval) return;
  LogInfo(kTag + "Resumos: " + std::to_string(n) + " Executados: " + std::to_string(executados_));
  reportClock_ = now;
  executados_ = 0;
}

}  // namespace ingest
