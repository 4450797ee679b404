#pragma once
// TConsolidadorDia: writes the day tables (consolidadodia, consolidadodiatag,
// consolidadodiavalor) of one machine from its stored hours: per complete period,
// one tag row and one value row per tag name, tag identifier and value of
// the period's sums. It is TConsolidadorPeriodo driven by nivelDia
// (Level.cpp).

#include "consolidation/uConsolidador.Periodo.h"

namespace consolidation {
using TConsolidadorDia = TConsolidadorDe<nivelDia>;
}  // namespace consolidation
