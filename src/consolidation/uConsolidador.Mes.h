#pragma once
// TConsolidadorMes: writes the monthly consolidation tables (consolidadomes,
// consolidadomestag, consolidadomesvalor) of one machine from its stored
// days, one calendar month at a time.

#include <string>

#include "consolidation/uConsolidador.Template.h"

class TConsolidadorMes : public TConsolidadorTemplate {
 public:
  // Every complete month from the month of dtO to the month of dtF: months
  // that began before the first day of the current month on the server's
  // clock.
  void consolidar(const std::string& serial, util::DateTime dtO, util::DateTime dtF) override;

 protected:
  using TConsolidadorTemplate::TConsolidadorTemplate;

  void consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) override;
  void prepararSQL() override;
};
