#pragma once
// TThConsolidadorHora: a short-lived thread that consolidates one machine's
// range with TConsolidadorHora on a connection of its own, once, and ends.
// It starts running when construction completes; build it with
// TTornixBaseThread::create<TThConsolidadorHora>(...).

#include <string>

#include "consolidation/ThConsolidadorNivel.h"

class TThConsolidadorHora : public TThConsolidadorNivel {
 public:
  // diaInicio and diaFim are the range in the machine's local time.
  TThConsolidadorHora(platform::EventLoop& mainLoop, TDbErrorEvent onDBError,
                      const TApiSettings& apiSettings, mqtt::TKovaMQTTClient* mqtt,
                      std::string serial, util::DateTime diaInicio, util::DateTime diaFim,
                      TOpcoesConsolidacao opcoes = {});
};
