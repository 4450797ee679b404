#pragma once
// TThConsolidadorHora: the per-machine consolidation thread of the hour level
// (nivelHora); see ThConsolidadorNivel.h. Build it with
// core::TTornixBaseThread::create<TThConsolidadorHora>(...).

#include "consolidation/ThConsolidadorNivel.h"

namespace consolidation {
using TThConsolidadorHora = TThConsolidadorDe<nivelHora>;
}  // namespace consolidation
