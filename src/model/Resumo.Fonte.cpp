/*
 * Answers the three summary reads (window, latest summary, history) in two interchangeable ways.
 * The database source fills statement templates with fixed SQL fragments, binds the values as
 * parameters, runs one statement per read and turns the result into rows. The memory source
 * answers the same reads by binary search over rows handed to it at construction, so its bounds,
 * order and summary limit have to match the SQL. A change to a statement's conditions needs the
 * same change in its memory counterpart.
 */
#include "model/Resumo.Fonte.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace model {

namespace {

// Statement templates; their placeholders are replaced by fixed text below,
// never by values.
constexpr std::string_view SQL_JANELA =
    "with detalhes as ( select resumoid as id, datahora as data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado  from resumodetalhes where "
    "__UNIQUE_TAG_CONDITION__ and sensor_id=:sensor and datahora between :dtInicial and :dtFinal "
    ")__TAGS_THAT_GENERATE_REGISTERS__ select id, data, dadostag, tagmtconnectid, valor, "
    "valoranterior, tempoantacumuladoseg, alterouestado from detalhes d "
    "__TAGS_THAT_GENERATE_REGISTERS_JOIN__ order by id;";

// The summary is chosen before its rows are filtered: when the latest one holds no matching row,
// the result is empty and no older summary is tried. The bound is strict, so a summary timed
// exactly at dtInicial does not count.
constexpr std::string_view SQL_ULTIMO_RESUMO =
    "with ultimoresumo as ( select id, data from resumo where sensorid=:sensor and data < "
    ":dtInicial order by data desc limit 1 )__TAGS_THAT_GENERATE_REGISTERS__, detalhes as ( "
    "select r.id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from ultimoresumo r inner join resumodetalhes rd on (r.id = rd.resumoid) where "
    "__UNIQUE_TAG_CONDITION__ ) select id, data, dadostag, tagmtconnectid, valor, valoranterior, "
    "tempoantacumuladoseg, alterouestado from detalhes d __TAGS_THAT_GENERATE_REGISTERS_JOIN__;";

// The limit counts summaries, not rows, and applies before the tags are filtered, so excluding
// tags does not reach further back in time. Here a summary timed exactly at dtInicial does count.
constexpr std::string_view SQL_HISTORICO =
    "with _resumos as ( select id, data from resumo where sensorid = :sensor and data <= "
    ":dtInicial order by data desc limit 20 )__TAGS_THAT_GENERATE_REGISTERS__, detalhes as ( "
    "select r.id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from _resumos r inner join resumodetalhes rd on (r.id = rd.resumoid) ), "
    "detalhes_filtrados as ( select * from detalhes where __EXISTING_TAGS_CONDITION__ ) select "
    "id, data, dadostag, tagmtconnectid, valor, valoranterior, tempoantacumuladoseg, "
    "alterouestado from detalhes_filtrados d __TAGS_THAT_GENERATE_REGISTERS_JOIN__ order by data "
    "desc;";

// Starts with a comma because it continues a with list already opened by the template's first
// subquery.
constexpr std::string_view TAGS_GERADORAS =
    ", generators_tags as (select ttagmtconnect_id from ttagmtconnect where "
    "ttagmtconnect_gerarnovoregistro = 1)";
constexpr std::string_view TAGS_GERADORAS_JOIN =
    "inner join generators_tags gt on (gt.ttagmtconnect_id = d.tagmtconnectid)";

// de must not be empty: an empty pattern matches at every position and the loop would not end.
std::string substituir(std::string texto, std::string_view de, std::string_view para) {
  // The search resumes behind the inserted text, so a replacement that itself contained de would
  // not be expanded again.
  for (std::size_t pos = texto.find(de); pos != std::string::npos;
       pos = texto.find(de, pos + para.size())) {
    texto.replace(pos, de.size(), para);
  }
  return texto;
}

// A statement template for one tag (condicaoUmaTag names it) or for the
// flagged tags (condicaoTodas).
std::string textoPorTag(std::string_view modelo, bool umaTag, std::string_view condicaoUmaTag,
                        std::string_view condicaoTodas) {
  std::string sql(modelo);
  sql = substituir(sql, "__UNIQUE_TAG_CONDITION__", umaTag ? condicaoUmaTag : condicaoTodas);
  // The subquery and the join below must be dropped or kept together, since the join names the
  // subquery. Dropping them for one tag is what lets an unflagged tag be read.
  sql = substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS__", umaTag ? "" : TAGS_GERADORAS);
  return substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS_JOIN__",
                    umaTag ? "" : TAGS_GERADORAS_JOIN);
}

