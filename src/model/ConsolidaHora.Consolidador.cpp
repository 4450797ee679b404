/*
 * Turns a machine's summaries into one table of seconds per value for each tag. Each get() first
 * stores the window and the serial in the object, then consolidar() reads the summaries for them
 * and folds each one with acumular(). Because that state is shared between calls, one object must
 * not serve two threads at once.
 */
#include "model/ConsolidaHora.Consolidador.h"

#include <chrono>
#include <stdexcept>

namespace model::ConsolidaHora {

TConsolidador::TConsolidador(db::Connection& pDBConn) : fGeradorResumo(pDBConn) {}

TConsolidador::TConsolidador(TFonteResumo& fonte) : fGeradorResumo(fonte) {}

// definirHora() comes first: if it throws, the previous serial and window remain.
TListaConsolidadoHora TConsolidador::get(const std::string& pSensorID, util::DateTime pDtRef,
                                         uint16_t pHora) {
  definirHora(pDtRef, pHora);
  fSensorID = pSensorID;
  return consolidar(nullptr);
}

TListaConsolidadoHora TConsolidador::get(const std::string& serial,
                                         const std::string& tagMTConnectID, util::DateTime dtRef,
                                         uint16_t hora) {
  definirHora(dtRef, hora);
  fSensorID = serial;
  return consolidar(&tagMTConnectID);
}

// The window is passed on as given, without a check here; fHora keeps its earlier value.
TListaConsolidadoHora TConsolidador::get(const std::string& pSensorID, util::DateTime pDInicial,
                                         util::DateTime pDFinal) {
  fDtInicial = pDInicial;
  fDtFinal = pDFinal;
  fSensorID = pSensorID;
  return consolidar(nullptr);
}

TListaConsolidadoHora TConsolidador::get(const std::string& pSerial, const std::string& pTagID,
                                         util::DateTime pDtInicial, util::DateTime pDtFinal) {
  fDtInicial = pDtInicial;
  fDtFinal = pDtFinal;
  fSensorID = pSerial;
  return consolidar(&pTagID);
}

void TConsolidador::definirHora(util::DateTime dtRef, uint16_t hora) {
  if (hora > 23) throw std::out_of_range("hora fora de 0 a 23: " + std::to_string(hora));
  fHora = hora;
  // The time of day is dropped before the hour is added: 14:35 with hora 9 starts at 09:00 of the
  // same day.
  fDtInicial = std::chrono::floor<std::chrono::days>(dtRef) + std::chrono::hours(hora);
  fDtFinal = util::endOfLocalHour(fDtInicial);
}

// Rows A 10, B 5, A 7 give A 17 and B 5.
TConsolidadoHora TConsolidador::acumular(const TResumo& resumo) {
  TConsolidadoHora hora;
  for (const auto& row : resumo.rows()) {
    if (const auto pos = hora.localizarValor(row.valoranterior))
      hora.IncTempo(*pos, row.tempoantacumuladoseg);
    else
      hora.AddRecord(row.dadostag, row.tagmtconnectid, row.valoranterior, row.tempoantacumuladoseg);
  }
  return hora;
}

// A null tagID means every tag. The result has one table per summary, in the same order.
TListaConsolidadoHora TConsolidador::consolidar(const std::string* tagID) {
  const TListaResumo resumos = tagID ? fGeradorResumo.Get(fSensorID, *tagID, fDtInicial, fDtFinal)
                                     : fGeradorResumo.Get(fSensorID, fDtInicial, fDtFinal);
  TListaConsolidadoHora consolidados;
  consolidados.reserve(resumos.size());
  for (const auto& resumo : resumos) consolidados.push_back(acumular(resumo));
  return consolidados;
}

}  // namespace model::ConsolidaHora
