#pragma once
// TConsolidadorHora: writes the hourly consolidation tables (consolidadohora,
// consolidadohoratag, consolidadohoravalor) of one machine: per complete
// hour, the seconds each tag spent in each value, plus the increase of the
// pulse counter ("97", table c1) and of the hour meter ("98", table
// horimetro) for serials beginning with S, M or P.

#include <string>

#include "consolidation/uConsolidador.Periodo.h"

namespace consolidation {

// The increase of a counter within a window, both ends included: last
// reading minus first, or, when the counter went back (a reset) inside the
// window, last reading minus the first one after the latest reset. Never
// negative, at most the largest bigint; no row when the window has no
// reading. __TABLE__ is replaced by the counter's table.
extern const std::string SQL_DELTA_CONTADOR;

class TConsolidadorHora : public TConsolidadorPeriodo {
 protected:
  TConsolidadorHora(db::Connection& dbConn, platform::Event& stopEvent, TRelogio relogio);

  void criarQueriesAuxiliares() override;
  // The counters' increases.
  void anexarExtras(const std::string& serial, const std::string& id,
                    util::DateTime inicioPeriodo) override;

 private:
  // tabela: the counter's table, "c1" or "horimetro".
  void consolidarContador(const std::string& tabela, const std::string& nome,
                          const std::string& tagID, const std::string& serial,
                          const std::string& id, util::DateTime inicioPeriodo);

  // Names of the counter tags "97" and "98" in ttagmtconnect.
  std::string FQryTagsC1HORIMETRO;
};

}  // namespace consolidation
