#include "model/Resumo.Gerador.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "model/DataSetUtils.h"
#include "util/RowId.h"

namespace model {

namespace {

const std::string MSG_JANELA_VAZIA =
    "[Gerador resumo] Data inicial não pode ser igual à data final";

// Whether a summary of a repeated local time, whose second pass is the
// instant tarde, was stored in that second pass: its identifier was made
// from a minute before tarde (a collector's clock a little ahead) to ten
// minutes after it. Collectors send as they go; a first-pass summary would
// have had to wait an hour to be stored then.
bool guardadoNaSegundaPassagem(const std::string& resumoId, util::UtcTime tarde) {
  const auto feito = util::rowIdTime(resumoId);
  return feito && *feito >= util::rowIdClock(tarde - std::chrono::minutes(1)) &&
         *feito < util::rowIdClock(tarde + std::chrono::minutes(10));
}

}  // namespace

TGeradorResumo::TGeradorResumo(db::Connection& pDBConnection)
    : fPropria(std::make_unique<TFonteResumoBanco>(pDBConnection)), fFonte(*fPropria) {}

TGeradorResumo::TGeradorResumo(TFonteResumo& fonte) : fFonte(fonte) {}

TListaResumo TGeradorResumo::Get(const std::string& sensorid, util::DateTime dtInicial,
                                 util::DateTime dtFinal) {
  definirJanela(dtInicial, dtFinal);
  fSensorID = sensorid;
  return gerar(nullptr);
}

TListaResumo TGeradorResumo::Get(const std::string& sensorid, const std::string& tagMTConnectID,
                                 util::DateTime dtInicial, util::DateTime dtFinal) {
  definirJanela(dtInicial, dtFinal);
  fSensorID = sensorid;
  return gerar(&tagMTConnectID);
}

TListaResumo TGeradorResumo::Get(const std::string& sensorid, util::DateTime dtPivo) {
  return Get(sensorid, dtPivo, dtPivo + std::chrono::minutes(60));
}

TListaResumo TGeradorResumo::Get(const std::string& sensorid, const std::string& tagMTConnectID,
                                 util::DateTime dtPivo) {
  return Get(sensorid, tagMTConnectID, dtPivo, dtPivo + std::chrono::minutes(60));
}

void TGeradorResumo::definirJanela(util::DateTime a, util::DateTime b) {
  if (a == b) throw std::invalid_argument(MSG_JANELA_VAZIA);
  if (b < a) std::swap(a, b);
  // A window that begins in a gap of the clocks (the hour of a half-hour
  // gap) begins where the gap ends: the local times before do not exist.
  fDtInicial = util::utcToLocal(util::localToUtc(std::chrono::floor<std::chrono::seconds>(a)));
  fDtFinal = std::chrono::floor<std::chrono::seconds>(b);
  // A window that ends where the clocks go back ends at the first pass of
  // that local time: the rows of its second pass belong to the hour that
  // repeats.
  const util::UtcTime fim = util::firstInstantOf(fDtFinal);
  fDtFinalLeitura =
      fim == util::localToUtc(fDtFinal) ? fDtFinal : fDtFinal - std::chrono::seconds(1);
  fDeslocamento = util::utcOffsetAt(util::firstInstantOf(fDtInicial));
  fDtFinalContinuo = util::DateTime{fim.time_since_epoch() + fDeslocamento};
  fRelogioMuda = util::utcOffsetAt(fim) != fDeslocamento;
  fSegundosJanela = static_cast<int32_t>(segundosEntre(fDtInicial, fDtFinalContinuo));
}

TListaResumo TGeradorResumo::gerar(const std::string* tagID) {
  TListaResumo lista;
  const bool todasAsTags = tagID == nullptr;

  const Linhas W = lerJanela(tagID);
  if (!W.empty()) {
    const auto D = TDataSetUtils::distinctValues(W, &TResumoLinha::tagmtconnectid);
    const auto C = gerarAlterados(W, D, lista);

    // Tags of the window that did not change keep their value all window.
    Linhas inalteradas;
    if (!C.empty()) {
      const std::unordered_set<std::string> alteradas(C.begin(), C.end());
      for (const auto& r : W)
        if (!alteradas.count(r.tagmtconnectid)) inalteradas.push_back(r);
    } else {
      const std::string& ultimoId = W.back().id;
      for (const auto& r : W)
        if (r.id == ultimoId) inalteradas.push_back(r);
    }
    gerarInalterados(inalteradas, lista);

    if (todasAsTags) gerarHistorico(lerHistorico(D), lista);
  } else {
    const Linhas L = lerUltimoResumo(tagID);
    if (!L.empty()) {
      const std::size_t antes = lista.size();
      gerarInalterados(L, lista);
      if (todasAsTags) {
        std::vector<std::string> feitas;
        for (std::size_t i = antes; i < lista.size(); ++i)
          feitas.push_back(lista[i].rows().front().tagmtconnectid);
        gerarHistorico(lerHistorico(feitas), lista);
      }
    }
  }
  return lista;
}

TGeradorResumo::Linhas TGeradorResumo::lerJanela(const std::string* tagID) {
  Linhas W = fFonte.janela(fSensorID, tagID, fDtInicial, fDtFinalLeitura);
  paraRelogioContinuo(W);
  return W;
}

void TGeradorResumo::paraRelogioContinuo(Linhas& W) const {
  // In the hour the clocks repeat, a row's pass is told by the order the
  // summaries were stored in (identifier order): the first pass until the
  // local time goes back, or until a summary stored right in the second
  // pass (a machine silent during the first one).
  if (!fRelogioMuda) return;
  bool segundaPassagem = false;
  std::optional<util::DateTime> anterior;
  for (auto& r : W) {
    const util::UtcTime cedo = util::firstInstantOf(r.data), tarde = util::localToUtc(r.data);
    if (cedo != tarde && !segundaPassagem &&
        ((anterior && r.data < *anterior) || guardadoNaSegundaPassagem(r.id, tarde)))
      segundaPassagem = true;
    anterior = r.data;
    const util::UtcTime instante = cedo != tarde && !segundaPassagem ? cedo : tarde;
    r.data = util::DateTime{instante.time_since_epoch() + fDeslocamento};
  }
}

TGeradorResumo::Linhas TGeradorResumo::lerUltimoResumo(const std::string* tagID) {
  return fFonte.ultimoResumo(fSensorID, tagID, fDtInicial);
}

TGeradorResumo::Linhas TGeradorResumo::lerHistorico(const std::vector<std::string>& excluidas) {
  return fFonte.historico(fSensorID, fDtInicial, excluidas);
}

std::vector<std::string> TGeradorResumo::gerarAlterados(const Linhas& W,
                                                        const std::vector<std::string>& tags,
                                                        TListaResumo& lista) const {
  // The change rows of each tag, in W's order, grouped in one pass.
  std::unordered_map<std::string, std::size_t> posicao;
  for (std::size_t i = 0; i < tags.size(); ++i) posicao.emplace(tags[i], i);
  std::vector<Linhas> mudancas(tags.size());
  for (const auto& r : W)
    if (r.alterouestado == 1) mudancas[posicao.at(r.tagmtconnectid)].push_back(r);

  std::vector<std::string> alteradas;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (mudancas[i].empty()) continue;
    alteradas.push_back(tags[i]);
    TResumo resumo(fSensorID, std::move(mudancas[i]));
    resumo.calcLimits(fDtInicial, fDtFinalContinuo);
    lista.push_back(std::move(resumo));
  }
  return alteradas;
}

void TGeradorResumo::gerarInalterados(const Linhas& linhas, TListaResumo& lista) const {
  std::unordered_set<std::string> vistas;
  for (const auto& r : linhas) {
    if (!vistas.insert(r.tagmtconnectid).second) continue;
    TResumo resumo(fSensorID);
    resumo.AddRecord(r.dadostag, r.tagmtconnectid, r.valor, r.valor, fDtFinalContinuo,
                     fSegundosJanela);
    lista.push_back(std::move(resumo));
  }
}

void TGeradorResumo::gerarHistorico(const Linhas& H, TListaResumo& lista) const {
  std::unordered_set<std::string> vistas;
  for (const auto& r : H) {  // newest first: the first row of a tag is its latest value
    if (!vistas.insert(r.tagmtconnectid).second) continue;
    TResumo resumo(fSensorID);
    resumo.AddRecord(r.dadostag, r.tagmtconnectid, r.valor, r.valor, fDtFinalContinuo,
                     fSegundosJanela, r.id);
    lista.push_back(std::move(resumo));
  }
}

}  // namespace model
