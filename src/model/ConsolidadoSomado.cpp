#include "model/ConsolidadoSomado.h"

namespace model {

void TConsolidadoSomado::carregar(const db::Result& r) {
  fRows = lerSomas<Row, int32_t>(r, &db::Result::getInt);
}

}  // namespace model
