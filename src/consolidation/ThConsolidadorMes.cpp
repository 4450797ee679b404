/*
 * Binds the shared thread logic to the month writer through a factory lambda, so that choosing the
 * level comes down to the values passed to the base constructor.
 */
#include "consolidation/ThConsolidadorMes.h"

#include <utility>

#include "consolidation/uConsolidador.Mes.h"

// The callback, serial and options arrive by value and are moved into the base, so a body added
// here must not read them; mqtt is passed on as a plain pointer.
TThConsolidadorMes::TThConsolidadorMes(platform::EventLoop& mainLoop, TDbErrorEvent onDBError,
                                       const TApiSettings& apiSettings, mqtt::TKovaMQTTClient* mqtt,
                                       std::string serial, util::DateTime diaInicio,
                                       util::DateTime diaFim, TOpcoesConsolidacao opcoes)
    : TThConsolidadorNivel(TNivel{[](db::Connection& conn, platform::Event& parada,
                                     TConsolidadorTemplate::TRelogio relogio) {
                                    return TConsolidadorTemplate::Create<TConsolidadorMes>(
                                        conn, parada, std::move(relogio));
                                  },
                                  "[ThConsolidadorMes] Serial: ",
                                  "[ThConsolidadorMes] Fim da consolidação. Em: ", false},
                           mainLoop, std::move(onDBError), apiSettings, mqtt, std::move(serial),
                           diaInicio, diaFim, std::move(opcoes)) {}
