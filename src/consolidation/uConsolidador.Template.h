#pragma once
// TConsolidadorTemplate: what the hour, day, week and month consolidators
// share. A consolidator turns one machine's stored data into the rows of one
// family of consolidation tables (a period table, a tag table and a value
// table), one period at a time, each period replaced in one transaction.
//
// Build a consolidator with Create<TConsolidadorDia>(...): it runs the level's
// prepararSQL and criarQueriesAuxiliares before handing the object out.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/Database.h"
#include "platform/Event.h"
#include "util/DateTime.h"

namespace consolidation {

// Rows waiting to be inserted into one table. Its text, "select <columns>
// from <table> limit 0", names the table and exactly the columns it fills.
// Open between Open() and Close(); closing discards what was not applied.
class TBufferInsercao {
 public:
  explicit TBufferInsercao(db::Connection& conn);

  // Sets the text and with it the table and columns. A text of another form
  // (or the template still holding COLUMNS and TABLE) leaves the buffer
  // without a table: opening it then raises std::logic_error.
  void setSQL(const std::string& sql);
  const std::string& SQL() const { return fSQL; }

  void Open();
  void Close();
  bool active() const { return fAtivo; }

  // Appends one row, one value per column in column order.
  void Append(std::vector<db::Value> row);
  std::size_t pendentes() const;

  // Copies the pending rows in (one COPY, in append order) and empties the
  // buffer; true when every row was stored. A rejected row raises
  // db::DbError and stores none.
  bool aplicarPendentes();

  const std::string& tabela() const;
  const std::vector<std::string>& colunas() const;

 private:
  db::InsertBuffer& buffer();
  const db::InsertBuffer& buffer() const;

  db::Connection& fConn;
  std::string fSQL;
  std::optional<db::InsertBuffer> fBuffer;
  bool fAtivo = false;
};

// A statement to run before the inserts of a period, with its parameters:
// the text, or a statement prepared on the consolidator's connection. With
// conferir, its answer is handed to it, which may raise to undo the period.
struct TComandoSQL {
  std::string sql;
  db::Params params;
  db::PreparedStatement* preparada = nullptr;
  std::function<void(const db::Result&)> conferir{};
};

// Whether e is a statement cancelled, or refused, because a stop was asked
// for (db::Interrupted): the work ends as on a lost connection, but nothing
// failed, so there is nothing to log or report.
bool interrompidoPorParada(const std::exception& e);

class TConsolidadorTemplate {
 public:
  using TRelogio = util::Clock;

  // Builds a level consolidator on the calling thread's connection and stop
  // event (both borrowed: they must outlive it); relogio is the server's
  // local clock, util::now when empty.
  template <class TNivel>
  static std::unique_ptr<TNivel> Create(db::Connection& dbConn, platform::Event& stopEvent,
                                        TRelogio relogio = {}) {
    struct Construido final : TNivel {
      Construido(db::Connection& c, platform::Event& e, TRelogio r) : TNivel(c, e, std::move(r)) {}
    };
    std::unique_ptr<TNivel> consolidador =
        std::make_unique<Construido>(dbConn, stopEvent, std::move(relogio));
    TConsolidadorTemplate& base = *consolidador;  // the level's overrides are protected
    base.prepararSQL();
    base.criarQueriesAuxiliares();
    return consolidador;
  }

  virtual ~TConsolidadorTemplate();
  TConsolidadorTemplate(const TConsolidadorTemplate&) = delete;
  TConsolidadorTemplate& operator=(const TConsolidadorTemplate&) = delete;

  // Consolidates every complete period from the one containing dtO to the
  // one containing dtF, oldest first. Returns when done, when the stop event
  // is set (tested before each period), when the connection was lost, or by
  // an exception.
  virtual void consolidar(const std::string& serial, util::DateTime dtO, util::DateTime dtF) = 0;

  // Called on the consolidating thread when a period fails because the
  // connection to the database is gone (after the error line). Empty: the
  // loss is only logged.
  void aoPerderConexao(std::function<void()> reportar) { fReportarPerda = std::move(reportar); }
  // A period failed because the connection is gone, or a stop cancelled its
  // statement; the walk has ended.
  bool conexaoPerdida() const { return fConexaoPerdida; }
  // The data a period was made from changed before it was stored (a late
  // summary came meanwhile); the walk ended there and left the period, and
  // the ones after it, to the next cycle.
  bool fonteAlterada() const { return fFonteAlterada; }

