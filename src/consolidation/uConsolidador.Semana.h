#pragma once
// TConsolidadorSemana: writes the ISO week tables (consolidadosemana, consolidadosemanatag,
// consolidadosemanavalor) of one machine from its stored days: per complete period,
// one tag row and one value row per tag name, tag identifier and value of
// the period's sums. It is TConsolidadorPeriodo driven by nivelSemana
// (Level.cpp).

#include "consolidation/uConsolidador.Periodo.h"

namespace consolidation {
using TConsolidadorSemana = TConsolidadorDe<nivelSemana>;
}  // namespace consolidation
