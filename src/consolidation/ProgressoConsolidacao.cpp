/*
 * Turns counts of finished machines into a rate, a remaining-time estimate and an occasional log
 * line. A cycle starts first, then each level; finished machines are added as they are collected,
 * and atualizar derives the rest from the time elapsed. Changes are made on a copy of the figures
 * and stored back whole, which relies on a single writing thread.
 */
#include "consolidation/ProgressoConsolidacao.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "metrics/Metrics.h"

namespace consolidation {

namespace {

double segundos(TProgressoConsolidacao::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

TProgressoConsolidacao::TProgressoConsolidacao(TCronometro cronometro,
                                               std::chrono::milliseconds intervalo,
                                               THorasGravadas horasGravadasFunc)
    : fCronometro(std::move(cronometro)),
      fIntervalo(intervalo),
      fHorasGravadas(std::move(horasGravadasFunc)) {}

TProgressoConsolidacao::Clock::time_point TProgressoConsolidacao::agora() const {
  return fCronometro ? fCronometro() : Clock::now();
}

double TProgressoConsolidacao::horasGravadas() const {
  return fHorasGravadas ? fHorasGravadas() : metrics::get().machineHoursConsolidated.Value();
}

// The hour-row count covers the whole process, so its value here is the baseline for this cycle's
// rate. Setting ultimaLinha to the start holds back the first line for a full interval.
void TProgressoConsolidacao::iniciarCiclo() {
  inicioCiclo = agora();
  inicioNivel = inicioCiclo;
  ultimaLinha = inicioCiclo;
  horasNoInicio = horasGravadas();
  fNomeNivel.clear();
  TFigurasProgresso f;
  f.emCurso = true;
  publicar(f);
}

void TProgressoConsolidacao::iniciarNivel(char nivel, std::string_view nomeNivel,
                                          std::size_t total) {
  inicioNivel = agora();
  fNomeNivel = nomeNivel;
  // Starting from the current figures keeps emCurso and the cycle-wide rate across levels; only
  // the per-level fields restart.
  TFigurasProgresso f = figuras();
  f.nivel = nivel;
  f.feitas = 0;
  f.total = total;
  f.restamSegundos.reset();
  publicar(f);
}

void TProgressoConsolidacao::maquinasConcluidas(std::size_t quantas) {
  if (quantas == 0) return;
  std::lock_guard guard(lock);
  fFiguras.feitas += quantas;
}

void TProgressoConsolidacao::encerrarCiclo() {
  // Must run before emCurso is cleared, since atualizar returns early without a running cycle. A
  // line that falls due here is discarded.
  atualizar();
  TFigurasProgresso f = figuras();
  f.emCurso = false;
  publicar(f);
}

// The estimate scales the level's elapsed time by machines left over machines done: 2 of 6 after
// 12 s gives 12 * 4 / 2 = 24 s. A level with no machines gives 0, not unknown.
std::optional<std::string> TProgressoConsolidacao::atualizar() {
  const Clock::time_point t = agora();
  TFigurasProgresso f = figuras();
  if (!f.emCurso) return std::nullopt;

  const double noCiclo = segundos(t - inicioCiclo);
  f.horasPorSegundo = noCiclo > 0 ? (horasGravadas() - horasNoInicio) / noCiclo : 0;
  // The machines left at the pace of those done so far in this pass.
  if (f.feitas >= f.total)
    f.restamSegundos = 0;
  else if (f.feitas > 0)
    f.restamSegundos = segundos(t - inicioNivel) * static_cast<double>(f.total - f.feitas) /
                       static_cast<double>(f.feitas);
  else
    f.restamSegundos.reset();
  publicar(f);

  // The gauges are already refreshed by now; only the line is held back. The name is empty until
  // the cycle's first level starts.
  if (t - ultimaLinha < fIntervalo || fNomeNivel.empty()) return std::nullopt;
  ultimaLinha = t;
  return texto(fNomeNivel, f);
}

TFigurasProgresso TProgressoConsolidacao::figuras() const {
  std::lock_guard guard(lock);
  return fFiguras;
}

// Takes the non-recursive lock itself, so callers must not hold it. The gauges are set after its
// release, with -1 standing for an unknown remaining time.
void TProgressoConsolidacao::publicar(const TFigurasProgresso& f) {
  {
    std::lock_guard guard(lock);
    fFiguras = f;
  }
  metrics::Metrics& m = metrics::get();
  m.consolidationProgressMachinesDone.Set(static_cast<double>(f.feitas));
  m.consolidationProgressMachinesTotal.Set(static_cast<double>(f.total));
  m.consolidationProgressMachineHoursPerSecond.Set(f.horasPorSegundo);
  m.consolidationProgressRemainingSeconds.Set(f.restamSegundos.value_or(-1));
}

std::string TProgressoConsolidacao::texto(std::string_view nomeNivel, const TFigurasProgresso& f) {
  char taxa[32];
  std::snprintf(taxa, sizeof taxa, "%.1f", f.horasPorSegundo);
  std::string linha = "[ThConsolidador] Progresso: " + std::string(nomeNivel) + " " +
                      std::to_string(f.feitas) + "/" + std::to_string(f.total) + " máquinas, " +
                      taxa + " máquina-horas/s, ";
  if (f.restamSegundos)
    linha += "restam ~ " + std::to_string(std::llround(*f.restamSegundos)) + " s";
  else
    linha += "tempo restante ainda desconhecido";
  return linha;
}

}  // namespace consolidation
