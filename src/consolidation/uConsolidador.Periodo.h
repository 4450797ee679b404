#pragma once
// TConsolidadorPeriodo: the writer of one consolidation level, driven by its
// consolidation::Level. Per complete period of one machine it reads the
// level's figures, and in one transaction replaces the period's row with a
// new one, one tag row per figure and its value rows.
//
// TConsolidadorDe<level> is the writer of one level as a type of its own
// (TConsolidadorDia, TConsolidadorSemana, TConsolidadorMes), built with
// TConsolidadorTemplate::Create<TConsolidadorDia>(...).

#include <string>

#include "consolidation/Level.h"
#include "consolidation/uConsolidador.Template.h"

namespace consolidation {

class TConsolidadorPeriodo : public TConsolidadorTemplate {
 public:
  // Every complete period from the period of dtO to the period of dtF:
  // periods that began before the current one on the server's clock.
  void consolidar(const std::string& serial, util::DateTime dtO, util::DateTime dtF) override;

  const Level& nivel() const { return fNivel; }

 protected:
  TConsolidadorPeriodo(const Level& nivel, db::Connection& dbConn, platform::Event& stopEvent,
                       TRelogio relogio);

  void prepararSQL() override;
  void consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) override;
  // Buffers further figures of a period that has figures, before it is
  // stored; a failure here ends the walk. None by default.
  virtual void anexarExtras(const std::string& /*serial*/, const std::string& /*id*/,
                            util::DateTime /*inicioPeriodo*/) {}

 private:
  const Level& fNivel;
};

template <const Level& L>
class TConsolidadorDe : public TConsolidadorPeriodo {
 protected:
  TConsolidadorDe(db::Connection& connection, platform::Event& stopSignal, TRelogio relogio)
      : TConsolidadorPeriodo(L, connection, stopSignal, std::move(relogio)) {}
};

}  // namespace consolidation
