#include "model/Resumo.Gerador.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "model/DataSetUtils.h"

namespace model {

namespace {

using namespace std::string_view_literals;

// Statement templates; their placeholders are replaced by fixed text below,
// never by values.
constexpr std::string_view SQL_JANELA =
    "with detalhes as ( select resumoid as id, datahora as data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado  from resumodetalhes where "
    "__UNIQUE_TAG_CONDITION__ and sensor_id=:sensor and datahora between :dtInicial and :dtFinal "
    ")__TAGS_THAT_GENERATE_REGISTERS__ select id, data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado from detalhes d "
    "__TAGS_THAT_GENERATE_REGISTERS_JOIN__ order by id;";

constexpr std::string_view SQL_ULTIMO_RESUMO =
    "with ultimoresumo as ( select id, data from resumo where sensorid=:sensor and data < "
    ":dtInicial order by data desc limit 1 )__TAGS_THAT_GENERATE_REGISTERS__, detalhes as ( "
    "select r.id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from ultimoresumo r inner join resumodetalhes rd on (r.id = rd.resumoid) where "
    "__UNIQUE_TAG_CONDITION__ ) select id, data, dadostag, tagmtconnectid, valor, valoranterior, "
    "tempoantacumuladoseg, alterouestado from detalhes d __TAGS_THAT_GENERATE_REGISTERS_JOIN__;";

constexpr std::string_view SQL_HISTORICO =
    "with _resumos as ( select id, data from resumo where sensorid = :sensor and data <= "
    ":dtInicial order by data desc limit 20 )__TAGS_THAT_GENERATE_REGISTERS__, detalhes as ( "
    "select r.id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from _resumos r inner join resumodetalhes rd on (r.id = rd.resumoid) ), "
    "detalhes_filtrados as ( select * from detalhes where __EXISTING_TAGS_CONDITION__ ) select "
    "id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from detalhes_filtrados d __TAGS_THAT_GENERATE_REGISTERS_JOIN__ order by data "
    "desc;";

constexpr std::string_view TAGS_GERADORAS =
    ", generators_tags as (select ttagmtconnect_id from ttagmtconnect where "
    "ttagmtconnect_gerarnovoregistro = 1)";
constexpr std::string_view TAGS_GERADORAS_JOIN =
    "inner join generators_tags gt on (gt.ttagmtconnect_id = d.tagmtconnectid)";

const std::string MSG_JANELA_VAZIA =
    "[Gerador resumo] Data inicial não pode ser igual à data final";

std::string substituir(std::string texto, std::string_view de, std::string_view para) {
  for (std::size_t pos = texto.find(de); pos != std::string::npos;
       pos = texto.find(de, pos + para.size())) {
    texto.replace(pos, de.size(), para);
  }
  return texto;
}

std::string textoJanela(bool umaTag) {
  std::string sql(SQL_JANELA);
  sql = substituir(sql, "__UNIQUE_TAG_CONDITION__", umaTag ? "tagmtconnectid = :tagID " : "true");
  sql = substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS__", umaTag ? "" : TAGS_GERADORAS);
  return substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS_JOIN__",
                    umaTag ? "" : TAGS_GERADORAS_JOIN);
}

std::string textoUltimoResumo(bool umaTag) {
  std::string sql(SQL_ULTIMO_RESUMO);
  sql = substituir(sql, "__UNIQUE_TAG_CONDITION__", umaTag ? " tagmtconnectid = :id " : " true");
  sql = substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS__", umaTag ? "" : TAGS_GERADORAS);
  return substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS_JOIN__",
                    umaTag ? "" : TAGS_GERADORAS_JOIN);
}

// Parameter name of the n-th excluded tag of the history statement.
std::string nomeExcluida(std::size_t n) { return "excluida" + std::to_string(n); }

