#pragma once
// TThConsolidadorSemana: the per-machine consolidation thread of the week level
// (nivelSemana); see ThConsolidadorNivel.h. Build it with
// core::TTornixBaseThread::create<TThConsolidadorSemana>(...).

#include "consolidation/ThConsolidadorNivel.h"

namespace consolidation {
using TThConsolidadorSemana = TThConsolidadorDe<nivelSemana>;
}  // namespace consolidation
