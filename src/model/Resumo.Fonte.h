#pragma once
// Where the summary generator reads a machine's stored summaries from: the
// database, one statement per read, or rows read beforehand for a run of
// hours and kept in memory.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "db/Database.h"
#include "model/Resumo.h"
#include "util/DateTime.h"

namespace model {

// The summary reads of TGeradorResumo. Rows are TResumoLinha; "flagged"
// tags are those with ttagmtconnect_gerarnovoregistro = 1.
class TFonteResumo {
 public:
  using Linhas = std::vector<TResumoLinha>;
  virtual ~TFonteResumo() = default;

  // Detail rows whose own time (datahora) lies in [inicio, fim], in the
  // order their summaries were stored (summary identifier order): the
  // given tag's rows, or, without one, the flagged tags' rows.
  virtual Linhas janela(const std::string& sensor, const std::string* tagID, util::DateTime inicio,
                        util::DateTime fim) = 0;
  // The rows of the latest summary before inicio (the given tag's or the
  // flagged tags'), data being the summary's time.
  virtual Linhas ultimoResumo(const std::string& sensor, const std::string* tagID,
                              util::DateTime inicio) = 0;
  // The flagged tags' rows, but excluidas, of the last 20 summaries at or
  // before inicio, newest first, data being the summary's time.
  virtual Linhas historico(const std::string& sensor, util::DateTime inicio,
                           const std::vector<std::string>& excluidas) = 0;

 protected:
  TFonteResumo() = default;
  TFonteResumo(const TFonteResumo&) = default;
  TFonteResumo& operator=(const TFonteResumo&) = default;
};

// One statement per read.
class TFonteResumoBanco final : public TFonteResumo {
 public:
  explicit TFonteResumoBanco(db::Connection& conn) : dbConn(conn) {}
  Linhas janela(const std::string& sensor, const std::string* tagID, util::DateTime inicio,
                util::DateTime fim) override;
  Linhas ultimoResumo(const std::string& sensor, const std::string* tagID,
                      util::DateTime inicio) override;
  Linhas historico(const std::string& sensor, util::DateTime inicio,
                   const std::vector<std::string>& excluidas) override;

 private:
  db::Connection& dbConn;
};

// A stored summary's time and its flagged tags' rows.
struct TResumoGuardado {
  std::string id;
  util::DateTime data{};
  std::vector<TResumoLinha> linhas;
};

// One machine's flagged rows read beforehand for a run of windows: answers
// the reads for windows inside the span its rows were read for (the detail
// rows of the span, the summaries up to the span's last window start and
// the 20 before its first). Flagged tags only: a read for one tag raises
// std::logic_error.
class TFonteResumoMemoria final : public TFonteResumo {
 public:
  // detalhes in summary identifier order; resumos in order of time.
  TFonteResumoMemoria(std::vector<TResumoLinha> detalhes, std::vector<TResumoGuardado> resumos);

  Linhas janela(const std::string& sensor, const std::string* tagID, util::DateTime inicio,
                util::DateTime fim) override;
  Linhas ultimoResumo(const std::string& sensor, const std::string* tagID,
                      util::DateTime inicio) override;
  Linhas historico(const std::string& sensor, util::DateTime inicio,
                   const std::vector<std::string>& excluidas) override;

 private:
  std::vector<TResumoLinha> fDetalhes;
  // Positions in fDetalhes ordered by the row's time; equal times keep
  // identifier order.
  std::vector<std::size_t> fPorHora;
  std::vector<TResumoGuardado> fResumos;
};

// The rows of a result with the columns id, data, dadostag, tagmtconnectid,
// valor, valoranterior, tempoantacumuladoseg and alterouestado, in its order.
std::vector<TResumoLinha> lerLinhasResumo(const db::Result& res);

}  // namespace model
