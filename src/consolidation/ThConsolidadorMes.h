#pragma once
// TThConsolidadorMes: a short-lived thread that consolidates one machine's
// range with TConsolidadorMes on a connection of its own, once, and ends.
// It starts running when construction completes; build it with
// TTornixBaseThread::create<TThConsolidadorMes>(...).

#include <string>

#include "consolidation/ThConsolidadorNivel.h"

class TThConsolidadorMes : public TThConsolidadorNivel {
 public:
  // diaInicio and diaFim are the range in the machine's local time.
  TThConsolidadorMes(platform::EventLoop& mainLoop, TDbErrorEvent onDBError,
                     const TApiSettings& apiSettings, mqtt::TKovaMQTTClient* mqtt,
                     std::string serial, util::DateTime diaInicio, util::DateTime diaFim,
                     TOpcoesConsolidacao opcoes = {});
};
