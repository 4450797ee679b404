#include "consolidation/uConsolidador.Hora.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "log/uRegisterLog.h"
#include "model/ConsolidaHora.Consolidador.h"
#include "util/RowId.h"

const std::string SQL_DELTA_CONTADOR =
    "with lim_inf as ( select valor as valor_inf from __TABLE__ where sensor = :sensor and data "
    "between :datainicio and :datafim order by data asc limit 1 ), lim_sup as ( select "
    "\tvalor as valor_sup from __TABLE__ where sensor = :sensor and data between :datainicio and "
    ":datafim order by data desc limit 1 ) select valor_sup - valor_inf as valor from lim_inf, "
    "lim_sup;";

namespace {

std::string substituir(std::string texto, std::string_view de, std::string_view para) {
  for (std::size_t pos = texto.find(de); pos != std::string::npos;
       pos = texto.find(de, pos + para.size())) {
    texto.replace(pos, de.size(), para);
  }
  return texto;
}

const std::string& sqlDeltaC1() {
  static const std::string sql = substituir(SQL_DELTA_CONTADOR, "__TABLE__", "c1");
  return sql;
}

const std::string& sqlDeltaHorimetro() {
  static const std::string sql = substituir(SQL_DELTA_CONTADOR, "__TABLE__", "horimetro");
  return sql;
}

// Machines whose serial begins with an upper-case S, M or P have counters.
bool temContadores(const std::string& serial) {
  return !serial.empty() && (serial[0] == 'S' || serial[0] == 'M' || serial[0] == 'P');
}

}  // namespace

void TConsolidadorHora::prepararSQL() {
  TConsolidadorTemplate::prepararSQL();
  preencherSQL(qryConsolidado, "id, sensorid, hora, dia, mes, ano, data", "consolidadohora");
  preencherSQL(qryTag, "id, consolidadohoraid, tag, tagmtconnectid", "consolidadohoratag");
  preencherSQL(qryValor, "consolidadohoratagid, valor, tempo", "consolidadohoravalor");
}

void TConsolidadorHora::criarQueriesAuxiliares() {
  FQryTagsC1HORIMETRO =
      "select ttagmtconnect_id, ttagmtconnect_nome from ttagmtconnect where ttagmtconnect_id in "
      "($$97$$, $$98$$)";
}

void TConsolidadorHora::consolidar(const std::string& serial, util::DateTime dtO,
                                   util::DateTime dtF) {
  const util::DateTime horaAtual = util::startOfHour(agora());
  percorrerPeriodos(serial, util::startOfHour(dtO), util::startOfHour(dtF), horaAtual,
                    [](util::DateTime e) { return e + std::chrono::minutes(60); });
}

void TConsolidadorHora::consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) {
  const int hora = util::hourOf(inicioPeriodo);
  ConsolidaHora::TConsolidador consolidador(dbConn);
  const std::string id = util::NewRowId();

  LogNotice("[ConsolidadorHora] Consolidando hora " + std::to_string(hora) + " do dia " +
            util::formatDateTime("dd/mm/yyyy", inicioPeriodo) + " de " + serial);

  std::optional<ConsolidaHora::TListaConsolidadoHora> lista;
  try {
    lista = consolidador.get(serial, inicioPeriodo, static_cast<uint16_t>(hora));
    if (!lista) {
      LogError("[TConsolidadoHora] Erro ao consolidar resumos de " + serial + ": " +
               (consolidador.ultimoErro().empty() ? std::string("nenhuma lista de consolidados")
                                                  : consolidador.ultimoErro()));
      return;
    }
  } catch (const std::exception& e) {
    LogError("[TConsolidadoHora] Erro ao consolidar resumos de " + serial + ": " + e.what());
    return;
  }
  if (lista->empty()) {
    LogNotice("[ConsolidadorHora] Nenhum resumo consolidado");
    return;
  }

  const util::DateParts p = util::parts(inicioPeriodo);
  qryConsolidado.Append({id, serial, p.hour, p.day, p.month, p.year, inicioPeriodo});
  for (const TConsolidadoHora& tabela : *lista) {
    const auto& primeira = tabela.rows().front();
    const std::string tagRowId = util::NewRowId();
    qryTag.Append({tagRowId, id, primeira.tag, primeira.tagid});
    for (const auto& linha : tabela.rows())
      qryValor.Append({tagRowId, linha.valor, linha.acumulado});
  }
  consolidarContadores(serial, id, inicioPeriodo);

  try {
    aplicarInsercoes(
        {TComandoSQL{"delete from consolidadohora where data = :data and sensorid = "
                     ":sensorid",
                     db::Params{{"data", inicioPeriodo}, {"sensorid", serial}}}});
  } catch (const std::exception&) {
    LogError("[ConsolidadorHora] Erro ao salvar consolidado hora de " + serial +
             " no banco de dados");
  }
}

void TConsolidadorHora::consolidarContadores(const std::string& serial, const std::string& id,
                                             util::DateTime inicioPeriodo) {
  if (!temContadores(serial)) return;
  const db::Result tags = dbConn.exec(FQryTagsC1HORIMETRO);
  if (tags.empty()) return;

  auto nomeDe = [&tags](const std::string& tagID) -> std::optional<std::string> {
    for (int r = 0; r < tags.rowCount(); ++r)
      if (tags.getString(r, "ttagmtconnect_id") == tagID)
        return tags.getString(r, "ttagmtconnect_nome");
    return std::nullopt;
  };
  if (const auto nome = nomeDe("97"))
    consolidarContador(sqlDeltaC1(), *nome, "97", serial, id, inicioPeriodo);
  if (const auto nome = nomeDe("98"))
    consolidarContador(sqlDeltaHorimetro(), *nome, "98", serial, id, inicioPeriodo);
}

void TConsolidadorHora::consolidarContador(const std::string& sql, const std::string& nome,
                                           const std::string& tagID, const std::string& serial,
                                           const std::string& id, util::DateTime inicioPeriodo) {
  const db::Result res = dbConn.exec(sql, {{"sensor", serial},
                                           {"datainicio", inicioPeriodo},
                                           {"datafim", inicioPeriodo + std::chrono::minutes(60)}});
  const int32_t delta = res.empty() ? 0 : res.getInt(0, "valor");
  anexarFigura(id, nome, tagID, nome, delta);
}
