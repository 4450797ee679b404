#include "consolidation/uConsolidador.Hora.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "model/Resumo.Fonte.h"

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
// the first pass's (the lower); an hour with repeated times counts from its
// lowest reading to its highest.
const std::string kJanelaAteARepeticao =
    "data >= :datainicio and (data < :datafim or (data = :datafim and valor = (select "
    "min(valor) from __TABLE__ where sensor = :sensor and data = :datafim)))";
const std::string kDeltaHoraRepetida =
    "select least(greatest(coalesce(max(valor) - min(valor), 0), 0), 9223372036854775807) as "
    "valor from __TABLE__ where sensor = :sensor and data between :datainicio and :datafim;";

enum class Janela { comum, ateARepeticao, repetida };

bool repete(util::DateTime local) { return util::firstInstantOf(local) != util::localToUtc(local); }

// Whether local times of the hour from inicio to fim repeat: it lasts longer
// than the clock says. The hour the clocks repeat whole, and the hour that
// holds a repeated half hour (Lord Howe Island's), whose two passes mix.
bool contemRepeticao(util::DateTime inicio, util::DateTime fim) {
  return util::firstInstantOf(fim) - util::firstInstantOf(inicio) > fim - inicio;
}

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

// The reads of a run of hours; :inicio is the first hour, :ultimo the last
// and :fim the end of the last.
//
// The summaries the last-summary and history reads of the run's hours need,
// oldest first: the 20 at or before the first hour and those up to the last.
const std::string kSqlResumosLote =
    "(select id, data from resumo where sensorid = :sensor and data <= :inicio order by data "
    "desc limit 20) union all (select id, data from resumo where sensorid = :sensor and data > "
    ":inicio and data <= :ultimo) order by data, id;";
// The flagged rows from the oldest of those summaries (:desde) to the end of
// the run, read once on the machine's (sensor_id, datahora) index: a detail
// row's datahora is its summary's data, so these are both the run's windows
// and the rows of the summaries above.
const std::string kSqlDetalhesLote =
    "select d.resumoid as id, d.datahora as data, d.dadostag, d.tagmtconnectid, d.valor, "
    "d.valoranterior, d.tempoantacumuladoseg, d.alterouestado from resumodetalhes d inner join "
    "ttagmtconnect g on (g.ttagmtconnect_id = d.tagmtconnectid and "
    "g.ttagmtconnect_gerarnovoregistro = 1) where d.sensor_id = :sensor and d.datahora between "
    ":desde and :fim order by d.resumoid;";
// What the hours from :inicio to :ate are made from: the summaries from
// the oldest of the 20 at or before :inicio (desde) to :ate.
const std::string kDesdeHoras =
    "(select coalesce(min(data), :inicio::timestamp) from (select data from resumo where "
    "sensorid = :serial and data <= :inicio order by data desc limit 20) anteriores)";
const std::string kSqlLeiturasLote =
    "select data, valor from __TABLE__ where sensor = :sensor and data between :inicio and :fim "
    "order by data;";

// The source of a run starting at inicio: linhas are the rows of
// kSqlDetalhesLote (in identifier order, so a summary's rows are together),
// resumos those of kSqlResumosLote.
model::TFonteResumoMemoria fonteDoLote(std::vector<model::TResumoLinha> linhas,
                                       const db::Result& resumos, util::DateTime inicio) {
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> faixas;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    faixas.try_emplace(linhas[i].id, i, i).first->second.second = i + 1;
  }
  std::vector<model::TResumoGuardado> guardados;
  guardados.reserve(static_cast<std::size_t>(resumos.rowCount()));
  for (int r = 0; r < resumos.rowCount(); ++r) {
    model::TResumoGuardado g{resumos.getString(r, 0), resumos.getDateTime(r, 1), {}};
    if (const auto f = faixas.find(g.id); f != faixas.end())
      g.linhas.assign(linhas.begin() + static_cast<std::ptrdiff_t>(f->second.first),
                      linhas.begin() + static_cast<std::ptrdiff_t>(f->second.second));
    guardados.push_back(std::move(g));
  }
  faixas.clear();  // its keys point into linhas
  std::erase_if(linhas, [inicio](const model::TResumoLinha& l) { return l.data < inicio; });
  return model::TFonteResumoMemoria(std::move(linhas), std::move(guardados));
}

__int128 inteiro(const std::string& texto) {
  std::size_t i = texto.starts_with('-') ? 1 : 0;
  const bool negativo = i == 1;
  const std::size_t ponto = std::min(texto.find('.'), texto.size());
  if (ponto == i || ponto - i > 37)
    throw std::invalid_argument("leitura de contador fora do cálculo em memória: " + texto);
  __int128 valor = 0;
  for (; i < ponto; ++i) {
    if (texto[i] < '0' || texto[i] > '9')
      throw std::invalid_argument("leitura de contador fora do cálculo em memória: " + texto);
    valor = valor * 10 + (texto[i] - '0');
  }
  for (++i; i < texto.size(); ++i)  // a fraction of zeros only
    if (texto[i] != '0')
      throw std::invalid_argument("leitura de contador fora do cálculo em memória: " + texto);
  return negativo ? -valor : valor;
}