std::string textoJanela(bool umaTag) {
  // Without a tag the condition is just true and the join alone does the filtering. The parameter
  // is tagID here but id in the latest-summary statement, so each caller must bind the matching
  // name.
  return textoPorTag(SQL_JANELA, umaTag, "tagmtconnectid = :tagID ", "true");
}

std::string textoUltimoResumo(bool umaTag) {
  return textoPorTag(SQL_ULTIMO_RESUMO, umaTag, " tagmtconnectid = :id ", " true");
}

// Parameter name of the n-th excluded tag of the history statement.
std::string nomeExcluida(std::size_t n) { return "excluida" + std::to_string(n); }

// The history statement (all tags only) leaving out the given tags, which
// are bound as parameters.
std::string textoHistorico(std::size_t quantasExcluidas) {
  // Stays true with nothing to exclude, because standard SQL has no empty in list. Two excluded
  // tags give: tagmtconnectid not in (:excluida0, :excluida1).
  std::string condicao = "true";
  if (quantasExcluidas > 0) {
    condicao = "tagmtconnectid not in (";
    for (std::size_t i = 0; i < quantasExcluidas; ++i) {
      if (i > 0) condicao += ", ";
      condicao += ':';  // not ":" + name: GCC 12 warns falsely (-Wrestrict) on that form
      condicao += nomeExcluida(i);
    }
    condicao += ")";
  }
  std::string sql(SQL_HISTORICO);
  sql = substituir(sql, "__EXISTING_TAGS_CONDITION__", condicao);
  sql = substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS__", TAGS_GERADORAS);
  return substituir(sql, "__TAGS_THAT_GENERATE_REGISTERS_JOIN__", TAGS_GERADORAS_JOIN);
}

// Must equal the limit in SQL_HISTORICO, or the two sources would return different histories.
constexpr std::size_t kResumosDoHistorico = 20;

}  // namespace

std::vector<TResumoLinha> lerLinhasResumo(const db::Result& res) {
  // Columns are found by name once, before the loop, so the order of a statement's select list
  // does not matter.
  const int cId = res.column("id"), cData = res.column("data"), cTag = res.column("dadostag"),
            cTagId = res.column("tagmtconnectid"), cValor = res.column("valor"),
            cAnterior = res.column("valoranterior"), cTempo = res.column("tempoantacumuladoseg"),
            cAlterou = res.column("alterouestado");
  std::vector<TResumoLinha> linhas;
  linhas.reserve(static_cast<std::size_t>(res.rowCount()));
  for (int r = 0; r < res.rowCount(); ++r) {
    // The initializers follow the field order of TResumoLinha; two string columns swapped here
    // would still compile.
    linhas.push_back(TResumoLinha{res.getString(r, cId), res.getDateTime(r, cData),
                                  res.getString(r, cTag), res.getString(r, cTagId),
                                  res.getString(r, cValor), res.getString(r, cAnterior),
                                  res.getInt(r, cTempo), res.getInt(r, cAlterou)});
  }
  return linhas;
}

// --- TFonteResumoBanco ---------------------------------------------------------

TFonteResumo::Linhas TFonteResumoBanco::janela(const std::string& sensor, const std::string* tagID,
                                               util::DateTime inicio, util::DateTime fim) {
  // Both texts depend only on whether a tag is given, so they are built on the first call and
  // kept.
  static const std::string sqlTodas = textoJanela(false);
  static const std::string sqlUmaTag = textoJanela(true);
  db::Params params{{"sensor", sensor}, {"dtInicial", inicio}, {"dtFinal", fim}};
  if (tagID) params.set("tagID", *tagID);
  return lerLinhasResumo(dbConn.exec(tagID ? sqlUmaTag : sqlTodas, params));
}

TFonteResumo::Linhas TFonteResumoBanco::ultimoResumo(const std::string& sensor,
                                                     const std::string* tagID,
                                                     util::DateTime inicio) {
  static const std::string sqlTodas = textoUltimoResumo(false);
  static const std::string sqlUmaTag = textoUltimoResumo(true);
  db::Params params{{"sensor", sensor}, {"dtInicial", inicio}};
  if (tagID) params.set("id", *tagID);
  return lerLinhasResumo(dbConn.exec(tagID ? sqlUmaTag : sqlTodas, params));
}

