// Hours as long as they really are, in zones that change their clocks: a
// machine sends a summary every 10 real minutes, its state tag toggles every
// 30 real minutes and its pulse counter rises at every summary, across a day
// the clocks go forward or back. Each stored local hour holds the real
// seconds of the instants whose local time falls in it, the hour the clocks
// skip has no row, the day holds its real length and the counter increases
// add up to the real increase.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "consolidation/uConsolidador.Hora.h"
#include "platform/Event.h"
#include "support/ResumoFixtures.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"
#include "util/DateTime.h"
#include "util/RowId.h"

using namespace consolidation;
using namespace std::chrono;

namespace {

constexpr minutes kPasso{10};        // between summaries
constexpr minutes kAlternancia{30};  // between state changes
constexpr int kPulsosPorResumo = 3;
const std::string kSerial = "S1";  // a machine with counters

struct Caso {
  const char* zona;
  year_month_day dia;   // the local day of the change
  int64_t segundosDia;  // its real length
};

void PrintTo(const Caso& c, std::ostream* os) {
  *os << c.zona << " " << static_cast<int>(c.dia.year()) << "-"
      << static_cast<unsigned>(c.dia.month()) << "-" << static_cast<unsigned>(c.dia.day());
}

std::string hora(util::DateTime local) {
  return util::formatDateTime("yyyy-mm-dd hh:nn", util::startOfHour(local));
}

// What the machine really did, slot by slot: per local hour and value, the
// seconds; the readings and summaries as SQL.
struct Historia {
  std::map<std::string, std::map<std::string, int64_t>> segundos;
  std::string sql;
  int64_t pulsos = 0;
};

Historia gerar(util::UtcTime inicio, util::UtcTime fim) {
  Historia h;
  std::string valor = "IDLE";
  int64_t contador = 1000;
  for (util::UtcTime t = inicio; t <= fim; t += kPasso) {
    const util::DateTime local = util::utcToLocal(t);
    const std::string data = util::toSqlText(local);
    const bool muda = t > inicio && (t - inicio) % kAlternancia == minutes{0};
    std::string linhas;
    if (muda) {
      const std::string anterior = valor;
      valor = valor == "IDLE" ? "ACTIVE" : "IDLE";
      linhas = "'" + valor + "', 1, '" + anterior + "', " +
               std::to_string(duration_cast<seconds>(kAlternancia).count());
    } else {
      linhas = "'" + valor + "', 0, '" + valor + "', 0";
    }
    // Identifiers as the server makes them when it stores the summary.
    const std::string id = util::NewRowIdAt(util::rowIdClock(t));
    h.sql += "insert into resumo (id, data, sensorid) values ('" + id + "', '" + data + "', '" +
             kSerial + "');\n";
    h.sql +=
        "insert into resumodetalhes (resumoid, id, dadostag, tagmtconnectid, valor, "
        "alterouestado, valoranterior, tempoantacumuladoseg, sensor_id, datahora) values ('" +
        id + "', '" + id + "D', 'estado', '1', " + linhas + ", '" + kSerial + "', '" + data +
        "');\n";
    h.sql += fixtures::sqlLeitura("c1", kSerial, data, std::to_string(contador));
    if (t < fim) {
      h.segundos[hora(local)][valor] += duration_cast<seconds>(kPasso).count();
      contador += kPulsosPorResumo;
      h.pulsos += kPulsosPorResumo;
    }
  }
  return h;
}

// The hours of a machine as stored: per local hour and value, the seconds;
// the counter's increases added up.
struct Consolidado {
  std::map<std::string, std::map<std::string, int64_t>> estado;
  std::set<std::string> horas;
  int64_t pulsos = 0;
};

class HorasNoFuso : public ::testing::TestWithParam<Caso> {
 protected:
  void SetUp() override { KOVA_REQUIRE_PG(); }

