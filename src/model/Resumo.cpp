/*
 * Keeps one tag's changes in time order and fits them to a window. Rows enter through the sorting
 * constructor or AddRecord, and calcLimits then adjusts the first row's time and closes the table
 * at the window end. It relies on the order kept by the other two.
 */
#include "model/Resumo.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace model {

namespace {

bool antesPorData(const TResumoLinha& a, const TResumoLinha& b) { return a.data < b.data; }

}  // namespace

int64_t segundosEntre(util::DateTime a, util::DateTime b) {
  // Subtracting the earlier from the later makes the argument order irrelevant; 1999 ms gives 1.
  const auto ms = (a > b ? a - b : b - a).count();
  return ms / 1000;
}

int64_t unixSegundos(util::DateTime dt) {
  // floor rounds down before 1970 too: half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(dt).time_since_epoch().count();
}

TResumo::TResumo(std::string sensorID) : fSensorID(std::move(sensorID)) {}

TResumo::TResumo(std::string sensorID, std::vector<Row> rows)
    : fSensorID(std::move(sensorID)), fRows(std::move(rows)) {
  std::stable_sort(fRows.begin(), fRows.end(), antesPorData);
}

void TResumo::AddRecord(const std::string& tag, const std::string& tagmtconnectid,
                        const std::string& valor, const std::string& valorAnterior,
                        util::DateTime data, int32_t tempoAcumulado, const std::string& rowID) {
  Row row;
  // Rows added without an identifier within the same second share the same id.
  row.id = rowID.empty() ? std::to_string(unixSegundos(util::now())) : rowID;
  row.data = data;
  row.dadostag = tag;
  row.tagmtconnectid = tagmtconnectid;
  row.valor = valor;
  row.valoranterior = valorAnterior;
  row.tempoantacumuladoseg = tempoAcumulado;
  row.alterouestado = linhaAdicionada;
  // upper_bound places the new row after those with an equal time.
  const auto pos = std::upper_bound(fRows.begin(), fRows.end(), row, antesPorData);
  fRows.insert(pos, std::move(row));
}

void TResumo::InsertRecord(const std::string& tag, const std::string& tagmtconnectid,
                           const std::string& valor, const std::string& valorAnterior,
                           util::DateTime data, uint16_t tempoAcumulado) {
  AddRecord(tag, tagmtconnectid, valor, valorAnterior, data, tempoAcumulado);
}

void TResumo::calcLimits(util::DateTime dtInicial, util::DateTime dtFinal) {
  if (fRows.empty()) throw std::logic_error("calcLimits on an empty summary table");

  // Leading changes that carry no time say nothing about the window start.
  while (fRows.size() > 1 && fRows.front().tempoantacumuladoseg == 0) fRows.erase(fRows.begin());

  // The first change gets the time from the window start: what the collector
  // reported may reach back before the window.
  Row& first = fRows.front();
  // A row before the window start keeps its reported time unless that is 0 or above 3600.
  if (first.tempoantacumuladoseg > 3600 || first.data > dtInicial ||
      first.tempoantacumuladoseg == 0 || first.data == dtInicial) {
    first.tempoantacumuladoseg = static_cast<int32_t>(segundosEntre(dtInicial, first.data));
  }

  const Row last = fRows.back();
  // With a window from 10:00 to 11:00 and changes at 10:12 and 10:40, the rows hold 720 and 1680
  // seconds and the closing row 1200, together 3600. A change exactly at dtFinal already closes
  // the window.
  if (last.data != dtFinal) {
    AddRecord(last.dadostag, last.tagmtconnectid, last.valor, last.valor, dtFinal,
              static_cast<int32_t>(segundosEntre(last.data, dtFinal)));
  }
}

int64_t TResumo::TempoAcumuladoTotal() const {
  int64_t total = 0;
  for (const Row& row : fRows) total += row.tempoantacumuladoseg;
  return total;
}

}  // namespace model
