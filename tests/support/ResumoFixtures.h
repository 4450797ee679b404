#pragma once
// SQL fixtures for the aggregation and consolidation tests: tags, stored
// summaries with their detail rows, counter readings; and a connection to a
// test database.

#include <string>
#include <utility>
#include <vector>

#include "db/Database.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

namespace fixtures {

inline db::Connection conectar(const testsupport::TestDatabase& tdb) {
  const auto& s = testsupport::pgServer();
  db::Connection conn(db::ConnectionParams{s.host, s.port, tdb.name(), s.user, s.password});
  conn.open();
  return conn;
}

// A tag of ttagmtconnect; gerar = takes part in consolidation.
inline std::string sqlTag(const std::string& id, const std::string& nome, bool gerar = true) {
  return "insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_nome, "
         "ttagmtconnect_gerarnovoregistro) values ('" +
         id + "', '" + nome + "', " + (gerar ? "1" : "0") + ");\n";
}

// One tag line of a summary.
struct Detalhe {
  std::string tagId;
  std::string valor;
  std::string valorAnterior;
  int tempo = 0;
  bool alterou = false;
};

// The tag changed from `de` to `para` after `tempo` seconds in `de`.
inline Detalhe mudou(const std::string& tagId, const std::string& de, const std::string& para,
                     int tempo) {
  return Detalhe{tagId, para, de, tempo, true};
}

// The tag still holds `valor`.
inline Detalhe igual(const std::string& tagId, const std::string& valor) {
  return Detalhe{tagId, valor, valor, 0, false};
}

inline std::string nomeDaTag(const std::string& tagId) { return "tag" + tagId; }

inline std::string digitos(const std::string& texto) {
  std::string d;
  for (char c : texto)
    if (c >= '0' && c <= '9') d += c;
  return d;
}

// A stored summary of `serial` at `data` ("YYYY-MM-DD HH:MM:SS"). Its row
// identifier sorts with data, as identifiers made at storing time do, unless
// one is given (where the clocks go back, data does not sort as they do).
inline std::string sqlResumo(const std::string& serial, const std::string& data,
                             const std::vector<Detalhe>& detalhes, const std::string& idDado = "") {
  const std::string id = idDado.empty() ? "R" + digitos(data) + serial : idDado;
  std::string sql = "insert into resumo (id, data, sensorid) values ('" + id + "', '" + data +
                    "', '" + serial + "');\n";
  int n = 0;
  for (const auto& d : detalhes) {
    sql +=
        "insert into resumodetalhes (resumoid, id, dadostag, tagmtconnectid, valor, "
        "alterouestado, valoranterior, tempoantacumuladoseg, sensor_id, datahora) values ('" +
        id + "', '" + id + "_" + std::to_string(n++) + "', '" + nomeDaTag(d.tagId) + "', '" +
        d.tagId + "', '" + d.valor + "', " + (d.alterou ? "1" : "0") + ", '" + d.valorAnterior +
        "', " + std::to_string(d.tempo) + ", '" + serial + "', '" + data + "');\n";
  }
  return sql;
}

// A reading of the pulse counter (c1) or the hour meter (horimetro).
inline std::string sqlLeitura(const std::string& tabela, const std::string& serial,
                              const std::string& data, const std::string& valor) {
  return "insert into " + tabela + " (sensor, data, valor) values ('" + serial + "', '" + data +
         "', " + valor + ");\n";
}

// A late summary of `serial` at `data`, stored as the persistence thread
// stores one: what the machine sent from then on goes, with every
// consolidated period from the one holding it, and the late summary takes
// its place.
inline std::string sqlResumoAtrasado(const std::string& serial, util::DateTime data,
                                     const std::vector<Detalhe>& detalhes) {
  const std::string at = util::toSqlText(data);
  std::string sql =
      "delete from resumo where data >= '" + at + "' and sensorid = '" + serial + "';\n";
  for (const auto& [table, start] : {std::pair{"consolidadohora", util::startOfHour(data)},
                                     std::pair{"consolidadodia", util::startOfDay(data)},
                                     std::pair{"consolidadosemana", util::startOfWeek(data)},
                                     std::pair{"consolidadomes", util::startOfMonth(data)}})
    sql += std::string("delete from ") + table + " where data >= '" + util::toSqlText(start) +
           "' and sensorid = '" + serial + "';\n";
  return sql + sqlResumo(serial, at, detalhes, "LATE");
}

}  // namespace fixtures