  // Whether a walk leaves in place each period whose stored rows already
  // hold exactly the figures it made, rather than writing them again under
  // new identifiers: a reconsolidation command over periods that did not
  // change then writes nothing for them. Off by default: a cycle's ranges
  // begin after the last stored period, where there is nothing to compare.
  void conservarIguais(bool conservar) { fConservarIguais = conservar; }

  // Replaces every `de` in texto with `para`.
  static std::string substituir(std::string texto, std::string_view de, std::string_view para);

 protected:
  TConsolidadorTemplate(db::Connection& dbConn, platform::Event& stopEvent, TRelogio relogio);

  // Text every buffer starts from; levels fill in COLUMNS and TABLE.
  static constexpr std::string_view SQL_BUFFER = "select COLUMNS from TABLE limit 0";

  // Creates any further statements the level needs.
  virtual void criarQueriesAuxiliares() {}
  // Consolidates and stores one period of one machine.
  virtual void consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) = 0;
  // Sets the text of the three buffers to SQL_BUFFER; levels call it first
  // and then fill the text in with preencherSQL.
  virtual void prepararSQL();

  // Replaces "COLUMNS" and then "TABLE" in the buffer's text.
  static void preencherSQL(TBufferInsercao& qry, std::string_view colunas, std::string_view tabela);

  TBufferInsercao novaQuery();

  // Opens the buffers, runs consolidarPeriodo and closes them whatever
  // happened (rows not applied are discarded).
  void executarPeriodo(const std::string& serial, util::DateTime inicioPeriodo);
  // Opens the buffers, runs passo and closes them whatever happened.
  void comBuffersAbertos(const std::function<void()>& passo);

  // Buffers one figure of period `id`: its tag row and one value row.
  void anexarFigura(const std::string& id, const std::string& tag, const std::string& tagId,
                    const std::string& valor, db::Value tempo);

  // In one transaction: runs the statements in order, then copies the
  // buffers' rows in, parents first. On any failure rolls back and raises
  // again. The commit waits for the database's disk unless adiarDescarga
  // says otherwise.
  void aplicarInsercoes(const std::vector<TComandoSQL>& comandos);

  // Whether the commits of aplicarInsercoes from now on may skip waiting for
  // the database's disk. A range of many runs waits only at its last one,
  // whose commit takes every earlier one there: a crash loses at most whole
  // runs at the range's end, which the next cycle finds missing and makes
  // again.
  void adiarDescarga(bool adiar) { fAdiarDescarga = adiar; }
  // Waits for the database's disk to hold every commit made since the last
  // one that waited. A failure is logged with texto (registrarFalha).
  void descarregarCommits(const std::string& texto);

  // Logs a failed step: texto, then the error's message (after ": ", or
  // after a blank when texto ends a sentence). A lost connection is then
  // reported (see aoPerderConexao) and ends the walk. A statement a stop
  // cancelled ends the walk the same way, without a line or a report.
  void registrarFalha(const std::string& texto, const std::exception& e);

  // Walks the period starts from primeiro to ultimo (inclusive) with
  // proximo, returning when the stop event is set or the connection was
  // lost; runs executarPeriodo for the periods that began before
  // periodoAtual.
  void percorrerPeriodos(const std::string& serial, util::DateTime primeiro, util::DateTime ultimo,
                         util::DateTime periodoAtual,
                         const std::function<util::DateTime(util::DateTime)>& proximo);

  // Ends the walk at the period starting at inicio, whose data changed
  // after it was read: notes it and logs why.
  void encerrarPorFonteAlterada(const std::string& nivel, const std::string& serial,
                                util::DateTime inicio);
  // Called at the start of a walk: a change met by the previous one is past.
  void iniciarPasseio() { fFonteAlterada = false; }
  // Whether the walk must go no further: stop requested, connection lost or
  // data changed.
  bool passeioEncerrado() const;

  bool conservaIguais() const { return fConservarIguais; }

  // Non-blocking test of the stop event; never resets it.
  bool paradaSolicitada() const;
  // The server's local clock.
  util::DateTime agora() const { return fRelogio(); }

  db::Connection& dbConn;
  TBufferInsercao qryConsolidado;
  TBufferInsercao qryTag;
  TBufferInsercao qryValor;

 private:
  platform::Event& stopEvent;
  TRelogio fRelogio;
  std::function<void()> fReportarPerda;
  bool fConexaoPerdida = false;
  bool fFonteAlterada = false;
  bool fAdiarDescarga = false;
  bool fConservarIguais = false;
  bool fDescargaPendente = false;  // a commit that did not wait is not yet known on disk
};

}  // namespace consolidation
