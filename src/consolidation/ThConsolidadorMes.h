#pragma once
// TThConsolidadorMes: the per-machine consolidation thread of the month level
// (nivelMes); see ThConsolidadorNivel.h. Build it with
// core::TTornixBaseThread::create<TThConsolidadorMes>(...).

#include "consolidation/ThConsolidadorNivel.h"

namespace consolidation {
using TThConsolidadorMes = TThConsolidadorDe<nivelMes>;
}  // namespace consolidation
