#pragma once
// SQL fixtures for the day, week and month consolidation tests and the
// scheduler's: machines, stored hour and day rows, runs of summaries, and
// reads of what the consolidators wrote.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/ResumoFixtures.h"
#include "util/DateTime.h"

namespace fixtures {

inline std::string texto(util::DateTime t) {
  return util::formatDateTime("yyyy-mm-dd hh:nn:ss", t);
}

// A machine of tsensor. No tzbias: null. expirar is an SQL expression
// ("current_date - 1"); empty: null.
inline std::string sqlMaquina(const std::string& serial, std::optional<int> tzbias,
                              const std::string& expirar = "", bool comMac = true) {
  return "insert into tsensor (tsensor_id, tsensor_mac, expirar, tzbias) values ('" + serial +
         "', " + (comMac ? "'00:11:22:33:44:55'" : "null") + ", " +
         (expirar.empty() ? "null" : expirar) + ", " + (tzbias ? std::to_string(*tzbias) : "null") +
         ");\n";
}

// One figure of a stored period: the seconds (or counter increase) of a tag
// in one value.
struct Figura {
  std::string tag;
  std::string tagId;
  std::string valor;
  int64_t tempo = 0;
};

// An hour of consolidadohora: one tag row per tag, one value row per figure.
inline std::string sqlHora(const std::string& serial, util::DateTime data,
                           const std::vector<Figura>& figuras) {
  const std::string id = "H" + digitos(texto(data)) + serial;
  const util::DateParts p = util::parts(data);
  std::string sql =
      "insert into consolidadohora (id, sensorid, hora, dia, mes, ano, data) values ('" + id +
      "', '" + serial + "', " + std::to_string(p.hour) + ", " + std::to_string(p.day) + ", " +
      std::to_string(p.month) + ", " + std::to_string(p.year) + ", '" + texto(data) + "');\n";
  std::vector<std::string> tags;
  for (const auto& f : figuras) {
    const std::string tagRow = id + "_" + f.tagId + "_" + f.tag;
    bool nova = true;
    for (const auto& t : tags) nova = nova && t != tagRow;
    if (nova) {
      tags.push_back(tagRow);
      sql +=
          "insert into consolidadohoratag (id, consolidadohoraid, tag, tagmtconnectid) values ('" +
          tagRow + "', '" + id + "', '" + f.tag + "', '" + f.tagId + "');\n";
    }
    sql += "insert into consolidadohoravalor (consolidadohoratagid, valor, tempo) values ('" +
           tagRow + "', '" + f.valor + "', " + std::to_string(f.tempo) + ");\n";
  }
  return sql;
}

// A day of consolidadodia: one tag row and one value row per figure.
inline std::string sqlDia(const std::string& serial, util::DateTime data,
                          const std::vector<Figura>& figuras) {
  const std::string id = "D" + digitos(texto(data)) + serial;
  const util::DateParts p = util::parts(data);
  std::string sql = "insert into consolidadodia (id, sensorid, dia, mes, ano, data) values ('" +
                    id + "', '" + serial + "', " + std::to_string(p.day) + ", " +
                    std::to_string(p.month) + ", " + std::to_string(p.year) + ", '" + texto(data) +
                    "');\n";
  int n = 0;
  for (const auto& f : figuras) {
    const std::string tagRow = id + "_" + std::to_string(n++);
    sql += "insert into consolidadodiatag (id, consolidadodiaid, tag, tagmtconnectid) values ('" +
           tagRow + "', '" + id + "', '" + f.tag + "', '" + f.tagId + "');\n";
    sql += "insert into consolidadodiavalor (consolidadodiatagid, valor, tempo) values ('" +
           tagRow + "', '" + f.valor + "', " + std::to_string(f.tempo) + ");\n";
  }
  return sql;
}

// Summaries every `passo` from `de` to `ate` (inclusive): the activity tag
// "99" alternates between ACTIVE and IDLE, tag "5" keeps AUTO; with
// `contador`, a pulse-counter reading (c1) goes with every summary.
inline std::string sqlResumos(const std::string& serial, util::DateTime de, util::DateTime ate,
                              std::chrono::minutes passo = std::chrono::minutes(5),
                              bool contador = false) {
  std::string sql;
  bool ativo = false;
  int pulsos = 0;
  for (util::DateTime t = de; t <= ate; t += passo) {
    const std::string anterior = ativo ? "ACTIVE" : "IDLE";
    ativo = !ativo;
    const std::string atual = ativo ? "ACTIVE" : "IDLE";
    const int segundos =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(passo).count());
    sql +=
        sqlResumo(serial, texto(t), {mudou("99", anterior, atual, segundos), igual("5", "AUTO")});
    if (contador) {
      sql += sqlLeitura("c1", serial, texto(t), std::to_string(pulsos));
      pulsos += 3;
    }
  }
  return sql;
}

// The tags the summaries above use, and the pulse counter.
inline std::string sqlTagsPadrao() {
  return sqlTag("99", "execution") + sqlTag("5", "mode") + sqlTag("97", "pulsos", false);
}

}  // namespace fixtures