TFonteResumo::Linhas TFonteResumoBanco::historico(const std::string& sensor, util::DateTime inicio,
                                                  const std::vector<std::string>& excluidas) {
  db::Params params{{"sensor", sensor}, {"dtInicial", inicio}};
  // nomeExcluida also names the placeholders in the text, which ties the i-th placeholder to
  // excluidas[i]. The text varies with the number of tags and is therefore built on each call.
  for (std::size_t i = 0; i < excluidas.size(); ++i) params.set(nomeExcluida(i), excluidas[i]);
  return lerLinhasResumo(dbConn.exec(textoHistorico(excluidas.size()), params));
}

// --- TFonteResumoMemoria -------------------------------------------------------

namespace {

// An empty answer would look like a tag without data, so a one-tag read fails instead.
void exigirTodasAsTags(const std::string* tagID) {
  if (tagID) throw std::logic_error("leitura de uma tag fora do banco: " + *tagID);
}

}  // namespace

TFonteResumoMemoria::TFonteResumoMemoria(std::vector<TResumoLinha> detalhes,
                                         std::vector<TResumoGuardado> resumos)
    : fDetalhes(std::move(detalhes)), fResumos(std::move(resumos)) {
  fPorHora.resize(fDetalhes.size());
  for (std::size_t i = 0; i < fPorHora.size(); ++i) fPorHora[i] = i;
  // Sorts positions rather than rows, leaving fDetalhes in identifier order for janela to return
  // to. The order of fResumos is taken as given, and the binary searches below depend on it.
  std::stable_sort(fPorHora.begin(), fPorHora.end(), [this](std::size_t a, std::size_t b) {
    return fDetalhes[a].data < fDetalhes[b].data;
  });
}

TFonteResumo::Linhas TFonteResumoMemoria::janela(const std::string& /*sensor*/,
                                                 const std::string* tagID, util::DateTime inicio,
                                                 util::DateTime fim) {
  exigirTodasAsTags(tagID);
  const auto antes = [this](std::size_t i, util::DateTime t) { return fDetalhes[i].data < t; };
  const auto depois = [this](util::DateTime t, std::size_t i) { return t < fDetalhes[i].data; };
  // First row at or after inicio; the next search finds the first row after fim, so both ends are
  // included, as with between in SQL. If fim lies before inicio the range is empty.
  const auto de = std::lower_bound(fPorHora.begin(), fPorHora.end(), inicio, antes);
  const auto ate = std::upper_bound(de, fPorHora.end(), fim, depois);
  std::vector<std::size_t> posicoes(de, ate);
  // Rows timed 10:05, 10:50 and 10:20 give fPorHora 0, 2, 1. A window from 10:10 to 11:00 selects
  // 2, 1, which sorts to 1, 2. The generator needs this order to tell the passes of a repeated
  // hour apart and to take the last row's summary as the latest.
  std::sort(posicoes.begin(), posicoes.end());  // back to identifier order
  Linhas linhas;
  linhas.reserve(posicoes.size());
  for (const std::size_t i : posicoes) linhas.push_back(fDetalhes[i]);
  return linhas;
}

TFonteResumo::Linhas TFonteResumoMemoria::ultimoResumo(const std::string& /*sensor*/,
                                                       const std::string* tagID,
                                                       util::DateTime inicio) {
  exigirTodasAsTags(tagID);
  const auto primeiroNaoAntes =
      std::lower_bound(fResumos.begin(), fResumos.end(), inicio,
                       [](const TResumoGuardado& r, util::DateTime t) { return r.data < t; });
  // No summary lies before inicio. Otherwise the one just before the found position is the latest:
  // with summaries at 08:00, 09:00 and 10:00 and inicio 10:00, that is 09:00.
  if (primeiroNaoAntes == fResumos.begin()) return {};
  return std::prev(primeiroNaoAntes)->linhas;
}

TFonteResumo::Linhas TFonteResumoMemoria::historico(const std::string& /*sensor*/,
                                                    util::DateTime inicio,
                                                    const std::vector<std::string>& excluidas) {
  const std::unordered_set<std::string> fora(excluidas.begin(), excluidas.end());
  // One past the last summary at or before inicio; the loop steps back from here, which gives
  // newest first.
  auto fim =
      std::upper_bound(fResumos.begin(), fResumos.end(), inicio,
                       [](util::DateTime t, const TResumoGuardado& r) { return t < r.data; });
  Linhas linhas;
  // n counts summaries, including those whose rows are all excluded, just as the SQL limit does.
  for (std::size_t n = 0; n < kResumosDoHistorico && fim != fResumos.begin(); ++n) {
    --fim;
    for (const auto& r : fim->linhas)
      if (!fora.count(r.tagmtconnectid)) linhas.push_back(r);
  }
  return linhas;
}

}  // namespace model