  // The history from two hours before the local day to two hours after it,
  // stored, and its hours consolidated from desde (the history's start when
  // not given) to the last.
  Consolidado consolidar(const Historia& h, util::UtcTime inicio, util::UtcTime fim,
                         std::optional<util::DateTime> desde = std::nullopt) {
    testsupport::TestDatabase tdb;
    tdb.exec(fixtures::sqlTag("1", "estado") + fixtures::sqlTag("97", "pulsos", false) + h.sql);
    db::Connection conn = fixtures::conectar(tdb);
    platform::Event parada{true};
    const util::DateTime relogio = util::utcToLocal(fim);
    auto consolidador = TConsolidadorTemplate::Create<TConsolidadorHora>(
        conn, parada, [relogio] { return relogio; });
    consolidador->consolidar(kSerial, desde.value_or(util::utcToLocal(inicio)),
                             util::utcToLocal(fim - hours{1}));

    const db::Result r = conn.exec(
        "select to_char(h.data, 'YYYY-MM-DD HH24:MI') as hora, t.tagmtconnectid, v.valor, "
        "v.tempo from consolidadohora h join consolidadohoratag t on t.consolidadohoraid = h.id "
        "join consolidadohoravalor v on v.consolidadohoratagid = t.id where h.sensorid = :s",
        {{"s", kSerial}});
    Consolidado c;
    for (int i = 0; i < r.rowCount(); ++i) {
      c.horas.insert(r.getString(i, 0));
      // A change right at an hour's start gives the value before it a row of
      // no time in that hour.
      if (r.getString(i, 1) == "1") {
        if (r.getInt64(i, 3) != 0)
          c.estado[r.getString(i, 0)][r.getString(i, 2)] += r.getInt64(i, 3);
      } else
        c.pulsos += r.getInt64(i, 3);
    }
    return c;
  }
};

TEST_P(HorasNoFuso, each_hour_and_day_holds_its_real_seconds_and_the_counter_loses_nothing) {
  const Caso& c = GetParam();
  testsupport::ScopedTimeZone zona(c.zona);
  const util::DateTime dia{local_days{c.dia}};
  const util::UtcTime inicio = util::firstInstantOf(dia) - hours{2};
  const util::UtcTime fim = util::firstInstantOf(dia + days{1}) + hours{2};
  const Historia h = gerar(inicio, fim);

  Consolidado r = consolidar(h, inicio, fim);

  std::set<std::string> esperadas;
  for (const auto& [hh, valores] : h.segundos) esperadas.insert(hh);
  EXPECT_EQ(r.horas, esperadas) << "one row per local hour that exists";
  for (const auto& [hh, valores] : h.segundos) EXPECT_EQ(r.estado[hh], valores) << hh;
  int64_t noDia = 0;
  const std::string prefixo = util::formatDateTime("yyyy-mm-dd", dia);
  for (const auto& [hh, valores] : r.estado)
    if (hh.starts_with(prefixo))
      for (const auto& [v, s] : valores) noDia += s;
  EXPECT_EQ(noDia, c.segundosDia);
  EXPECT_EQ(r.pulsos, h.pulsos);
}

// Days the clocks go forward.
class HoraPulada : public HorasNoFuso {};

// A reconsolidation command may name a moment inside the hour the clocks
// skip: the walk starts at the next hour, and no row stands for the skipped
// one (its seconds would count twice in the day).
TEST_P(HoraPulada, a_walk_from_inside_the_skipped_hour_starts_at_the_next_one) {
  const Caso& c = GetParam();
  testsupport::ScopedTimeZone zona(c.zona);
  const util::DateTime dia{local_days{c.dia}};
  std::optional<util::DateTime> pulada;
  for (util::DateTime h = dia; h < dia + days{1} && !pulada; h += hours{1})
    if (!util::existsLocally(h)) pulada = h;
  ASSERT_TRUE(pulada) << "the clocks skip no hour that day";
  const util::UtcTime inicio = util::firstInstantOf(dia) - hours{2};
  const util::UtcTime fim = util::firstInstantOf(dia + days{1}) + hours{2};
  const Historia h = gerar(inicio, fim);

  Consolidado r = consolidar(h, inicio, fim, *pulada + minutes{30});

  std::set<std::string> esperadas;
  for (const auto& [hh, valores] : h.segundos)
    if (hh > hora(*pulada)) esperadas.insert(hh);
  EXPECT_EQ(r.horas, esperadas);
  for (const auto& hh : esperadas) EXPECT_EQ(r.estado[hh], h.segundos.at(hh)) << hh;
}

std::string nomeDoCaso(const ::testing::TestParamInfo<Caso>& i) {
  std::string nome = std::string(i.param.zona) + "_" +
                     std::to_string(static_cast<unsigned>(i.param.dia.month())) + "_" +
                     std::to_string(static_cast<unsigned>(i.param.dia.day()));
  for (char& ch : nome)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return nome;
}

const Caso kSaoPauloVerao{"America/Sao_Paulo", 2018y / November / 4, 82800};
const Caso kLisboaVerao{"Europe/Lisbon", 2024y / March / 31, 82800};
const Caso kSydneyVerao{"Australia/Sydney", 2024y / October / 6, 82800};

INSTANTIATE_TEST_SUITE_P(Transicoes, HorasNoFuso,
                         ::testing::Values(kSaoPauloVerao,
                                           Caso{"America/Sao_Paulo", 2019y / February / 16, 90000},
                                           kLisboaVerao,
                                           Caso{"Europe/Lisbon", 2024y / October / 27, 90000},
                                           Caso{"Australia/Sydney", 2024y / April / 7, 90000},
                                           kSydneyVerao, Caso{"UTC0", 2024y / October / 27, 86400},
                                           // Changes of half an hour.
                                           Caso{"Australia/Lord_Howe", 2023y / October / 1, 84600},
                                           Caso{"Australia/Lord_Howe", 2024y / April / 7, 88200}),
                         nomeDoCaso);

INSTANTIATE_TEST_SUITE_P(Transicoes, HoraPulada,
                         ::testing::Values(kSaoPauloVerao, kLisboaVerao, kSydneyVerao), nomeDoCaso);

}  // namespace
