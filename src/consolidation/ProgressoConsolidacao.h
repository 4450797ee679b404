#pragma once
// TProgressoConsolidacao: how far a consolidation cycle has gone. The
// scheduler tells it when the cycle and each level's pass start and how many
// machines of the pass are done; it says when a progress line is due (a
// cycle that has run for intervalo, then at most once per intervalo) and
// keeps the figures for whoever asks: the metrics' gauges and the console.
//
// The clock and the interval come from the caller, so the logic runs without
// threads or waits. The figures (TFigurasProgresso) are read under a lock
// from any thread; the rest is used by the scheduler's thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace consolidation {

// A snapshot of the cycle's progress.
struct TFigurasProgresso {
  bool emCurso = false;        // a cycle is running
  char nivel = '\0';           // the level of the pass being run ('H', 'D', 'S', 'M')
  std::size_t feitas = 0;      // machines of the pass done
  std::size_t total = 0;       // machines of the pass
  double horasPorSegundo = 0;  // hour rows written per second since the cycle began
  // Seconds the pass still needs, from its pace so far; none before the
  // first machine is done.
  std::optional<double> restamSegundos;
};

class TProgressoConsolidacao {
 public:
  using Clock = std::chrono::steady_clock;
  using TCronometro = std::function<Clock::time_point()>;
  // The hour rows written by the process so far.
  using THorasGravadas = std::function<double()>;

  static constexpr std::chrono::seconds intervaloPadrao{10};

  // Empty cronometro: the steady clock. Empty horasGravadas: the metrics'
  // count of hour rows.
  TProgressoConsolidacao(TCronometro cronometro, std::chrono::milliseconds intervalo,
                         THorasGravadas horasGravadas = {});

  void iniciarCiclo();
  void iniciarNivel(char nivel, std::string_view nomeNivel, std::size_t total);
  void maquinasConcluidas(std::size_t quantas);
  // Brings the figures up to date one last time (without a line).
  void encerrarCiclo();

  // Brings the figures (and the gauges) up to date; returns the progress
  // line when one is due.
  std::optional<std::string> atualizar();

  TFigurasProgresso figuras() const;

  // "[ThConsolidador] Progresso: horas 2/6 máquinas, 0.6 máquina-horas/s, restam ~ 24 s"
  static std::string texto(std::string_view nomeNivel, const TFigurasProgresso& f);

 private:
  Clock::time_point agora() const;
  double horasGravadas() const;
  void publicar(const TFigurasProgresso& f);

  const TCronometro fCronometro;
  const std::chrono::milliseconds fIntervalo;
  const THorasGravadas fHorasGravadas;

  // The scheduler's thread only.
  std::string fNomeNivel;
  Clock::time_point inicioCiclo{};
  Clock::time_point inicioNivel{};
  Clock::time_point ultimaLinha{};
  double horasNoInicio = 0;

  mutable std::mutex lock;
  TFigurasProgresso fFiguras;  // guarded by lock
};

}  // namespace consolidation
