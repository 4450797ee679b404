/*
 * Loads the shared rows through lerSomas, replacing the earlier ones.
 */
#include "model/ConsolidadoSomado.h"

namespace model {

void TConsolidadoSomado::carregar(const db::Result& r) {
  fRows = lerSomas<Row, int64_t>(r, &db::Result::getInt64);
}

}  // namespace model
