#include "host/ServerAssembly.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "consolidation/ThConsolidador.h"
#include "ingest/uIngestSrvDataModule.h"

namespace host {
namespace {

// A positive number of milliseconds from the environment, if set.
bool millisecondsFromEnvironment(const char* name, std::chrono::milliseconds& out) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  const std::string_view value(text);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc{} || end != value.data() + value.size() || ms <= 0) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

TSrvDataModule::Options serverOptionsFromEnvironment() {
  TSrvDataModule::Options options;
  millisecondsFromEnvironment("KOVA_TEST_RECONNECT_MS", options.mqttReconnectInterval);
  millisecondsFromEnvironment("KOVA_TEST_DB_PROBE_MS", options.dbReconnectInterval);
  return options;
}

std::unique_ptr<TSrvDataModule> createSrvDataModule(platform::EventLoop& loop,
                                                    const TSrvDataModule::Options& options) {
  // The ingesting core registers the persistence thread ("persisResumo")
  // itself; the consolidation scheduler ("consoRes") is added here, and
  // reconsolidation commands are handed to it.
  TIngestSrvDataModule::TIngestOptions ingest;
  ingest.handToScheduler = [](TTornixBaseThread& scheduler, const std::string& serial,
                              const RReconsolidacao& instruction) {
    if (auto* consolidador = dynamic_cast<TThConsolidador*>(&scheduler))
      consolidador->reconsolidar(serial, instruction);
  };
  auto core = std::make_unique<TIngestSrvDataModule>(loop, options, std::move(ingest));
  core->registerWorker(
      TIngestSrvDataModule::kSchedulerKey, [](const TSrvDataModule::TWorkerContext& context) {
        return TTornixBaseThread::create<TThConsolidador>(context.loop, context.onDBError,
                                                          context.settings, &context.mqttCli,
                                                          context.qtdeThreads);
      });
  return core;
}

}  // namespace host
