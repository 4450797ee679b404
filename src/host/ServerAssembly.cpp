#include "host/ServerAssembly.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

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
  auto core = std::make_unique<TSrvDataModule>(loop, options);
  // The worker threads are registered here, one factory per key:
  //   core->registerWorker("persisResumo", <factory of the persistence thread>);
  //   core->registerWorker("consoRes", <factory of the consolidation scheduler>);
  return core;
}

}  // namespace host
