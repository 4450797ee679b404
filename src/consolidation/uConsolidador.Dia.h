#pragma once
// TConsolidadorDia: writes the daily consolidation tables (consolidadodia,
// consolidadodiatag, consolidadodiavalor) of one machine from its stored
// hours: per complete day, one tag row and one value row per tag name, tag
// identifier and value of the day's sums.

#include <string>

#include "consolidation/uConsolidador.Template.h"

class TConsolidadorDia : public TConsolidadorTemplate {
 public:
  // Every complete day from the day of dtO to the day of dtF: days before
  // today's date on the server's clock.
  void consolidar(const std::string& serial, util::DateTime dtO, util::DateTime dtF) override;

 protected:
  using TConsolidadorTemplate::TConsolidadorTemplate;

  void consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) override;
  void prepararSQL() override;
};