int64_t limitado(__int128 delta) {
  constexpr int64_t maximo = std::numeric_limits<int64_t>::max();
  return delta < 0 ? 0 : delta > maximo ? maximo : static_cast<int64_t>(delta);
}

}  // namespace

std::vector<TFigura> figurasDaHora(const model::ConsolidaHora::TListaConsolidadoHora& tabelas) {
  std::vector<TFigura> figuras;
  for (const auto& tabela : tabelas) {
    const auto& primeira = tabela.rows().front();
    TFigura figura{primeira.tag, primeira.tagid, {}};
    for (const auto& linha : tabela.rows())
      figura.valores.push_back({linha.valor, linha.acumulado});
    figuras.push_back(std::move(figura));
  }
  return figuras;
}

// --- TLeiturasContador ----------------------------------------------------------

void TLeiturasContador::adicionar(util::DateTime data, const std::string& valor) {
  fLeituras.push_back({data, inteiro(valor)});
}

int64_t TLeiturasContador::delta(util::DateTime inicio) const {
  const util::DateTime fim = util::endOfLocalHour(inicio);
  const auto antes = [](const Leitura& l, util::DateTime t) { return l.data < t; };
  const auto depois = [](util::DateTime t, const Leitura& l) { return t < l.data; };
  const auto de = std::lower_bound(fLeituras.begin(), fLeituras.end(), inicio, antes);
  const auto ate = std::upper_bound(de, fLeituras.end(), fim, depois);
  if (de == ate) return 0;

  if (contemRepeticao(inicio, fim)) {  // kDeltaHoraRepetida
    const auto [menor, maior] = std::minmax_element(
        de, ate, [](const Leitura& a, const Leitura& b) { return a.valor < b.valor; });
    return limitado(maior->valor - menor->valor);
  }
  std::vector<__int128> valores;
  if (repete(fim)) {  // kJanelaAteARepeticao: of the readings at fim, those of the lowest value
    const auto noFim = std::lower_bound(de, ate, fim, antes);
    std::optional<__int128> menorNoFim;
    for (auto l = noFim; l != ate; ++l)
      if (!menorNoFim || l->valor < *menorNoFim) menorNoFim = l->valor;
    for (auto l = de; l != ate; ++l)
      if (l < noFim || l->valor == *menorNoFim) valores.push_back(l->valor);
  } else {
    for (auto l = de; l != ate; ++l) valores.push_back(l->valor);
  }
  if (valores.empty()) return 0;
  // SQL_DELTA_CONTADOR: from the latest reading below its predecessor (a
  // reset), else from the first, to the last.
  std::size_t inferior = 0;
  for (std::size_t i = 1; i < valores.size(); ++i)
    if (valores[i] < valores[i - 1]) inferior = i;
  return limitado(valores.back() - valores[inferior]);
}

// --- TConsolidadorHora ------------------------------------------------------------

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

db::PreparedStatement& TConsolidadorHora::preparada(std::optional<db::PreparedStatement>& qry,
                                                    const std::string& sql) {
  if (!qry) qry.emplace(dbConn.prepare(sql));
  return *qry;
}

const std::vector<TConsolidadorHora::Contador>& TConsolidadorHora::contadores() {
  if (fNomesContadores) return *fNomesContadores;
  const db::Result tags = dbConn.exec(FQryTagsC1HORIMETRO);
  std::vector<Contador> encontrados;
  for (const auto& [tabela, tagID] : {std::pair{"c1", "97"}, std::pair{"horimetro", "98"}})
    for (int r = 0; r < tags.rowCount(); ++r)
      if (tags.getString(r, "ttagmtconnect_id") == tagID) {
        encontrados.push_back({tabela, tags.getString(r, "ttagmtconnect_nome"), tagID});
        break;
      }
  return fNomesContadores.emplace(std::move(encontrados));
}

