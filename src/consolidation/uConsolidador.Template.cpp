/*
 * Shared base of the period writers: it turns SQL templates into three insert buffers (period
 * rows, their tag rows, their value rows) and writes these in one transaction. prepararSQL has to
 * give the buffers their table and columns before comBuffersAbertos opens them; a step then fills
 * them, and aplicarInsercoes runs the caller's commands and copies the rows. The buffers are
 * emptied however the step ends. Failures are logged rather than passed on by registrarFalha, and
 * the flags it shares with encerrarPorFonteAlterada make passeioEncerrado stop the walk before its
 * next period.
 */
#include "consolidation/uConsolidador.Template.h"

#include <stdexcept>
#include <utility>

#include "db/Transaction.h"
#include "log/uRegisterLog.h"
#include "util/RowId.h"
#include "util/Text.h"

namespace consolidation {

namespace {

using util::trim;

// Splits at commas and trims each name. One empty name voids the whole list: "a, b" gives two
// columns, while "a,,b" or "a," gives none, which lerForma takes as an unusable text.
std::vector<std::string> separarColunas(std::string_view lista) {
  std::vector<std::string> colunas;
  for (std::size_t inicio = 0;;) {
    const auto virgula = lista.find(',', inicio);
    const auto coluna = trim(lista.substr(inicio, virgula - inicio));
    if (coluna.empty()) return {};
    colunas.emplace_back(coluna);
    if (virgula == std::string_view::npos) return colunas;
    inicio = virgula + 1;
  }
}

// Table and columns of "select <columns> from <table> limit 0"; no table
// when the text has another form or still holds the placeholders.
struct FormaBuffer {
  std::string tabela;
  std::vector<std::string> colunas;
};
std::optional<FormaBuffer> lerForma(std::string_view sql) {
  constexpr std::string_view select = "select ", from = " from ", limit = " limit 0";
  sql = trim(sql);
  if (!sql.starts_with(select) || !sql.ends_with(limit)) return std::nullopt;
  const auto corpo = sql.substr(select.size(), sql.size() - select.size() - limit.size());
  // The last " from " is the one that counts, so whatever precedes it belongs to the column list.
  const auto pos = corpo.rfind(from);
  if (pos == std::string_view::npos) return std::nullopt;
  const auto tabela = trim(corpo.substr(pos + from.size()));
  auto colunas = separarColunas(corpo.substr(0, pos));
  // A space left inside the trimmed table name means an alias or a further clause, which a plain
  // insert target cannot have.
  if (tabela.empty() || tabela.find(' ') != std::string_view::npos || colunas.empty() ||
      tabela == "TABLE" || colunas == std::vector<std::string>{"COLUMNS"})
    return std::nullopt;
  return FormaBuffer{std::string(tabela), std::move(colunas)};
}

// Closes the three buffers when a period ends, however it ends.
class FecharAoSair {
 public:
  explicit FecharAoSair(std::initializer_list<TBufferInsercao*> buffers) : fBuffers(buffers) {}
  // Closing drops the rows, so those of a failed period cannot slip into the next period's
  // transaction.
  ~FecharAoSair() {
    for (auto* b : fBuffers) b->Close();
  }
  FecharAoSair(const FecharAoSair&) = delete;
  FecharAoSair& operator=(const FecharAoSair&) = delete;

