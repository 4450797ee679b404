#pragma once
// TConsolidadorPeriodo: the writer of one consolidation level, driven by its
// consolidation::Level. It walks a machine's complete periods in runs
// (lotes) of at most kPeriodosPorLote: reads the figures of a whole run at
// once and stores the run in one transaction that replaces exactly the
// periods that have figures (a period row, one tag row per figure and its
// value rows). A run that cannot be read or stored at once is done period by
// period, each in a transaction of its own, so that one bad period costs
// only itself. Only the range's last commit waits for the database's disk,
// and brings the earlier ones there with it.
//
// TConsolidadorDe<level> is the writer of one level as a type of its own
// (TConsolidadorDia, TConsolidadorSemana, TConsolidadorMes), built with
// TConsolidadorTemplate::Create<TConsolidadorDia>(...).

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "consolidation/Level.h"
#include "consolidation/uConsolidador.Template.h"

namespace consolidation {

// What a run of periods was made from: the level's source rows of the
// machine from desde to ate (both included), counted and summed by a hash of
// their identifiers. A late summary removes and adds such rows; a run is
// stored only while they are still the same.
struct TImpressaoFonte {
  util::DateTime desde{}, ate{};
  std::string linhas, soma;
  bool operator==(const TImpressaoFonte&) const = default;
};

// The figures of each period of a run, oldest first, and what they were
// made from.
struct TLoteLido {
  std::vector<std::vector<TFigura>> figuras;
  TImpressaoFonte impressao;
};

// Raised inside a run's transaction when its source rows are no longer the
// ones it was made from; the transaction is undone.
class TFonteAlterada : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TConsolidadorPeriodo : public TConsolidadorTemplate {
 public:
  // Periods read and stored together: a day of hours; bounds the memory
  // and the size of a transaction.
  static constexpr std::size_t kPeriodosPorLote = 24;

  // Every complete period from the period of dtO to the period of dtF:
  // periods that began before the current one on the server's clock.
  void consolidar(const std::string& serial, util::DateTime dtO, util::DateTime dtF) override;
  // The same, one period at a time: its own reads and its own transaction.
  void consolidarPeriodoAPeriodo(const std::string& serial, util::DateTime dtO, util::DateTime dtF);

  const Level& nivel() const { return fNivel; }

 protected:
  TConsolidadorPeriodo(const Level& nivel, db::Connection& dbConn, platform::Event& stopEvent,
                       TRelogio relogio);

  void prepararSQL() override;
  void consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) override;
  // The period a walk from dtO starts with: the one holding dtO or, when
  // the clocks skip it (an hour of the change to summer time, which an
  // operator's command may name), the next one that exists.
  util::DateTime primeiroPeriodo(util::DateTime dtO) const;
  // Buffers further figures of a period that has figures, before it is
  // stored; a failure here ends the walk. None by default.
  virtual void anexarExtras(const std::string& /*serial*/, const std::string& /*id*/,
                            util::DateTime /*inicioPeriodo*/) {}

  // Called once before a walk over a machine's range.
  virtual void iniciarPassagem() {}
  // The figures of each period of a run (oldest first, of one level), read
  // at once; extras included; with what they were made from, taken before
  // them. A failure raises.
  virtual TLoteLido lerLote(const std::string& serial, const std::vector<util::DateTime>& periodos);
  // What the periods from primeiro to ultimo are made from: by default the
  // source rows within them.
  virtual TImpressaoFonte lerImpressao(const std::string& serial, util::DateTime primeiro,
                                       util::DateTime ultimo);
  // The source rows of the machine from desde to ate, counted and summed.
  TImpressaoFonte impressaoEntre(const std::string& serial, util::DateTime desde,
                                 util::DateTime ate);
  // During lerLote: the run the walk reads next, if any (its reads may be
  // sent ahead).
  const std::vector<util::DateTime>* proximoLote() const { return fProximoLote; }

 private:
  void consolidarLote(const std::string& serial, const std::vector<util::DateTime>& periodos);
  // For days, weeks and months: the start of the source period (an hour
  // for days, a day for weeks and months) of the machine's earliest line of
  // a flagged tag after the end of its latest stored source period, or none.
  // A late summary removes the source periods from its own on; a walk ended
  // by an error leaves them unmade: either way the lines after them have no
  // source period yet.
  std::optional<util::DateTime> primeiroDadoPorConsolidar(const std::string& serial);
  // The start of the last period from ultimo back that ends by then, so
  // that no period is made while part of what it is made from is not:
  // ultimo itself when nothing is missing (always for hours). A cut that
  // holds back a period begun before atual (the current period) is logged.
  // Empty, after a read error line, when the source cannot be read: then
  // nothing is made.
  std::optional<util::DateTime> ultimoComFonte(const std::string& serial, util::DateTime dtO,
                                               util::DateTime ultimo, util::DateTime atual);
  // Stores the periods with their figures in one transaction; on a failure
  // other than a lost connection, stores them one by one.
  struct PeriodoLido {
    util::DateTime inicio;
    std::vector<TFigura> figuras;
  };
  void gravarLote(const std::string& serial, std::vector<PeriodoLido> lidos,
                  const TImpressaoFonte& impressao);
  // The periods of lidos whose stored rows hold other figures than those
  // read (or none): the ones a run must replace. Should the stored rows not
  // be readable, all of them.
  std::vector<PeriodoLido> periodosAlterados(const std::string& serial,
                                             std::vector<PeriodoLido> lidos);
  // Buffers one period's rows under a new period identifier; returns it.
  std::string anexarPeriodo(const std::string& serial, util::DateTime inicioPeriodo,
                            const std::vector<TFigura>& figuras);
  // Replaces the given periods of the machine with the buffered rows, under
  // the machine's lock and only while its source rows are those of
  // impressao (TFonteAlterada otherwise).
  void aplicarPeriodos(const std::string& serial, const std::vector<util::DateTime>& periodos,
                       const TImpressaoFonte& impressao);

  const Level& fNivel;
  const std::vector<util::DateTime>* fProximoLote = nullptr;
  std::optional<db::PreparedStatement> fQryLote;
  // Replaces the periods of a run, takes the machine's lock, counts the
  // source rows: prepared once per connection.
  std::optional<db::PreparedStatement> fQryApagar, fQryTrava, fQryImpressao, fQryGuardados,
      fQryPorConsolidar;
};

template <const Level& L>
class TConsolidadorDe : public TConsolidadorPeriodo {
 protected:
  TConsolidadorDe(db::Connection& connection, platform::Event& stopSignal, TRelogio relogio)
      : TConsolidadorPeriodo(L, connection, stopSignal, std::move(relogio)) {}
};

}  // namespace consolidation
