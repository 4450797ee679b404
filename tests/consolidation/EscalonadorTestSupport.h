#pragma once
// A consolidation scheduler under test: its clock set by the test, its hh:05
// wait ended by the test, the per-machine threads it starts and the messages
// it publishes recorded.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "consolidation/ConsolidacaoTestSupport.h"
#include "consolidation/ThConsolidador.h"
#include "platform/EventLoop.h"

namespace consolidacao {

// The wait between cycles, ended by the test (disparar) or by the scheduler's
// event. While held, a set event does not end it: requests pile up as they
// would while the scheduler is busy.
class EsperaManual {
 public:
  TThConsolidador::TEspera funcao() {
    return [this](platform::Event& e, std::chrono::milliseconds timeout) {
      return esperar(e, timeout);
    };
  }

  // The next cycle is due.
  void disparar() {
    std::lock_guard lock(m_);
    ++disparos_;
  }
  void segurar(bool segurar) {
    std::lock_guard lock(m_);
    segurar_ = segurar;
  }
  // Runs on the scheduler's thread right after a wait ended by disparar().
  void aoDisparar(std::function<void()> acao) {
    std::lock_guard lock(m_);
    aoDisparar_ = std::move(acao);
  }

  int esperas() const {
    std::lock_guard lock(m_);
    return esperas_;
  }
  // The scheduler sits in its n-th wait (counting from 1).
  bool naEspera(int n) const {
    std::lock_guard lock(m_);
    return esperas_ == n && aguardando_;
  }
  bool aguardarEspera(int n, std::chrono::milliseconds limite = std::chrono::seconds(240)) const {
    return testsupport::waitFor([&] { return naEspera(n); }, limite);
  }
  std::chrono::milliseconds ultimoTimeout() const {
    std::lock_guard lock(m_);
    return ultimoTimeout_;
  }
  // The event of the wait in progress is set.
  bool eventoSinalizado() const {
    std::lock_guard lock(m_);
    return evento_ != nullptr && evento_->isSet();
  }

 private:
  platform::WaitResult esperar(platform::Event& e, std::chrono::milliseconds timeout) {
    std::function<void()> acao;
    platform::WaitResult resultado;
    {
      std::unique_lock lock(m_);
      ++esperas_;
      ultimoTimeout_ = timeout;
      evento_ = &e;
      aguardando_ = true;
      for (;;) {
        if (disparos_ > 0) {
          --disparos_;
          resultado = platform::WaitResult::TimedOut;
          acao = aoDisparar_;
          break;
        }
        if (!segurar_ && e.isSet()) {
          resultado = platform::WaitResult::Signaled;
          break;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
      }
      aguardando_ = false;
      evento_ = nullptr;
    }
    if (acao) acao();
    return resultado;
  }

  mutable std::mutex m_;
  int esperas_ = 0;
  int disparos_ = 0;
  bool segurar_ = false;
  bool aguardando_ = false;
  platform::Event* evento_ = nullptr;
  std::chrono::milliseconds ultimoTimeout_{0};
  std::function<void()> aoDisparar_;
};

struct ThreadIniciada {
  char nivel;
  std::string serial;
  std::string inicio, fim;  // "yyyy-mm-dd hh:nn"
};

struct Mensagem {
  std::string topico, payload;
};

class Escalonador {
 public:
  explicit Escalonador(util::DateTime agora) : relogio(agora) {}
  ~Escalonador() {
    espera.segurar(false);
    th.reset();
  }

  void iniciar(const db::ConnectionParams& settings, int32_t qtdeThreads,
               bool esperaManual = true) {
    TThConsolidador::TOpcoes opcoes;
    opcoes.relogio = relogio.funcao();
    if (esperaManual) opcoes.esperar = espera.funcao();
    opcoes.cronometroProgresso = cronometroProgresso;
    opcoes.aoTomarReconsolidacoes = aoTomarReconsolidacoes;
    opcoes.publicar = [this](const std::string& topico, const std::string& payload, int, bool) {
      if (falharPublicacao) throw std::runtime_error("broker fora");
      std::lock_guard lock(m_);
      mensagens_.push_back({topico, payload});
    };
    opcoes.threadIniciada = [this](char nivel, const std::string& serial, util::DateTime inicio,
                                   util::DateTime fim, std::size_t threadsNoNivel) {
      {
        std::lock_guard lock(m_);
        iniciadas_.push_back({nivel, serial, util::formatDateTime("yyyy-mm-dd hh:nn", inicio),
                              util::formatDateTime("yyyy-mm-dd hh:nn", fim)});
        maximo_[nivel] = std::max(maximo_[nivel], threadsNoNivel);
      }
      if (aoIniciarThread) aoIniciarThread(nivel, serial);
    };
    th = core::TTornixBaseThread::create<TThConsolidador>(
        loop, [this](bool critical) { avisos.push_back(critical); }, settings, nullptr, qtdeThreads,
        std::move(opcoes));
  }

  std::vector<ThreadIniciada> iniciadas() const {
    std::lock_guard lock(m_);
    return iniciadas_;
  }
  std::vector<ThreadIniciada> iniciadas(char nivel) const {
    std::vector<ThreadIniciada> r;
    for (const auto& i : iniciadas())
      if (i.nivel == nivel) r.push_back(i);
    return r;
  }
  std::size_t maximo(char nivel) const {
    std::lock_guard lock(m_);
    auto it = maximo_.find(nivel);
    return it == maximo_.end() ? 0 : it->second;
  }
  std::vector<Mensagem> mensagens() const {
    std::lock_guard lock(m_);
    return mensagens_;
  }
  void limpar() {
    std::lock_guard lock(m_);
    iniciadas_.clear();
    maximo_.clear();
    mensagens_.clear();
  }

  platform::EventLoop loop;
  Relogio relogio;
  EsperaManual espera;
  std::atomic<bool> falharPublicacao{false};
  // Times the cycles' progress; set before iniciar. Empty: the steady clock.
  TProgressoConsolidacao::TCronometro cronometroProgresso;
  // Runs on the scheduler's thread after each per-machine thread started.
  std::function<void(char nivel, const std::string& serial)> aoIniciarThread;
  // Runs on the scheduler's thread as a batch takes its requests; set before iniciar.
  std::function<void()> aoTomarReconsolidacoes;
  std::vector<bool> avisos;  // database-error notices, on the loop
  std::unique_ptr<TThConsolidador> th;

 private:
  mutable std::mutex m_;
  std::vector<ThreadIniciada> iniciadas_;
  std::map<char, std::size_t> maximo_;
  std::vector<Mensagem> mensagens_;
};

}  // namespace consolidacao
