#pragma once
// TResumo: the value changes of one tag of one machine inside a time window,
// each with the seconds the tag spent in its previous value.

#include <cstdint>
#include <string>
#include <vector>

#include "util/DateTime.h"

namespace model {

// One row of a summary table: the columns of the detail statements the
// generator reads (resumodetalhes joined to resumo), in the same order.
struct TResumoLinha {
  std::string id;  // resumoid of the summary the row comes from
  util::DateTime data{};
  std::string dadostag;  // tag name
  std::string tagmtconnectid;
  std::string valor;                 // value after the change
  std::string valoranterior;         // value before the change
  int32_t tempoantacumuladoseg = 0;  // seconds spent in valoranterior up to data
  int32_t alterouestado = 0;         // 1: read from the database, 2: added by the table
};

class TResumo {
 public:
  using Row = TResumoLinha;

  // alterouestado of the rows the table adds itself.
  static constexpr int32_t linhaAdicionada = 2;

  explicit TResumo(std::string sensorID);
  // A table holding the given rows (a selection of a detail result), sorted
  // by data; rows with equal data keep their given order.
  TResumo(std::string sensorID, std::vector<Row> rows);

  // Appends a row at its place in data order. id := rowID, or the current
  // local time as Unix seconds when rowID is empty; alterouestado := 2.
  void AddRecord(const std::string& tag, const std::string& tagmtconnectid,
                 const std::string& valor, const std::string& valorAnterior, util::DateTime data,
                 int32_t tempoAcumulado, const std::string& rowID = {});
  // AddRecord without a row identifier.
  void InsertRecord(const std::string& tag, const std::string& tagmtconnectid,
                    const std::string& valor, const std::string& valorAnterior, util::DateTime data,
                    uint16_t tempoAcumulado);

  // Fits the change rows to the window so that the tag's times add up to the
  // window's length: the time before the first change goes to the value the
  // tag had at the window start, and a closing row gives the time after the
  // last change to the value the tag ended in. Needs at least one row.
  void calcLimits(util::DateTime dtInicial, util::DateTime dtFinal);

  const std::string& sensorID() const { return fSensorID; }
  const std::vector<Row>& rows() const { return fRows; }
  bool empty() const { return fRows.empty(); }
  std::size_t size() const { return fRows.size(); }
  // Sum of tempoantacumuladoseg over all rows.
  int64_t TempoAcumuladoTotal() const;

 private:
  std::string fSensorID;
  std::vector<Row> fRows;  // always in ascending order of data
};

// Whole seconds between two instants: the absolute difference in
// milliseconds divided by 1000, remainder dropped.
int64_t segundosEntre(util::DateTime a, util::DateTime b);

// The instant taken as it stands (no time-zone conversion) in Unix seconds.
int64_t unixSegundos(util::DateTime dt);

}  // namespace model
