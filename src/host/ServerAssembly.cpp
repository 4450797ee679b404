/*
 * Puts the server core together for its callers and takes it apart again. Waits read from the
 * environment go into the options, the options and a hand-over callback go into the ingesting
 * core, and a factory for the scheduler worker is registered before the core is returned. Callback
 * and factory meet in the scheduler: the factory makes the thread that the callback later receives
 * by its base type.
 */
#include "host/ServerAssembly.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "consolidation/ThConsolidador.h"
#include "ingest/uIngestSrvDataModule.h"
#include "ingest/uResumoList.h"

namespace host {
namespace {

// A positive number of milliseconds from the environment, if set.
bool millisecondsFromEnvironment(const char* name, std::chrono::milliseconds& out) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  const std::string_view value(text);
  long long ms = 0;
  // from_chars takes no leading space or plus sign, and the end check refuses trailing text: "250"
  // gives 250 ms, while "250ms", "0", an empty text and a number too big for long long return
  // false and leave out as it was, so the default stays.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc{} || end != value.data() + value.size() || ms <= 0) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

core::TSrvDataModule::Options serverOptionsFromEnvironment() {
  core::TSrvDataModule::Options options;
  millisecondsFromEnvironment("KOVA_TEST_RECONNECT_MS", options.mqttReconnectInterval);
  millisecondsFromEnvironment("KOVA_TEST_DB_PROBE_MS", options.dbReconnectInterval);
  return options;
}

std::unique_ptr<core::TSrvDataModule> createSrvDataModule(
    platform::EventLoop& loop, const core::TSrvDataModule::Options& options) {
  // The ingesting core registers the persistence thread ("persisResumo")
  // itself; the consolidation scheduler ("consoRes") is added here, and
  // reconsolidation commands are handed to it.
  ingest::TIngestSrvDataModule::TIngestOptions ingest;
  ingest.handToScheduler = [](core::TTornixBaseThread& scheduler, const std::string& serial,
                              const mqtt::ReconsolidationInstruction& instruction) {
    // The cast gives null for a scheduler of another type, and the instruction is then dropped
    // without a message.
    if (auto* consolidador = dynamic_cast<consolidation::TThConsolidador*>(&scheduler))
      consolidador->reconsolidar(
          serial, consolidation::RReconsolidacao{instruction.nivel, instruction.dtInicial,
                                                 instruction.dtFinal});
  };
  auto core = std::make_unique<ingest::TIngestSrvDataModule>(loop, options, std::move(ingest));
  core->registerWorker(ingest::TIngestSrvDataModule::kSchedulerKey,
                       [](const core::TSrvDataModule::TWorkerContext& context) {
                         return core::TTornixBaseThread::create<consolidation::TThConsolidador>(
                             context.loop, context.onDBError, context.database, &context.mqttCli,
                             context.qtdeThreads);
                       });
  return core;
}

void shutdownServer(std::unique_ptr<core::TSrvDataModule>& core) {
  core.reset();
  ingest::TResumoList::releaseInstance();  // no worker holds it any more
}

}  // namespace host
