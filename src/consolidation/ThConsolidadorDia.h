#pragma once
// TThConsolidadorDia: the per-machine consolidation thread of the day level
// (nivelDia); see ThConsolidadorNivel.h. Build it with
// core::TTornixBaseThread::create<TThConsolidadorDia>(...).

#include "consolidation/ThConsolidadorNivel.h"

namespace consolidation {
using TThConsolidadorDia = TThConsolidadorDe<nivelDia>;
}  // namespace consolidation
