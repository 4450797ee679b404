#pragma once
// The hour aggregator: per tag, the seconds the machine's tag spent in each
// of its values during one hour (or an explicit window).

#include <cstdint>
#include <string>
#include <vector>

#include "db/Database.h"
#include "model/ConsolidadoHora.h"
#include "model/Resumo.Gerador.h"
#include "util/DateTime.h"

namespace model::ConsolidaHora {

using TListaConsolidadoHora = std::vector<TConsolidadoHora>;

class TConsolidador {
 public:
  explicit TConsolidador(db::Connection& pDBConn);
  // Reads the summaries through the given source (borrowed).
  explicit TConsolidador(TFonteResumo& fonte);

  // All consolidated tags of the machine for the hour pHora (0 to 23) of the
  // day of pDtRef. An hour outside 0..23 raises std::out_of_range; every
  // other failure (database, window) raises too, with its message. An hour
  // without summaries gives an empty list.
  TListaConsolidadoHora get(const std::string& pSensorID, util::DateTime pDtRef, uint16_t pHora);
  // The same for one tag.
  TListaConsolidadoHora get(const std::string& serial, const std::string& tagMTConnectID,
                            util::DateTime dtRef, uint16_t hora);
  // The same for an explicit window.
  TListaConsolidadoHora get(const std::string& pSensorID, util::DateTime pDInicial,
                            util::DateTime pDFinal);
  TListaConsolidadoHora get(const std::string& pSerial, const std::string& pTagID,
                            util::DateTime pDtInicial, util::DateTime pDtFinal);

  // Folds a tag's summary table into an hour table: each row's time goes to
  // the value the tag had before the row's change; values keep the position
  // of their first occurrence.
  static TConsolidadoHora acumular(const TResumo& resumo);

  util::DateTime dtInicial() const { return fDtInicial; }
  util::DateTime dtFinal() const { return fDtFinal; }

 private:
  void definirHora(util::DateTime dtRef, uint16_t hora);
  TListaConsolidadoHora consolidar(const std::string* tagID);

  TGeradorResumo fGeradorResumo;
  std::string fSensorID;
  util::DateTime fDtInicial{};
  util::DateTime fDtFinal{};
  uint16_t fHora = 0;
};

}  // namespace model::ConsolidaHora
