#include "consolidation/uConsolidador.Periodo.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/SqlText.h"
#include "db/Transaction.h"
#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"
#include "util/RowId.h"

namespace consolidation {

namespace {

bool conexaoCaiu(const std::exception& e) {
  const auto* erroBanco = dynamic_cast<const db::DbError*>(&e);
  return erroBanco != nullptr && erroBanco->connectionLost();
}

// The period starts as a timestamp array parameter.
db::Value textoDatas(const std::vector<util::DateTime>& periodos) {
  std::vector<std::string> datas;
  datas.reserve(periodos.size());
  for (const auto p : periodos) datas.push_back(util::formatDateTime("yyyy-mm-dd hh:nn:ss.zzz", p));
  return db::textArrayValue(datas);
}

}  // namespace

TConsolidadorPeriodo::TConsolidadorPeriodo(const Level& nivel, db::Connection& connection,
                                           platform::Event& stopSignal, TRelogio relogio)
    : TConsolidadorTemplate(connection, stopSignal, std::move(relogio)), fNivel(nivel) {}

void TConsolidadorPeriodo::prepararSQL() {
  TConsolidadorTemplate::prepararSQL();
  preencherSQL(qryConsolidado, fNivel.columns, fNivel.table);
  preencherSQL(qryTag, fNivel.tagColumns(), fNivel.tagTable());
  preencherSQL(qryValor, fNivel.valueColumns(), fNivel.valueTable());
}

void TConsolidadorPeriodo::consolidar(const std::string& serial, util::DateTime dtO,
                                      util::DateTime dtF) {
  iniciarPassagem();
  iniciarPasseio();
  const util::DateTime atual = fNivel.start(agora());
  const util::DateTime primeiro = primeiroPeriodo(dtO);
  std::optional<util::DateTime> ultimo = fNivel.start(dtF);
  // What the level below has yet to make is looked up only when there is a
  // period to do: an idle pass costs no statement per machine.
  if (primeiro <= *ultimo && primeiro < atual) ultimo = ultimoComFonte(serial, dtO, *ultimo, atual);
  if (!ultimo) return;
  std::vector<std::vector<util::DateTime>> lotes;
  // Periods only grow: none after the current one is due.
  for (util::DateTime e = primeiro; e <= *ultimo && e < atual; e = fNivel.next(e)) {
    if (lotes.empty() || lotes.back().size() == kPeriodosPorLote) lotes.emplace_back();
    lotes.back().push_back(e);
  }
  // The next run points into lotes, and commits wait again for the disk,
  // however the walk ends.
  struct Esquecer {
    TConsolidadorPeriodo& walk;
    ~Esquecer() {
      walk.fProximoLote = nullptr;
      walk.adiarDescarga(false);
    }
  } esquecer{*this};
  for (std::size_t i = 0; i < lotes.size(); ++i) {
    if (passeioEncerrado()) continue;
    const bool maisLotes = i + 1 < lotes.size();
    fProximoLote = maisLotes ? &lotes[i + 1] : nullptr;
    // Only the range's last run waits for the disk, once for them all.
    adiarDescarga(maisLotes);
    consolidarLote(serial, lotes[i]);
  }
  // The last run stored nothing, or the walk stopped early.
  descarregarCommits(fNivel.saveErrorText(serial, *ultimo));
}

std::optional<util::DateTime> TConsolidadorPeriodo::primeiroDadoPorConsolidar(
    const std::string& serial) {
  if (!fQryPorConsolidar) fQryPorConsolidar.emplace(dbConn.prepare(fNivel.uncoveredSql()));
  const db::Result r = fQryPorConsolidar->exec({{"serial", serial}});
  if (r.isNull(0, "data")) return std::nullopt;
  const util::DateTime data = r.getDateTime(0, "data");
  return fNivel.source == nivelHora.table ? nivelHora.start(data) : nivelDia.start(data);
}

std::optional<util::DateTime> TConsolidadorPeriodo::ultimoComFonte(const std::string& serial,
                                                                   util::DateTime dtO,
                                                                   util::DateTime ultimo,
                                                                   util::DateTime atual) {
  if (&fNivel == &nivelHora) return ultimo;
  std::optional<util::DateTime> fonte;
  try {
    fonte = primeiroDadoPorConsolidar(serial);
  } catch (const std::exception& e) {
    // Nothing is made that might lack part of its source.
    registrarFalha(fNivel.readErrorText(serial, fNivel.start(dtO)), e);
    return std::nullopt;
  }
  if (!fonte) return ultimo;
  // The last period that ends by the start of the source period missing.
  util::DateTime permitido = fNivel.start(*fonte - std::chrono::milliseconds{1});
  if (fNivel.next(permitido) > *fonte)
    permitido = fNivel.start(permitido - std::chrono::milliseconds{1});
  if (permitido >= ultimo) return ultimo;
  // Said only when a period that is over waits: the current one always does.
  if (fNivel.next(permitido) < atual)
    LogInfo("[" + std::string(fNivel.name) + "] " + serial + ": dados desde " +
            util::formatDateTime("dd/mm/yyyy hh:nn", *fonte) + " ainda por consolidar em " +
            std::string(fNivel.source) + "; os períodos desde " +
            util::formatDateTime("dd/mm/yyyy", fNivel.next(permitido)) +
            " ficam para o próximo ciclo");
  return permitido;
}

void TConsolidadorPeriodo::consolidarPeriodoAPeriodo(const std::string& serial, util::DateTime dtO,
                                                     util::DateTime dtF) {
  const util::DateTime atual = fNivel.start(agora());
  const std::optional<util::DateTime> ultimo =
      ultimoComFonte(serial, dtO, fNivel.start(dtF), atual);
  if (!ultimo) return;
  percorrerPeriodos(serial, primeiroPeriodo(dtO), *ultimo, atual, fNivel.next);
}

util::DateTime TConsolidadorPeriodo::primeiroPeriodo(util::DateTime dtO) const {
  // The period after the one before: next() steps over what does not exist.
  const util::DateTime inicio = fNivel.start(dtO);
  return fNivel.next(fNivel.start(inicio - std::chrono::milliseconds{1}));
}

TImpressaoFonte TConsolidadorPeriodo::impressaoEntre(const std::string& serial,
                                                     util::DateTime desde, util::DateTime ate) {
  if (!fQryImpressao) fQryImpressao.emplace(dbConn.prepare(fNivel.fingerprintSql()));
  const db::Result r = fQryImpressao->exec({{"serial", serial}, {"desde", desde}, {"ate", ate}});
  return {desde, ate, r.getString(0, "linhas"), r.getString(0, "soma")};
}

TImpressaoFonte TConsolidadorPeriodo::lerImpressao(const std::string& serial,
                                                   util::DateTime primeiro, util::DateTime ultimo) {
  return impressaoEntre(serial, primeiro, fNivel.next(ultimo) - std::chrono::milliseconds{1});
}

TLoteLido TConsolidadorPeriodo::lerLote(const std::string& serial,
                                        const std::vector<util::DateTime>& periodos) {
  TLoteLido lote{{}, lerImpressao(serial, periodos.front(), periodos.back())};
  if (!fQryLote) fQryLote.emplace(dbConn.prepare(fNivel.rangeSql()));
  const db::Result r = fQryLote->exec(
      {{"serial", serial}, {"inicio", periodos.front()}, {"fim", fNivel.next(periodos.back())}});
  std::map<util::DateTime, std::size_t> posicao;
  for (std::size_t i = 0; i < periodos.size(); ++i) posicao.emplace(periodos[i], i);
  std::vector<std::vector<TFigura>>& figuras = lote.figuras;
  figuras.resize(periodos.size());
  const int cPeriodo = r.column("periodo"), cTag = r.column("tag"),
            cTagId = r.column("tagmtconnectid"), cValor = r.column("valor"),
            cTempo = r.column("tempo");
  for (int i = 0; i < r.rowCount(); ++i) {
    const auto p = posicao.find(r.getDateTime(i, cPeriodo));
    if (p == posicao.end()) continue;
    // One figure per row: each value gets a tag row of its own.
    figuras[p->second].push_back({r.getString(i, cTag),
                                  r.getString(i, cTagId),
                                  {{r.getString(i, cValor), r.getSaturatedInt64(i, cTempo)}}});
  }
  return lote;
}

void TConsolidadorPeriodo::consolidarLote(const std::string& serial,
                                          const std::vector<util::DateTime>& periodos) {
  TLoteLido lote;
  try {
    lote = lerLote(serial, periodos);
  } catch (const std::exception& e) {
    if (conexaoCaiu(e)) {
      registrarFalha(fNivel.readErrorText(serial, periodos.front()), e);
      return;
    }
    // Period by period, each period's own reads say which fail and why.
    LogNotice("[" + std::string(fNivel.name) + "] Leitura em lote de " + serial +
              " falhou, período a período: " + e.what());
    for (const auto p : periodos) {
      if (passeioEncerrado()) return;
      executarPeriodo(serial, p);
    }
    return;
  }

  std::vector<PeriodoLido> lidos;
  for (std::size_t i = 0; i < periodos.size(); ++i) {
    // A stop request is honoured between periods: those before it are stored.
    if (i > 0 && paradaSolicitada()) break;
    LogNotice(fNivel.consolidatingText(serial, periodos[i]));
    if (lote.figuras[i].empty())
      LogNotice(std::string(fNivel.emptyText));
    else
      lidos.push_back({periodos[i], std::move(lote.figuras[i])});
  }
  if (!lidos.empty()) gravarLote(serial, std::move(lidos), lote.impressao);
}

namespace {

// Stands for a NULL among texts, which no stored or computed text holds.
constexpr std::string_view kNulo = "\x01";

std::string textoTempo(const db::Value& tempo) {
  if (const auto* n = std::get_if<int64_t>(&tempo)) return std::to_string(*n);
  if (const auto* n32 = std::get_if<int32_t>(&tempo)) return std::to_string(*n32);
  if (const auto* s = std::get_if<std::string>(&tempo)) return *s;
  if (std::holds_alternative<std::monostate>(tempo)) return std::string(kNulo);
  // No figure is made of another kind; this one never matches a stored row.
  return "\x02";
}

// A period's figures in the form any order of the same rows gives: each tag
// row with its values sorted, the tag rows sorted.
using TFormaPeriodo = std::vector<std::string>;

TFormaPeriodo forma(const std::vector<TFigura>& figuras) {
  TFormaPeriodo f;
  f.reserve(figuras.size());
  for (const auto& figura : figuras) {
    std::vector<std::string> valores;
    for (const auto& v : figura.valores) valores.push_back(v.valor + '\x1e' + textoTempo(v.tempo));
    std::sort(valores.begin(), valores.end());
    std::string texto = figura.tag + '\x1f' + figura.tagId;
    for (const auto& v : valores) texto += '\x1d' + v;
    f.push_back(std::move(texto));
  }
  std::sort(f.begin(), f.end());
  return f;
}

// The stored periods of storedSql's answer as figures, a NULL as kNulo; a
// period row without tag rows has none.
std::map<util::DateTime, std::vector<TFigura>> figurasGuardadas(const db::Result& r) {
  const int cPeriodo = r.column("periodo"), cLinha = r.column("linha"), cTag = r.column("tag"),
            cTagId = r.column("tagmtconnectid"), cComValor = r.column("comvalor"),
            cValor = r.column("valor"), cTempo = r.column("tempo");
  const auto texto = [&r](int i, int c) {
    return r.isNull(i, c) ? std::string(kNulo) : r.getString(i, c);
  };
  // Per period, its tag rows by their identifier.
  std::map<util::DateTime, std::map<std::string, TFigura>> linhas;
  for (int i = 0; i < r.rowCount(); ++i) {
    auto& doPeriodo = linhas[r.getDateTime(i, cPeriodo)];
    if (r.isNull(i, cLinha)) continue;
    TFigura& figura = doPeriodo[r.getString(i, cLinha)];
    figura.tag = texto(i, cTag);
    figura.tagId = texto(i, cTagId);
    if (r.getString(i, cComValor) == "t")
      figura.valores.push_back({texto(i, cValor), texto(i, cTempo)});
  }
  std::map<util::DateTime, std::vector<TFigura>> figuras;
  for (auto& [periodo, doPeriodo] : linhas) {
    auto& f = figuras[periodo];
    for (auto& [id, figura] : doPeriodo) f.push_back(std::move(figura));
  }
  return figuras;
}

}  // namespace

std::vector<TConsolidadorPeriodo::PeriodoLido> TConsolidadorPeriodo::periodosAlterados(
    const std::string& serial, std::vector<PeriodoLido> lidos) {
  std::vector<util::DateTime> inicios;
  inicios.reserve(lidos.size());
  for (const auto& l : lidos) inicios.push_back(l.inicio);
  std::map<util::DateTime, std::vector<TFigura>> guardadas;
  try {
    if (!fQryGuardados) fQryGuardados.emplace(dbConn.prepare(fNivel.storedSql()));
    guardadas =
        figurasGuardadas(fQryGuardados->exec({{"serial", serial}, {"datas", textoDatas(inicios)}}));
  } catch (const std::exception& e) {
    // The run's own write says whether the connection is gone.
    LogNotice("[" + std::string(fNivel.name) + "] Comparação de " + serial +
              " com o que está gravado falhou: " + e.what());
    return lidos;
  }
  std::vector<PeriodoLido> alterados;
  for (auto& l : lidos) {
    const auto g = guardadas.find(l.inicio);
    if (g == guardadas.end() || forma(g->second) != forma(l.figuras))
      alterados.push_back(std::move(l));
  }
  if (alterados.size() < lidos.size())
    LogNotice("[" + std::string(fNivel.name) + "] " + serial + ": " +
              std::to_string(lidos.size() - alterados.size()) +
              " período(s) já gravado(s) com as mesmas figuras, mantido(s)");
  return alterados;
}

void TConsolidadorPeriodo::gravarLote(const std::string& serial, std::vector<PeriodoLido> lidos,
                                      const TImpressaoFonte& impressao) {
  if (conservaIguais()) {
    lidos = periodosAlterados(serial, std::move(lidos));
    if (lidos.empty()) return;
  }
  const auto contar = [this](std::size_t n) {
    if (fNivel.code == 'H')
      metrics::get().machineHoursConsolidated.Increment(static_cast<double>(n));
  };
  if (lidos.size() > 1) {
    try {
      std::vector<util::DateTime> inicios;
      comBuffersAbertos([&] {
        for (const auto& l : lidos) {
          anexarPeriodo(serial, l.inicio, l.figuras);
          inicios.push_back(l.inicio);
        }
        aplicarPeriodos(serial, inicios, impressao);
      });
      contar(lidos.size());
      return;
    } catch (const TFonteAlterada&) {
      encerrarPorFonteAlterada(std::string(fNivel.name), serial, lidos.front().inicio);
      return;
    } catch (const std::exception& e) {
      if (conexaoCaiu(e)) {
        registrarFalha(fNivel.saveErrorText(serial, lidos.front().inicio), e);
        return;
      }
      LogNotice("[" + std::string(fNivel.name) + "] Gravação em lote de " + serial +
                " falhou, período a período: " + e.what());
    }
  }
  // One transaction per period: a rejected period keeps its old rows alone.
  for (const auto& l : lidos) {
    if (conexaoPerdida() || fonteAlterada()) return;
    try {
      comBuffersAbertos([&] {
        anexarPeriodo(serial, l.inicio, l.figuras);
        aplicarPeriodos(serial, {l.inicio}, impressao);
      });
      contar(1);
    } catch (const TFonteAlterada&) {
      encerrarPorFonteAlterada(std::string(fNivel.name), serial, l.inicio);
    } catch (const std::exception& e) {
      registrarFalha(fNivel.saveErrorText(serial, l.inicio), e);
    }
  }
}

std::string TConsolidadorPeriodo::anexarPeriodo(const std::string& serial,
                                                util::DateTime inicioPeriodo,
                                                const std::vector<TFigura>& figuras) {
  std::string id = util::NewRowId();
  qryConsolidado.Append(fNivel.periodRow(id, serial, inicioPeriodo));
  for (const auto& figura : figuras) {
    const std::string tagRowId = util::NewRowId();
    qryTag.Append({tagRowId, id, figura.tag, figura.tagId});
    for (const auto& v : figura.valores) qryValor.Append({tagRowId, v.valor, v.tempo});
  }
  return id;
}

void TConsolidadorPeriodo::aplicarPeriodos(const std::string& serial,
                                           const std::vector<util::DateTime>& periodos,
                                           const TImpressaoFonte& impressao) {
  // The foreign-key checks of the copied rows keep their plans for the session; one made
  // while the tables were nearly empty (a new installation's first cycle) would scan the
  // parent table for every row. Without sequential scans the plans kept use the index, and
  // are made once per session rather than once per row.
  // Under the lock a summary is stored under, a late summary's removals
  // either came before (and changed the source rows: the run is undone, and
  // the next cycle makes it again from what is stored) or wait for this
  // commit and then remove what it wrote.
  if (!fQryTrava)
    fQryTrava.emplace(dbConn.prepare(std::string("select set_config('enable_seqscan', 'off', "
                                                 "true), ") +
                                     db::kLockMachineCall));
  // The periods go only while the source rows are those they were made
  // from (mesma).
  if (!fQryApagar)
    fQryApagar.emplace(dbConn.prepare(
        "with fonte as (" + fNivel.fingerprintSql() + "), apagados as (delete from " +
        std::string(fNivel.table) +
        " where data = any(:datas::timestamp[]) and sensorid = :serial and (select linhas = "
        ":linhas::bigint and soma = :soma::numeric from fonte)) select linhas = :linhas::bigint "
        "and soma = :soma::numeric as mesma from fonte"));
  const auto mesmaFonte = [](const db::Result& r) {
    if (r.getString(0, "mesma") != "t")
      throw TFonteAlterada("dados de origem alterados desde a leitura");
  };
  aplicarInsercoes({TComandoSQL{{}, db::Params{{"sensorid", serial}}, &*fQryTrava},
                    TComandoSQL{{},
                                db::Params{{"serial", serial},
                                           {"datas", textoDatas(periodos)},
                                           {"desde", impressao.desde},
                                           {"ate", impressao.ate},
                                           {"linhas", impressao.linhas},
                                           {"soma", impressao.soma}},
                                &*fQryApagar,
                                mesmaFonte}});
}

void TConsolidadorPeriodo::consolidarPeriodo(const std::string& serial,
                                             util::DateTime inicioPeriodo) {
  LogNotice(fNivel.consolidatingText(serial, inicioPeriodo));
  std::vector<TFigura> figuras;
  TImpressaoFonte impressao;
  try {
    impressao = lerImpressao(serial, inicioPeriodo, inicioPeriodo);
    figuras = fNivel.read(dbConn, serial, inicioPeriodo);
  } catch (const std::exception& e) {
    registrarFalha(fNivel.readErrorText(serial, inicioPeriodo), e);
    return;
  }
  if (figuras.empty()) {
    LogNotice(std::string(fNivel.emptyText));
    return;
  }

  anexarExtras(serial, anexarPeriodo(serial, inicioPeriodo, figuras), inicioPeriodo);
  try {
    aplicarPeriodos(serial, {inicioPeriodo}, impressao);
    if (fNivel.code == 'H') metrics::get().machineHoursConsolidated.Increment();
  } catch (const TFonteAlterada&) {
    encerrarPorFonteAlterada(std::string(fNivel.name), serial, inicioPeriodo);
  } catch (const std::exception& e) {
    registrarFalha(fNivel.saveErrorText(serial, inicioPeriodo), e);
  }
}

}  // namespace consolidation
