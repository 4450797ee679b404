/*
 * Supplies the day-level variant of the consolidation thread: the constructor gives the base class
 * a factory for the day writer, the log texts and the run's arguments, and has no body of its own.
 */
#include "consolidation/ThConsolidadorDia.h"

#include <utility>

#include "consolidation/uConsolidador.Dia.h"

TThConsolidadorDia::TThConsolidadorDia(platform::EventLoop& mainLoop, TDbErrorEvent onDBError,
                                       const TApiSettings& apiSettings, mqtt::TKovaMQTTClient* mqtt,
                                       std::string serial, util::DateTime diaInicio,
                                       util::DateTime diaFim, TOpcoesConsolidacao opcoes)
    : TThConsolidadorNivel(TNivel{[](db::Connection& conn, platform::Event& parada,
                                     TConsolidadorTemplate::TRelogio relogio) {
                                    // The lambda captures nothing, so it can be called after the
                                    // constructor's arguments are gone; the connection, stop event
                                    // and clock all come from its caller.
                                    return TConsolidadorTemplate::Create<TConsolidadorDia>(
                                        conn, parada, std::move(relogio));
                                  },
                                  "[ThConsolidadorDia] Serial: ",
                                  "[ThConsolidadorDia] Fim da consolidação. Em: ", true},
                           mainLoop, std::move(onDBError), apiSettings, mqtt, std::move(serial),
                           diaInicio, diaFim, std::move(opcoes)) {}
