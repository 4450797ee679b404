#pragma once
// TConsolidadorSemana: writes the weekly consolidation tables
// (consolidadosemana, consolidadosemanatag, consolidadosemanavalor) of one
// machine from its stored days. Weeks run Monday to Sunday; a week row
// carries the ISO 8601 week number of its Monday and the Monday's calendar
// year.

#include <string>

#include "consolidation/uConsolidador.Template.h"

class TConsolidadorSemana : public TConsolidadorTemplate {
 public:
  // Every complete week from the week of dtO to the week of dtF: weeks that
  // began before the Monday of the current week on the server's clock.
  void consolidar(const std::string& serial, util::DateTime dtO, util::DateTime dtF) override;

 protected:
  using TConsolidadorTemplate::TConsolidadorTemplate;

  void consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) override;
  void prepararSQL() override;
};
