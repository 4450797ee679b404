#pragma once
// A reconsolidation instruction: recompute one machine's aggregates of one
// level over a period. Built by the command reader (mqtt/uKovaMQTTTopics.h)
// and served by the consolidation scheduler; kept in a header of its own so
// that both sides include it without depending on each other.

#include "util/DateTime.h"

namespace mqtt {

struct RReconsolidacao {
  // 'H' hour, 'D' day, 'S' week, 'M' month.
  char nivel = 'H';
  // Clock values as written in the command (no zone conversion).
  util::DateTime dtInicial{};
  util::DateTime dtFinal{};
};

}  // namespace mqtt
