#pragma once
// TConsolidadorHora: writes the hourly consolidation tables (consolidadohora,
// consolidadohoratag, consolidadohoravalor) of one machine: per complete
// hour, the seconds each tag spent in each value, plus the increase of the
// pulse counter ("97", table c1) and of the hour meter ("98", table
// horimetro) for serials beginning with S, M or P.
//
// A run of hours is read with a few statements (its summaries with the 20
// before it, their flagged detail rows in one range of the machine's index,
// the counter readings) and every hour is computed in memory with the same
// rules the per-hour statements follow.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "consolidation/uConsolidador.Periodo.h"
#include "model/ConsolidaHora.Consolidador.h"

namespace consolidation {

// The increase of a counter within a window, both ends included: last
// reading minus first, or, when the counter went back (a reset) inside the
// window, last reading minus the first one after the latest reset. Never
// negative, at most the largest bigint; no row when the window has no
// reading. __TABLE__ is replaced by the counter's table.
extern const std::string SQL_DELTA_CONTADOR;

// One hour's figures: one per tag, its values in order of first occurrence.
std::vector<TFigura> figurasDaHora(const model::ConsolidaHora::TListaConsolidadoHora& tabelas);

// A counter's readings of one machine in order of time, its values whole
// numbers of up to 37 digits.
class TLeiturasContador {
 public:
  // Adds a reading after the ones added; a value that is not such a whole
  // number raises std::invalid_argument.
  void adicionar(util::DateTime data, const std::string& valor);
  // The counter's increase within the local hour starting at inicioHora
  // (ending at util::endOfLocalHour), by SQL_DELTA_CONTADOR and its
  // variants where the clocks go back; 0 without readings.
  int64_t delta(util::DateTime inicioHora) const;

 private:
  struct Leitura {
    util::DateTime data;
    __int128 valor;
  };
  std::vector<Leitura> fLeituras;
};

class TConsolidadorHora : public TConsolidadorPeriodo {
 protected:
  TConsolidadorHora(db::Connection& dbConn, platform::Event& stopEvent, TRelogio relogio);

  void criarQueriesAuxiliares() override;
  // The counters' increases.
  void anexarExtras(const std::string& serial, const std::string& id,
                    util::DateTime inicioPeriodo) override;

  void iniciarPassagem() override {
    fNomesContadores.reset();
    fAntecipada.reset();
  }
  TLoteLido lerLote(const std::string& serial, const std::vector<util::DateTime>& horas) override;
  // The summaries of the hours and the 20 before the first, whose lines the
  // hours carry on from.
  TImpressaoFonte lerImpressao(const std::string& serial, util::DateTime primeira,
                               util::DateTime ultima) override;

 private:
  // tabela: the counter's table, "c1" or "horimetro".
  void consolidarContador(const std::string& tabela, const std::string& nome,
                          const std::string& tagID, const std::string& serial,
                          const std::string& id, util::DateTime inicioPeriodo);

  // The counters of a machine: table, tag name and tag identifier.
  struct Contador {
    std::string tabela, nome, tagID;
  };
  // The counters whose tags exist ("97", "98"), read once per pass.
  const std::vector<Contador>& contadores();

  // The reads of a run of hours. The detail rows, most of the work, are
  // sent and their answer taken later (pendentes, then detalhes), so that
  // the server reads the next run while this thread computes the current.
  struct LeituraLote {
    struct Leituras {
      const Contador* contador;
      TLeiturasContador leituras;
    };
    std::string serial;
    util::DateTime inicio{}, ultimo{};
    TImpressaoFonte impressao;
    db::Result resumos;
    std::vector<Leituras> contadores;
    db::PendingResult pendentes;
    db::Result detalhes;
  };
  LeituraLote pedirLote(const std::string& serial, const std::vector<util::DateTime>& horas);
  // Sends the reads of the walk's next run, if any; a failure is left for
  // that run to meet when it reads again.
  void anteciparProximo(const std::string& serial);
  // Takes the answer of the reads sent ahead: the connection is free again.
  void receberAntecipada() noexcept;
  db::PreparedStatement& preparada(std::optional<db::PreparedStatement>& qry,
                                   const std::string& sql);

  // Names of the counter tags "97" and "98" in ttagmtconnect.
  std::string FQryTagsC1HORIMETRO;
  std::optional<std::vector<Contador>> fNomesContadores;
  std::optional<LeituraLote> fAntecipada;
  std::optional<db::PreparedStatement> fQryDetalhes, fQryResumos, fQryC1, fQryHorimetro,
      fQryImpressaoHoras;
};

}  // namespace consolidation
