/*
 * Holds the consolidation thread count and carries it to and from the JSON member "qtde_threads";
 * loading checks the range, while fill takes the number as given.
 */
#include "config/uConsolidacaoCfgFormData.h"

namespace config {

TConsolidacaoCfgFormData::TConsolidacaoCfgFormData() { setDefaults(); }

void TConsolidacaoCfgFormData::setDefaults() { qtdeThreads = 10; }

void TConsolidacaoCfgFormData::reset() { setDefaults(); }

void TConsolidacaoCfgFormData::fill(int pQtdeThreads) { qtdeThreads = pQtdeThreads; }

TJsonObject TConsolidacaoCfgFormData::toJsonObj() const {
  TJsonObject obj = TJsonObject::object();
  obj["qtde_threads"] = jsonNumber(qtdeThreads);
  return obj;
}

void TConsolidacaoCfgFormData::loadFromJson(const TJsonObject& obj) {
  using namespace formdata;
  // The check throws before the assignment happens: 64 is stored, 65 changes nothing.
  qtdeThreads = asIntegerIn(member(obj, "qtde_threads"), "qtde_threads", 0, kMaxThreads);
}

}  // namespace config