// The history statement (all tags only) leaving out the given tags, which
// are bound as parameters.
std::string textoHistorico(std::size_t quantasExcluidas) {
  std::string condicao = "true";
  if (quantasExcluidas > 0) {
    condicao = "tagmtconnectid not in (";
    for (std::size_t i = 0; i < quantasExcluidas; ++i) {
      if (i > 0) condicao += ", ";
      condicao += ":" + nomeExcluida(i);
    }
    condicao += ")";
  }
  std::string sql(SQL_HISTORICO);
  sql = substituir(sql, "__EXISTING_TAGS_CONDITION__", condicao);
  sql = substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS__", TAGS_GERADORAS);
  return substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS_JOIN__", TAGS_GERADORAS_JOIN);
}

std::vector<TResumoLinha> lerLinhas(const db::Result& res) {
  const int cId = res.column("id"), cData = res.column("data"), cTag = res.column("dadostag"),
            cTagId = res.column("tagmtconnectid"), cValor = res.column("valor"),
            cAnterior = res.column("valoranterior"), cTempo = res.column("tempoantacumuladoseg"),
            cAlterou = res.column("alterouestado");
  std::vector<TResumoLinha> linhas;
  linhas.reserve(static_cast<std::size_t>(res.rowCount()));
  for (int r = 0; r < res.rowCount(); ++r) {
    linhas.push_back(TResumoLinha{res.getString(r, cId), res.getDateTime(r, cData),
                                  res.getString(r, cTag), res.getString(r, cTagId),
                                  res.getString(r, cValor), res.getString(r, cAnterior),
                                  res.getInt(r, cTempo), res.getInt(r, cAlterou)});
  }
  return linhas;
}

}  // namespace

TGeradorResumo::TGeradorResumo(db::Connection& pDBConnection) : dbConn(pDBConnection) {}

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
  fDtInicial = std::chrono::floor<std::chrono::seconds>(a);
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
  static const std::string sqlTodas = textoJanela(false);
  static const std::string sqlUmaTag = textoJanela(true);
  db::Params params{{"sensor", fSensorID}, {"dtInicial", fDtInicial}, {"dtFinal", fDtFinalLeitura}};
  if (tagID) params.set("tagID", *tagID);
  Linhas W = lerLinhas(dbConn.exec(tagID ? sqlUmaTag : sqlTodas, params));
  paraRelogioContinuo(W);
  return W;
}

void TGeradorResumo::paraRelogioContinuo(Linhas& W) const {
  // In the hour the clocks repeat, a row's pass is told by the order the
  // summaries were stored in (identifier order): the first pass until the
  // local time goes back.
  if (!fRelogioMuda) return;
  bool segundaPassagem = false;
  std::optional<util::DateTime> anterior;
  for (auto& r : W) {
    const util::UtcTime cedo = util::firstInstantOf(r.data), tarde = util::localToUtc(r.data);
    if (cedo != tarde && anterior && r.data < *anterior) segundaPassagem = true;
    anterior = r.data;
    const util::UtcTime instante = cedo != tarde && !segundaPassagem ? cedo : tarde;
    r.data = util::DateTime{instante.time_since_epoch() + fDeslocamento};
  }
}

TGeradorResumo::Linhas TGeradorResumo::lerUltimoResumo(const std::string* tagID) {
  static const std::string sqlTodas = textoUltimoResumo(false);
  static const std::string sqlUmaTag = textoUltimoResumo(true);
  db::Params params{{"sensor", fSensorID}, {"dtInicial", fDtInicial}};
  if (tagID) params.set("id", *tagID);
  return lerLinhas(dbConn.exec(tagID ? sqlUmaTag : sqlTodas, params));
}

TGeradorResumo::Linhas TGeradorResumo::lerHistorico(const std::vector<std::string>& excluidas) {
  db::Params params{{"sensor", fSensorID}, {"dtInicial", fDtInicial}};
  for (std::size_t i = 0; i < excluidas.size(); ++i) params.set(nomeExcluida(i), excluidas[i]);
  return lerLinhas(dbConn.exec(textoHistorico(excluidas.size()), params));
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
