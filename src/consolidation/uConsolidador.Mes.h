#pragma once
// TConsolidadorMes: writes the month tables (consolidadomes, consolidadomestag,
// consolidadomesvalor) of one machine from its stored days: per complete period,
// one tag row and one value row per tag name, tag identifier and value of
// the period's sums. It is TConsolidadorPeriodo driven by nivelMes
// (Level.cpp).

#include "consolidation/uConsolidador.Periodo.h"

namespace consolidation {
using TConsolidadorMes = TConsolidadorDe<nivelMes>;
}  // namespace consolidation