TConsolidadorHora::LeituraLote TConsolidadorHora::pedirLote(
    const std::string& serial, const std::vector<util::DateTime>& horas) {
  // Before the reads: a late summary stored between them shows as a change.
  LeituraLote lote{.serial = serial,
                   .inicio = horas.front(),
                   .ultimo = horas.back(),
                   .impressao = lerImpressao(serial, horas.front(), horas.back()),
                   .resumos = {},
                   .contadores = {},
                   .pendentes = {},
                   .detalhes = {}};
  const db::Params params{{"sensor", serial},
                          {"inicio", horas.front()},
                          {"ultimo", horas.back()},
                          {"fim", util::endOfLocalHour(horas.back())}};
  lote.resumos = preparada(fQryResumos, kSqlResumosLote).exec(params);
  if (temContadores(serial)) {
    for (const auto& c : contadores()) {
      const std::string sql = substituir(kSqlLeiturasLote, "__TABLE__", c.tabela);
      const db::Result r = preparada(c.tabela == "c1" ? fQryC1 : fQryHorimetro, sql).exec(params);
      LeituraLote::Leituras l{&c, {}};
      for (int i = 0; i < r.rowCount(); ++i) {
        if (r.isNull(i, 1)) throw std::invalid_argument("leitura de contador sem valor");
        l.leituras.adicionar(r.getDateTime(i, 0), r.getString(i, 1));
      }
      lote.contadores.push_back(std::move(l));
    }
  }
  db::Params detalhes = params;
  detalhes.set("desde", lote.resumos.empty()
                            ? horas.front()
                            : std::min(horas.front(), lote.resumos.getDateTime(0, 1)));
  lote.pendentes = preparada(fQryDetalhes, kSqlDetalhesLote).send(detalhes);
  return lote;
}

void TConsolidadorHora::anteciparProximo(const std::string& serial) {
  const std::vector<util::DateTime>* proximas = proximoLote();
  if (proximas == nullptr || proximas->empty()) return;
  try {
    fAntecipada = pedirLote(serial, *proximas);
  } catch (const std::exception&) {
    fAntecipada.reset();
  }
}

void TConsolidadorHora::receberAntecipada() noexcept {
  if (!fAntecipada || !fAntecipada->pendentes.pending()) return;
  try {
    fAntecipada->detalhes = fAntecipada->pendentes.take();
  } catch (const std::exception&) {
    fAntecipada.reset();
  }
}

TImpressaoFonte TConsolidadorHora::lerImpressao(const std::string& serial, util::DateTime primeira,
                                                util::DateTime ultima) {
  const util::DateTime ate = util::endOfLocalHour(ultima);
  const db::Result r =
      preparada(fQryImpressaoHoras, substituir(nivel().fingerprintSql(), ":desde", kDesdeHoras))
          .exec({{"serial", serial}, {"inicio", primeira}, {"ate", ate}});
  return {r.getDateTime(0, "desde"), ate, r.getString(0, "linhas"), r.getString(0, "soma")};
}

TLoteLido TConsolidadorHora::lerLote(const std::string& serial,
                                     const std::vector<util::DateTime>& horas) {
  std::optional<LeituraLote> lote = std::exchange(fAntecipada, std::nullopt);
  if (!lote || lote->serial != serial || lote->inicio != horas.front() ||
      lote->ultimo != horas.back())
    lote = pedirLote(serial, horas);
  if (lote->pendentes.pending()) lote->detalhes = lote->pendentes.take();
  model::TFonteResumoMemoria fonte =
      fonteDoLote(model::lerLinhasResumo(lote->detalhes), lote->resumos, horas.front());
  lote->detalhes = db::Result();  // its rows are in fonte now

  // However this run ends, the connection is free again before it is written.
  anteciparProximo(serial);
  struct Receber {
    TConsolidadorHora& escritor;
    ~Receber() { escritor.receberAntecipada(); }
  } receber{*this};

  model::ConsolidaHora::TConsolidador consolidador(fonte);
  TLoteLido lido{{}, lote->impressao};
  std::vector<std::vector<TFigura>>& figuras = lido.figuras;
  figuras.reserve(horas.size());
  for (const auto hora : horas) {
    figuras.push_back(
        figurasDaHora(consolidador.get(serial, hora, static_cast<uint16_t>(util::hourOf(hora)))));
    if (figuras.back().empty()) continue;
    for (const auto& [contador, leituras] : lote->contadores)
      figuras.back().push_back(
          {contador->nome, contador->tagID, {{contador->nome, leituras.delta(hora)}}});
  }
  return lido;
}

void TConsolidadorHora::consolidarContador(const std::string& tabela, const std::string& nome,
                                           const std::string& tagID, const std::string& serial,
                                           const std::string& id, util::DateTime inicioPeriodo) {
  const util::DateTime fim = util::endOfLocalHour(inicioPeriodo);
  const Janela janela = contemRepeticao(inicioPeriodo, fim) ? Janela::repetida
                        : repete(fim)                       ? Janela::ateARepeticao
                                                            : Janela::comum;
  const db::Result res =
      dbConn.exec(sqlDelta(tabela, janela),
                  {{"sensor", serial}, {"datainicio", inicioPeriodo}, {"datafim", fim}});
  const int64_t delta = res.empty() ? 0 : res.getInt64(0, "valor");
  anexarFigura(id, nome, tagID, nome, delta);
}

}  // namespace consolidation