 private:
  std::vector<TBufferInsercao*> fBuffers;
};

}  // namespace

bool interrompidoPorParada(const std::exception& e) {
  return dynamic_cast<const db::Interrupted*>(&e) != nullptr;
}

// --- TBufferInsercao --------------------------------------------------------

TBufferInsercao::TBufferInsercao(db::Connection& conn) : fConn(conn) {}

// Pending rows are lost and the buffer ends up closed, so Open must follow before any Append.
void TBufferInsercao::setSQL(const std::string& sql) {
  fSQL = sql;
  fBuffer.reset();
  fAtivo = false;
  if (auto forma = lerForma(sql))  // none for a template not yet filled in
    fBuffer.emplace(std::move(forma->tabela), std::move(forma->colunas));
}

db::InsertBuffer& TBufferInsercao::buffer() {
  if (!fBuffer) throw std::logic_error("buffer de inserção sem tabela e colunas: " + fSQL);
  return *fBuffer;
}

const db::InsertBuffer& TBufferInsercao::buffer() const {
  if (!fBuffer) throw std::logic_error("buffer de inserção sem tabela e colunas: " + fSQL);
  return *fBuffer;
}

void TBufferInsercao::Open() {
  buffer().clear();
  fAtivo = true;
}

// Goes to fBuffer directly because buffer() throws when no table is set, and Close also runs
// inside destructors, where an exception would end the program.
void TBufferInsercao::Close() {
  if (fBuffer) fBuffer->clear();
  fAtivo = false;
}

void TBufferInsercao::Append(std::vector<db::Value> row) {
  if (!fAtivo) throw std::logic_error("buffer de inserção fechado: " + fSQL);
  buffer().append(std::move(row));
}

std::size_t TBufferInsercao::pendentes() const { return fBuffer ? fBuffer->size() : 0; }

// Nothing pending counts as success and sends nothing; otherwise success means that the copy left
// the buffer empty.
bool TBufferInsercao::aplicarPendentes() {
  auto& b = buffer();
  if (b.empty()) return true;
  b.copy(fConn);
  return b.empty();
}

const std::string& TBufferInsercao::tabela() const { return buffer().table(); }

const std::vector<std::string>& TBufferInsercao::colunas() const { return buffer().columns(); }

// --- TConsolidadorTemplate ----------------------------------------------------

TConsolidadorTemplate::TConsolidadorTemplate(db::Connection& connection,
                                             platform::Event& stopSignal, TRelogio relogio)
    : dbConn(connection),
      qryConsolidado(novaQuery()),
      qryTag(novaQuery()),
      qryValor(novaQuery()),
      stopEvent(stopSignal),
      fRelogio(relogio ? std::move(relogio) : TRelogio(&util::now)) {}

TConsolidadorTemplate::~TConsolidadorTemplate() {
  qryConsolidado.Close();
  qryTag.Close();
  qryValor.Close();
}

// The search resumes after the inserted text, so a replacement that itself contains de is not
// replaced again. de must not be empty, since an empty text is found at every position and the
// loop would not end.
std::string TConsolidadorTemplate::substituir(std::string texto, std::string_view de,
                                              std::string_view para) {
  for (std::size_t pos = texto.find(de); pos != std::string::npos;
       pos = texto.find(de, pos + para.size())) {
    texto.replace(pos, de.size(), para);
  }
  return texto;
}

TBufferInsercao TConsolidadorTemplate::novaQuery() { return TBufferInsercao(dbConn); }

// Puts the placeholders back in all three buffers; an override calls this first and then fills
// them in with preencherSQL.
void TConsolidadorTemplate::prepararSQL() {
  qryConsolidado.setSQL(std::string(SQL_BUFFER));
  qryTag.setSQL(std::string(SQL_BUFFER));
  qryValor.setSQL(std::string(SQL_BUFFER));
}

void TConsolidadorTemplate::preencherSQL(TBufferInsercao& qry, std::string_view colunas,
                                         std::string_view tabela) {
  std::string sql = substituir(qry.SQL(), "COLUMNS", colunas);
  // TABLE is replaced after the columns are in place, so no column name may contain that word in
  // capitals.
  qry.setSQL(substituir(sql, "TABLE", tabela));
}

void TConsolidadorTemplate::anexarFigura(const std::string& id, const std::string& tag,
                                         const std::string& tagId, const std::string& valor,
                                         db::Value tempo) {
  // The new identifier is what ties the value row to its tag row; id ties the tag row to its
  // period row.
  const std::string tagRowId = util::NewRowId();
  qryTag.Append({tagRowId, id, tag, tagId});
  qryValor.Append({tagRowId, valor, std::move(tempo)});
}

void TConsolidadorTemplate::executarPeriodo(const std::string& serial,
                                            util::DateTime inicioPeriodo) {
  comBuffersAbertos([&] { consolidarPeriodo(serial, inicioPeriodo); });
}

void TConsolidadorTemplate::comBuffersAbertos(const std::function<void()>& passo) {
  // Built before the first Open, so that buffers already opened are closed again even if a later
  // Open throws.
  FecharAoSair fechar{&qryConsolidado, &qryTag, &qryValor};
  qryConsolidado.Open();
  qryTag.Open();
  qryValor.Open();
  passo();
}

// The commands run in the given order and before the copies, so a command that deletes old rows
// makes room for the new ones. All of it is one transaction: an exception from any step undoes the
// deletions too.
void TConsolidadorTemplate::aplicarInsercoes(const std::vector<TComandoSQL>& comandos) {
  db::Transaction transacao(dbConn);  // rolls back unless committed
  if (fAdiarDescarga) dbConn.execCommand(db::kDeferCommitFlush);
  for (const auto& comando : comandos) {
    // A check receives the command's result and refuses it by throwing, which leaves before the
    // commit.
    if (comando.conferir)
      comando.conferir(comando.preparada != nullptr ? comando.preparada->exec(comando.params)
                                                    : dbConn.exec(comando.sql, comando.params));
    else if (comando.preparada != nullptr)
      comando.preparada->execCommand(comando.params);
    else
      dbConn.execCommand(comando.sql, comando.params);
  }
  // Parents first, so every row's reference exists when it is inserted.
  const bool aplicados =
      qryConsolidado.aplicarPendentes() && qryTag.aplicarPendentes() && qryValor.aplicarPendentes();
  // The copies stop at the first buffer that keeps rows, and throwing here rolls back what the
  // others wrote.
  if (!aplicados) throw db::DbError("Erro ao aplicar inserções");
  transacao.commit();
  // A commit that waited took every earlier one to the disk.
  fDescargaPendente = fAdiarDescarga;
}

void TConsolidadorTemplate::descarregarCommits(const std::string& texto) {
  // With three runs of which the first two deferred, a third that waited has cleared the flag and
  // nothing is sent. Had the third stored nothing, the flag would still be set and the flush
  // happens here. If the flush fails, the flag stays set.
  if (!fDescargaPendente || fConexaoPerdida) return;
  try {
    dbConn.execCommand(db::kFlushCommits);
    fDescargaPendente = false;
  } catch (const std::exception& e) {
    registrarFalha(texto, e);
  }
}

// ultimo is included, periodoAtual is not: with days 1 to 5 and day 4 current, days 1 to 3 are
// done. proximo must return a later start each time, or the loop would not end.
void TConsolidadorTemplate::percorrerPeriodos(
    const std::string& serial, util::DateTime primeiro, util::DateTime ultimo,
    util::DateTime periodoAtual, const std::function<util::DateTime(util::DateTime)>& proximo) {
  iniciarPasseio();
  for (util::DateTime e = primeiro; e <= ultimo; e = proximo(e)) {
    if (passeioEncerrado()) return;
    if (e < periodoAtual) executarPeriodo(serial, e);
  }
}

bool TConsolidadorTemplate::paradaSolicitada() const { return stopEvent.isSet(); }

bool TConsolidadorTemplate::passeioEncerrado() const {
  // Asked between periods, so a period already begun runs to its own end.
  return paradaSolicitada() || fConexaoPerdida || fFonteAlterada;
}

void TConsolidadorTemplate::encerrarPorFonteAlterada(const std::string& nivel,
                                                     const std::string& serial,
                                                     util::DateTime inicio) {
  // Only marks the walk as ended, without throwing: periods committed earlier stay stored.
  fFonteAlterada = true;
  LogInfo("[" + nivel + "] Dados de " + serial + " alterados durante a consolidação de " +
          util::formatDateTime("dd/mm/yyyy hh:nn", inicio) +
          "; o restante fica para o próximo ciclo");
}

void TConsolidadorTemplate::registrarFalha(const std::string& texto, const std::exception& e) {
  if (interrompidoPorParada(e)) {
    // A stop is no error, so nothing is logged or reported, yet the flag still ends the walk.
    fConexaoPerdida = true;  // the connection refuses further work
    return;
  }
  std::string mensagem = e.what();
  // Driver messages may end with a line break; log lines do not.
  while (!mensagem.empty() &&
         (mensagem.back() == '\n' || mensagem.back() == '\r' || mensagem.back() == ' '))
    mensagem.pop_back();
  // "Falha." is followed by a space and the message, "Falha" by a colon and a space.
  const bool fimDeFrase = !texto.empty() && texto.back() == '.';
  LogError(texto + (fimDeFrase ? " " : ": ") + mensagem);
  const auto* erroBanco = dynamic_cast<const db::DbError*>(&e);
  // Any other failure costs only the work at hand, and the walk goes on to the next period.
  if (erroBanco == nullptr || !erroBanco->connectionLost()) return;
  fConexaoPerdida = true;
  if (fReportarPerda) fReportarPerda();
}

}  // namespace consolidation
