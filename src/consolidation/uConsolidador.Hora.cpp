#include "consolidation/uConsolidador.Hora.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace consolidation {

const std::string SQL_DELTA_CONTADOR =
    "with leituras as ( select valor, lag(valor) over (order by data) as anterior, row_number() "
    "over (order by data) as n from __TABLE__ where sensor = :sensor and data between :datainicio "
    "and :datafim ), lim_inf as ( select valor as valor_inf from leituras where n = (select "
    "coalesce(max(n) filter (where valor < anterior), 1) from leituras) ), lim_sup as ( select "
    "valor as valor_sup from leituras order by n desc limit 1 ) select least(greatest(valor_sup - "
    "valor_inf, 0), 9223372036854775807) as valor from lim_inf, lim_sup;";

namespace {

const std::string kJanela = "data between :datainicio and :datafim";

// Where the clocks go back, local times repeat and the readings' order is
// lost. The hour before the repeated one keeps, of the readings at its end,
// the first pass's (the lower); the repeated hour counts from its lowest
// reading to its highest.
const std::string kJanelaAteARepeticao =
    "data >= :datainicio and (data < :datafim or (data = :datafim and valor = (select "
    "min(valor) from __TABLE__ where sensor = :sensor and data = :datafim)))";
const std::string kDeltaHoraRepetida =
    "select least(greatest(coalesce(max(valor) - min(valor), 0), 0), 9223372036854775807) as "
    "valor from __TABLE__ where sensor = :sensor and data between :datainicio and :datafim;";

enum class Janela { comum, ateARepeticao, repetida };

bool repete(util::DateTime local) { return util::firstInstantOf(local) != util::localToUtc(local); }

// The statement for a counter table ("c1", "horimetro") and a kind of window.
std::string sqlDelta(const std::string& tabela, Janela janela) {
  std::string sql = janela == Janela::repetida ? kDeltaHoraRepetida : SQL_DELTA_CONTADOR;
  if (janela == Janela::ateARepeticao)
    sql = TConsolidadorHora::substituir(sql, kJanela, kJanelaAteARepeticao);
  return TConsolidadorHora::substituir(sql, "__TABLE__", tabela);
}

// Machines whose serial begins with an upper-case S, M or P have counters.
bool temContadores(const std::string& serial) {
  return !serial.empty() && (serial[0] == 'S' || serial[0] == 'M' || serial[0] == 'P');
}

}  // namespace

TConsolidadorHora::TConsolidadorHora(db::Connection& connection, platform::Event& stopSignal,
                                     TRelogio relogio)
    : TConsolidadorPeriodo(nivelHora, connection, stopSignal, std::move(relogio)) {}

void TConsolidadorHora::criarQueriesAuxiliares() {
  FQryTagsC1HORIMETRO =
      "select ttagmtconnect_id, ttagmtconnect_nome from ttagmtconnect where ttagmtconnect_id in "
      "($$97$$, $$98$$)";
}

void TConsolidadorHora::anexarExtras(const std::string& serial, const std::string& id,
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
    consolidarContador("c1", *nome, "97", serial, id, inicioPeriodo);
  if (const auto nome = nomeDe("98"))
    consolidarContador("horimetro", *nome, "98", serial, id, inicioPeriodo);
}

void TConsolidadorHora::consolidarContador(const std::string& tabela, const std::string& nome,
                                           const std::string& tagID, const std::string& serial,
                                           const std::string& id, util::DateTime inicioPeriodo) {
  const util::DateTime fim = util::endOfLocalHour(inicioPeriodo);
  const Janela janela = repete(inicioPeriodo) ? Janela::repetida
                        : repete(fim)         ? Janela::ateARepeticao
                                              : Janela::comum;
  const db::Result res =
      dbConn.exec(sqlDelta(tabela, janela),
                  {{"sensor", serial}, {"datainicio", inicioPeriodo}, {"datafim", fim}});
  const int64_t delta = res.empty() ? 0 : res.getInt64(0, "valor");
  anexarFigura(id, nome, tagID, nome, delta);
}

}  // namespace consolidation
