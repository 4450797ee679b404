#pragma once
// TThConsolidadorSemana: a short-lived thread that consolidates one machine's
// range with TConsolidadorSemana on a connection of its own, once, and ends.
// It starts running when construction completes; build it with
// TTornixBaseThread::create<TThConsolidadorSemana>(...).

#include <string>

#include "consolidation/ThConsolidadorNivel.h"

class TThConsolidadorSemana : public TThConsolidadorNivel {
 public:
  // diaInicio and diaFim are the range in the machine's local time.
  TThConsolidadorSemana(platform::EventLoop& mainLoop, TDbErrorEvent onDBError,
                        const TApiSettings& apiSettings, mqtt::TKovaMQTTClient* mqtt,
                        std::string serial, util::DateTime diaInicio, util::DateTime diaFim,
                        TOpcoesConsolidacao opcoes = {});
};
