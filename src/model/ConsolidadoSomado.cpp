/*
 * Replaces the rows through lerSomas; an empty result leaves none.
 */
#include "model/ConsolidadoSomado.h"

namespace model {

void TConsolidadoSomado::carregar(const db::Result& r) {
  fRows = lerSomas<Row, int64_t>(r, &db::Result::getSaturatedInt64);
}

}  // namespace model
