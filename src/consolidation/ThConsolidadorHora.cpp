/*
 * Sets up the thread that consolidates hours, leaving the run itself to the base class and passing
 * it only a way to build the hour writer, its log texts and the machine's range.
 */
#include "consolidation/ThConsolidadorHora.h"

#include <utility>

#include "consolidation/uConsolidador.Hora.h"

// diaInicio and diaFim have the same type, so swapping them would still compile; keep the start
// first when passing them on.
TThConsolidadorHora::TThConsolidadorHora(platform::EventLoop& mainLoop, TDbErrorEvent onDBError,
                                         const TApiSettings& apiSettings,
                                         mqtt::TKovaMQTTClient* mqtt, std::string serial,
                                         util::DateTime diaInicio, util::DateTime diaFim,
                                         TOpcoesConsolidacao opcoes)
    : TThConsolidadorNivel(TNivel{[](db::Connection& conn, platform::Event& parada,
                                     TConsolidadorTemplate::TRelogio relogio) {
                                    return TConsolidadorTemplate::Create<TConsolidadorHora>(
                                        conn, parada, std::move(relogio));
                                  },
                                  "[ThConsolidadorHoraHora] Serial: ",
                                  "[ThConsolidadorHora] Fim da consolidação. Em: ", true},
                           mainLoop, std::move(onDBError), apiSettings, mqtt, std::move(serial),
                           diaInicio, diaFim, std::move(opcoes)) {}
