#pragma once
// TGeradorResumo: reads a machine's stored summaries for one window (from a
// TFonteResumo) and returns one summary table per tag whose times cover the
// window.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/Database.h"
#include "model/Resumo.Fonte.h"
#include "model/Resumo.h"
#include "util/DateTime.h"

namespace model {

using TListaResumo = std::vector<TResumo>;

class TGeradorResumo {
 public:
  // Reads through its own database source on the connection.
  explicit TGeradorResumo(db::Connection& pDBConnection);
  // Reads through the given source (borrowed: it must outlive the generator).
  explicit TGeradorResumo(TFonteResumo& fonte);

  // One table per tag flagged for consolidation
  // (ttagmtconnect_gerarnovoregistro = 1) that has a known value. The two
  // instants may come in either order; equal instants raise
  // std::invalid_argument before any statement runs.
  TListaResumo Get(const std::string& sensorid, util::DateTime dtInicial, util::DateTime dtFinal);
  // At most one table, for the given tag, flagged or not.
  TListaResumo Get(const std::string& sensorid, const std::string& tagMTConnectID,
                   util::DateTime dtInicial, util::DateTime dtFinal);
  // The window from dtPivo to dtPivo plus 60 minutes.
  TListaResumo Get(const std::string& sensorid, util::DateTime dtPivo);
  TListaResumo Get(const std::string& sensorid, const std::string& tagMTConnectID,
                   util::DateTime dtPivo);

  // The window of the latest request, milliseconds dropped.
  util::DateTime dtInicial() const { return fDtInicial; }
  util::DateTime dtFinal() const { return fDtFinal; }

 private:
  using Linhas = std::vector<TResumoLinha>;

  void definirJanela(util::DateTime a, util::DateTime b);
  TListaResumo gerar(const std::string* tagID);

  Linhas lerJanela(const std::string* tagID);
  // The rows' local times on the window's continuous clock (fDeslocamento).
  void paraRelogioContinuo(Linhas& W) const;
  Linhas lerUltimoResumo(const std::string* tagID);
  Linhas lerHistorico(const std::vector<std::string>& excluidas);

  // Tables of the tags that changed inside the window; returns their tags.
  std::vector<std::string> gerarAlterados(const Linhas& W, const std::vector<std::string>& tags,
                                          TListaResumo& lista) const;
  // One table per tag of the given rows (first row of each tag in row
  // order) holding the whole window for that row's value.
  void gerarInalterados(const Linhas& linhas, TListaResumo& lista) const;
  // One whole-window table per tag of H (newest row of each tag).
  void gerarHistorico(const Linhas& H, TListaResumo& lista) const;

  std::unique_ptr<TFonteResumo> fPropria;
  TFonteResumo& fFonte;
  util::DateTime fDtInicial{};
  util::DateTime fDtFinal{};
  // The last local time whose rows the window reads (fDtFinal, or a second
  // before it where the clocks go back).
  util::DateTime fDtFinalLeitura{};
  // The window on a clock that runs on as real time does, set as the local
  // clock at the window's start: the same as the local clock unless the
  // clocks change within the window. Its end, its offset from UTC and the
  // window's real seconds.
  util::DateTime fDtFinalContinuo{};
  std::chrono::seconds fDeslocamento{};
  bool fRelogioMuda = false;  // the clocks change within the window
  int32_t fSegundosJanela = 0;
  std::string fSensorID;
};

}  // namespace model
