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
#include <string>
#include <vector>

#include "consolidation/Level.h"
#include "consolidation/uConsolidador.Template.h"

namespace consolidation {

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
  // at once; extras included. A failure raises.
  virtual std::vector<std::vector<TFigura>> lerLote(const std::string& serial,
                                                    const std::vector<util::DateTime>& periodos);
  // During lerLote: the run the walk reads next, if any (its reads may be
  // sent ahead).
  const std::vector<util::DateTime>* proximoLote() const { return fProximoLote; }

 private:
  void consolidarLote(const std::string& serial, const std::vector<util::DateTime>& periodos);
  // Stores the periods with their figures in one transaction; on a failure
  // other than a lost connection, stores them one by one.
  struct PeriodoLido {
    util::DateTime inicio;
    std::vector<TFigura> figuras;
  };
  void gravarLote(const std::string& serial, const std::vector<PeriodoLido>& lidos);
  // Buffers one period's rows under a new period identifier; returns it.
  std::string anexarPeriodo(const std::string& serial, util::DateTime inicioPeriodo,
                            const std::vector<TFigura>& figuras);
  // Replaces the given periods of the machine with the buffered rows.
  void aplicarPeriodos(const std::string& serial, const std::vector<util::DateTime>& periodos);

  const Level& fNivel;
  const std::vector<util::DateTime>* fProximoLote = nullptr;
  std::optional<db::PreparedStatement> fQryLote;
  // Replaces the periods of a run: prepared once per connection.
  std::optional<db::PreparedStatement> fQryApagar;
};

template <const Level& L>
class TConsolidadorDe : public TConsolidadorPeriodo {
 protected:
  TConsolidadorDe(db::Connection& connection, platform::Event& stopSignal, TRelogio relogio)
      : TConsolidadorPeriodo(L, connection, stopSignal, std::move(relogio)) {}
};

}  // namespace consolidation
