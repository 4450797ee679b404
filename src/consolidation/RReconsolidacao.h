#pragma once
// A reconsolidation request: recompute one machine's aggregates of one level
// (and the levels made from it) over a period; served by the consolidation
// scheduler (TThConsolidador::reconsolidar). The host fills it in from the
// command the MQTT reader parsed (mqtt::ReconsolidationCommand).

#include "util/DateTime.h"

namespace consolidation {

struct RReconsolidacao {
  // 'H' hour, 'D' day, 'S' week, 'M' month.
  char nivel = 'H';
  // Clock values as written in the command (no zone conversion).
  util::DateTime dtInicial{};
  util::DateTime dtFinal{};
};

}  // namespace consolidation
