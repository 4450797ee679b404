#pragma once
// consolidation::Level: one consolidation level (hour, day, week, month)
// described once. The writers, the per-machine threads and the scheduler
// share one implementation each and take what makes a level differ from
// here: its tables, its period, where it reads from, how its figures are
// read and the texts of its log lines.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/Database.h"
#include "platform/Event.h"
#include "util/DateTime.h"

namespace consolidation {

class TConsolidadorTemplate;

// One tag of a period: its tag row and the value rows under it.
struct TFigura {
  struct Valor {
    std::string valor;
    db::Value tempo;
  };
  std::string tag;    // tag name
  std::string tagId;  // tag identifier (column tagmtconnectid)
  std::vector<Valor> valores;
};

struct Level {
  using TRelogio = std::function<util::DateTime()>;
  using TTexto = std::string (*)(const std::string& serial, util::DateTime inicioPeriodo);

  char code;              // 'H', 'D', 'S', 'M'
  std::string_view name;  // "horas", "dias", ...: the scheduler's lines

  // --- tables ---
  // The period table; its tag and value tables add "tag" and "valor".
  std::string_view table;
  // The period table's columns, in the order periodRow gives them.
  std::string_view columns;
  // The table the level is made from; the scheduler starts a machine at
  // its earliest row there.
  std::string_view source;
  // Only machines that still have summaries are consolidated.
  bool onlyWithSummaries;

  // --- period ---
  util::DateTime (*start)(util::DateTime moment);  // of the period holding moment
  util::DateTime (*next)(util::DateTime periodStart);

  // --- the writer ---
  // Builds the level's writer (TConsolidadorTemplate::Create).
  std::unique_ptr<TConsolidadorTemplate> (*createWriter)(db::Connection&, platform::Event& stop,
                                                         TRelogio relogio);
  // The figures of one period of one machine; a failure raises.
  std::vector<TFigura> (*read)(db::Connection&, const std::string& serial,
                               util::DateTime inicioPeriodo);
  // The date_trunc unit of the period ("day", "week", "month"): rangeSql
  // reads the figures of a run of periods by it. Empty for hours, whose
  // writer reads them itself.
  std::string_view truncUnit;
  // The period table's row: the new row's id, the serial, the period.
  std::vector<db::Value> (*periodRow)(const std::string& id, const std::string& serial,
                                      util::DateTime inicioPeriodo);
  TTexto consolidatingText;    // notice before a period
  TTexto readErrorText;        // error line when reading fails, before ": " and the message
  std::string_view emptyText;  // notice for a period without figures
  TTexto saveErrorText;        // error line when storing fails, before the message

  // --- the per-machine thread's lines ---
  std::string_view threadErrorPrefix;   // "[ThConsolidadorDia] Serial: "
  std::string_view threadTimingPrefix;  // "[ThConsolidadorDia] Fim da consolidação. Em: "
  bool timingNamesRange;                // the timing line names the range

  std::string tagTable() const { return std::string(table) + "tag"; }
  std::string valueTable() const { return std::string(table) + "valor"; }
  std::string tagColumns() const { return "id, " + std::string(table) + "id, tag, tagmtconnectid"; }
  std::string valueColumns() const { return std::string(table) + "tagid, valor, tempo"; }
  // Per active machine: tsensor_id, the earliest row of source (primeiro),
  // the latest stored period of this level (ultimo) and tzbias. The text is
  // made of the constant names above only.
  std::string selectionSql() const;
  // The start of the earliest row of source of machine :serial (primeiro;
  // null when it has none). The text is made of the constant names above
  // only.
  std::string firstRowSql() const;
  // How many rows of source machine :serial has from :desde to :ate (both
  // included), linhas, and the sum of a hash of their identifiers, soma,
  // with desde: what a run was made from, checked again before it is
  // stored. One text for both, so that the two always agree.
  std::string fingerprintSql() const;
  // The figures of the periods starting in [:inicio, :fim) of machine
  // :serial, as `read` gives them one period at a time: per period start
  // (column periodo), tag name, tag identifier and value, the summed
  // seconds. Days, weeks and months only.
  std::string rangeSql() const;
  // The rows stored for the periods :datas (a timestamp array) of machine
  // :serial: per period (periodo), each tag row (linha, tag,
  // tagmtconnectid) with each of its value rows (comvalor, valor, tempo);
  // a period row without tag rows, or a tag row without value rows, comes
  // once with nulls.
  std::string storedSql() const;
  // The earliest line of a flagged tag (column data, its summary's time) of
  // machine :serial after the end of its latest row of source, the part
  // the level below has yet to make: a line of a flagged tag always gives
  // its hour figures, and hours without summaries take theirs from the lines
  // before. Days, weeks and months only.
  std::string uncoveredSql() const;

 private:
  // The start of the earliest row of source of the machine named by the
  // SQL expression sensor.
  std::string firstRowOf(std::string_view sensor) const;
};

extern const Level nivelHora;
extern const Level nivelDia;
extern const Level nivelSemana;
extern const Level nivelMes;

// The levels in the order a cycle consolidates them.
inline constexpr std::array<const Level*, 4> niveis{&nivelHora, &nivelDia, &nivelSemana, &nivelMes};

}  // namespace consolidation
