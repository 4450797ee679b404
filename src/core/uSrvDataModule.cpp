/*
 * Runs the server as one start and stop cycle around an MQTT client, a set of worker threads and a
 * database probe. start() only connects to the broker; the connected event then builds the workers
 * from their registered factories, while a disconnect or a database error takes them down. After a
 * database error a timer thread probes the database and, once it answers, posts a new start() to
 * the event loop. The probe also rereads conf.json from its own thread, which is why the settings
 * sections are read and loaded under configLock_.
 */
#include "core/uSrvDataModule.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "config/ConfigText.h"
#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "platform/Paths.h"

namespace core {

namespace {

std::string sslFlagText(bool useSSL) { return useSSL ? "-1" : "0"; }

// False for a file that is empty, cut short or otherwise not a JSON object.
bool holdsJsonObject(const std::filesystem::path& file) {
  try {
    // With its third argument false, parse reports bad JSON as a discarded value instead of
    // throwing; the catch turns other exceptions, such as one from reading the text, into the same
    // answer. A valid document of another kind, such as [1, 2], is refused by is_object().
    const auto top = nlohmann::json::parse(config::configtext::readText(file), nullptr, false);
    return !top.is_discarded() && top.is_object();
  } catch (const std::exception&) {
    return false;
  }
}

// Whole seconds are shown as seconds, anything else in milliseconds: 10000 ms gives "10 s", 1500
// ms gives "1500 ms".
std::string intervalText(std::chrono::milliseconds interval) {
  if (interval.count() % 1000 == 0) return std::to_string(interval.count() / 1000) + " s";
  return std::to_string(interval.count()) + " ms";
}

std::string whereText(const std::string& host, int port) {
  return (host.empty() ? std::string("the local socket") : host) + ":" + std::to_string(port);
}

}  // namespace

TSrvDataModule::TSrvDataModule(platform::EventLoop& loop) : TSrvDataModule(loop, Options{}) {}

TSrvDataModule::TSrvDataModule(platform::EventLoop& loop, Options options)
    : mqttCli(loop), loop_(loop), options_(options) {
  // Ties each section name to the member that holds it. This has to come before loadConfig(),
  // which loads through cfg.
  cfg.collection = {{"database", &dbCfg}, {"mqtt", &mqttCfg}, {"consolidacao", &consolidacaoCfg}};
  setUpMqttClient();
  loadConfig();
}

TSrvDataModule::~TSrvDataModule() {
  // Set before anything is stopped: from here on a disconnect event and a probe that is just
  // starting return at once, so neither changes the status nor calls notificationProc on an object
  // being destroyed.
  fDestroying = true;
  try {
    const TCmsStatus s = status();
    if (s != TCmsStatus::ssNaoConectado && s != TCmsStatus::ssParado) stop(true);
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  // Workers and probes use this object: none may outlive it.
  ThreadMap registry;
  // Takes the workers still registered when the status test above skipped stop().
  registry.swap(threads);
  stopThreads(registry);
  stopReconnectThread();
  // Comes after stopReconnectThread(), which puts the current timer on the list waited for here.
  // The probe's procedure captures this, so the members must stay until it has returned.
  waitForEndedTimers();
}

void TSrvDataModule::setUpMqttClient() {
  mqttCli.setAutoReconnect(true);
  mqttCli.setReconnectInterval(options_.mqttReconnectInterval);
  mqttCli.setCleanSessionOnReconnect(false);
  mqttCli.setAutoHandlePublishs(true);
  mqttCli.OnConnected = [this](mqtt::TKovaMQTTClient& sender, const std::string& msg) {
    mqttCliConnected(sender, msg);
  };
  mqttCli.OnDisconnected = [this](mqtt::TKovaMQTTClient& sender, const std::string& msg) {
    mqttCliDisconnected(sender, msg);
  };
  auto& subs = mqttCli.subscribers();
  subs.Add(std::string(mqtt::kTopicIsAlive),
           [this](mqtt::TKovaSubscriber& s, const std::string& t, const mqtt::Bytes& p, bool& c) {
             mqttIsAliveHandler(s, t, p, c);
           });
  subs.Add(
      std::string(mqtt::kTopicResumo),
      [this](mqtt::TKovaSubscriber& s, const std::string& t, const mqtt::Bytes& p, bool& c) {
        onResumoReceived(s, t, p, c);
      },
      std::string(mqtt::kPatternResumo));
  subs.Add(std::string(mqtt::kTopicReconsolidar),
           [this](mqtt::TKovaSubscriber& s, const std::string& t, const mqtt::Bytes& p, bool& c) {
             onCmdReconsolidar(s, t, p, c);
           });
}

// --- configuration ----------------------------------------------------------

void TSrvDataModule::loadConfig() {
  const std::filesystem::path file = platform::dataFolder(false) / "conf.json";
  {
    std::lock_guard lock(configLock_);
    cfg.filename = file;
    std::error_code ec;
    // With ec given, exists() does not throw: a path that cannot be examined counts as not
    // configured.
    fconfExists = std::filesystem::exists(file, ec);
    fconfDamaged = fconfExists && !holdsJsonObject(file);
    if (fconfExists) {
      cfg.loadFromFile();
      cfg.protectSecrets();
    }
    // After the protection's own rewrite, which is no change of the settings.
    fconfWriteTime = std::filesystem::last_write_time(file, ec);
  }
  if (!fconfExists) {
    LogInfo("You have to configure this server.");
    return;
  }
  activeLogLevels = logLevelInfo | logLevelError;
  // The text depends on the status because settings are taken over only at certain moments: the
  // MQTT client gets them in setMqttConfig() and the workers in startThreads(). A load while the
  // server runs therefore changes neither until the next start.
  const TCmsStatus s = status();
  if (s == TCmsStatus::ssNaoConectado || s == TCmsStatus::ssParado)
    LogInfo("Ready to start ;)");
  else
    LogInfo(
        "Done. Reestart the server to make use of new configuration (There's no need to reestart "
        "server to apply log configs)");
}

namespace {

db::ConnectionParams connectionParamsOf(const config::TDBCfgFormData& section) {
  return db::ConnectionParams{section.server, db::ConnectionParams::portOrDefault(section.port),
                              section.database, section.username, section.password};
}

}  // namespace

// Returns a copy made under the lock, so the caller can open a connection with it while the
// settings are being reloaded.
db::ConnectionParams TSrvDataModule::dbConnectionParams() {
  std::lock_guard lock(configLock_);
  return connectionParamsOf(dbCfg);
}

void TSrvDataModule::reloadChangedConfig() {
  const std::filesystem::path file = platform::dataFolder(false) / "conf.json";
  std::lock_guard lock(configLock_);
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(file, ec);
  // Any difference in the write time counts, so an older file put back in place is loaded too. A
  // file that is missing or only half written leaves the settings and the remembered time as they
  // were, and the next probe looks at it again.
  if (ec || written == fconfWriteTime || !holdsJsonObject(file)) return;
  fconfWriteTime = written;
  cfg.loadFromFile(file);
  LogInfo("The configuration file changed: its settings are used from now on.");
}

void TSrvDataModule::setMqttConfig() {
  std::lock_guard lock(configLock_);
  mqttCli.setBrokerHostName(mqttCfg.brokerHostname);
  mqttCli.setBrokerPort(mqttCfg.port);
  mqttCli.setUseSSL(mqttCfg.useSSL);
  mqttCli.setCAFile(mqttCfg.caFile);
  mqttCli.Credentials().Username = mqttCfg.username;
  mqttCli.Credentials().Password = mqttCfg.password;
}

// --- start and stop ---------------------------------------------------------

void TSrvDataModule::start(const TNotification& notification) {
  // An empty notification keeps the one given earlier and also skips the test for a configuration
  // file. The restart after a database failure passes notificationProc itself.
  if (notification) {
    notificationProc = notification;
    if (!fconfExists) {
      LogInfo("You have to configure this server before starting it.");
      return;
    }
  }
  setMqttConfig();
  // Lets handleDbError() act on the next failure; until this point it ignores further reports of
  // the same outage.
  fDbErrorAlreadyNoticed = false;
  // A start made while the probe is waiting replaces it, so the probe cannot start the server a
  // second time later.
  stopReconnectThread();
  reportStatusText("Connecting to the MQTT broker at " +
                   whereText(mqttCli.BrokerHostName(), mqttCli.BrokerPort()));
  mqttCli.Connect(true);
}

void TSrvDataModule::stop(bool forceMqttDisconnection) {
  ThreadMap registry;
  // Emptied before the wait, so thread() and workersNotRunning() already see no worker while the
  // old ones wind down.
  registry.swap(threads);
  stopThreads(registry);
  if (mqttCli.IsConnected()) {
    mqttCli.Disconnect();  // the disconnect event sets the status
    return;
  }
  stopReconnectThread();
  setStatus(TCmsStatus::ssParado);
  notifyStatusChange();
  // mqttCliDisconnected() passes false when the client is about to reconnect by itself, so that
  // Disconnect() is not called on it. Other callers pass true to reach the client even while it
  // has no connection.
  if (forceMqttDisconnection) {
    mqttCli.Disconnect();
    LogInfo("Stopped.");
  }
}

// A key already known gets the new factory in its old place, so the start order stays the same. A
// worker already running under that key is not touched; the new factory is used at the next
// startThreads().
void TSrvDataModule::registerWorker(const std::string& key, TWorkerFactory factory) {
  for (auto& w : workerFactories_) {
    if (w.key == key) {
      w.factory = std::move(factory);
      return;
    }
  }
  workerFactories_.push_back({key, std::move(factory)});
}

// The registry keeps ownership: the pointer is good only until stop() or until startThreads()
// replaces that worker. Null when the key has no worker.
TTornixBaseThread* TSrvDataModule::thread(const std::string& key) const {
  const auto it = threads.find(key);
  return it == threads.end() ? nullptr : it->second.get();
}

// Goes by the registered factories, not by the running threads, so a worker whose factory returned
// null is listed as well as one that has ended.
std::vector<std::string> TSrvDataModule::workersNotRunning() const {
  std::vector<std::string> keys;
  for (const auto& worker : workerFactories_) {
    const TTornixBaseThread* t = thread(worker.key);
    if (t == nullptr || t->finished()) keys.push_back(worker.key);
  }
  return keys;
}

void TSrvDataModule::startThreads() {
  int qtdeThreads = 0;
  {
    // The lock is held only for this copy, because dbConnectionParams() below takes the same one.
    std::lock_guard lock(configLock_);
    qtdeThreads = consolidacaoCfg.qtdeThreads;
  }
  const TWorkerContext context{loop_, [this](bool critical) { handleDbError(critical); },
                               dbConnectionParams(), mqttCli, qtdeThreads};
  for (const auto& worker : workerFactories_) {
    // A worker left under this key is ended before the factory makes its successor, so two of them
    // never run side by side. If the factory then returns null, the key stays out of the registry.
    if (const auto old = threads.find(worker.key); old != threads.end()) {
      ThreadMap previous;
      previous.insert(threads.extract(old));
      stopThreads(previous);
    }
    if (auto t = worker.factory(context)) threads[worker.key] = std::move(t);
  }
  setStatus(TCmsStatus::ssIniciado);
  reportStatusText("Running");
  notifyStatusChange();
}

void TSrvDataModule::stopThreads(ThreadMap& registry) {
  // Ask them all first, so they wind down together; destroying each one
  // then waits for its end. Nothing they do waits for the loop.
  for (auto& [key, t] : registry) t->terminate();
  registry.clear();
}

// --- MQTT connection --------------------------------------------------------

void TSrvDataModule::mqttCliConnected(mqtt::TKovaMQTTClient& sender, const std::string& /*msg*/) {
  sender.Subscribe(std::string(mqtt::kTopicIsAlive), mqtt::QoS::AtMostOnce);
  metrics::get().mqttConnected.Set(1);
  // The first connection is not counted, so three connections add 2. A connection made after
  // stop() and start() counts as a reconnection too.
  if (fmqttConnectedBefore) metrics::get().mqttReconnections.Increment();
  fmqttConnectedBefore = true;
  LogInfo("MQTT connected at " + sender.BrokerHostName() + ":" +
          std::to_string(sender.BrokerPort()) + " (SSL " + sslFlagText(sender.UseSSL()) + "), id " +
          sender.ClientID());
  // The server then stays connected without workers, and the status is not moved to ssIniciado.
  if (doNotStartThreads) return;
  try {
    // A factory that throws ends the round: workers made before it stay registered, the later ones
    // are not made, and the status does not become ssIniciado. Only the log tells of it.
    startThreads();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

void TSrvDataModule::mqttCliDisconnected(mqtt::TKovaMQTTClient& sender, const std::string& msg) {
  if (fDestroying) return;
  metrics::get().mqttConnected.Set(0);
  if (sender.willReconnect()) {
    stop(false);
    // Has to follow stop(false), which may itself set ssParado.
    setStatus(TCmsStatus::ssErroMQTT);
    LogError("MQTT disconnected: " + msg + ". Trying to reconnect in " +
             std::to_string(sender.AutoReconnectInterval()) + " seconds");
    reportStatusText("Waiting for the MQTT broker at " +
                     whereText(sender.BrokerHostName(), sender.BrokerPort()));
  } else {
    setStatus(TCmsStatus::ssNaoConectado);
    LogInfo("MQTT Stopped");
  }
  notifyStatusChange();
}

// --- database failures -----------------------------------------------------

void TSrvDataModule::handleDbError(bool /*critical*/) {
  // A connection that could not be opened (critical) and one lost during
  // work are waited out alike: the server stops, probes the database at its
  // interval and starts again when it answers. Stopping for good would
  // leave a process that looks alive and does nothing.
  if (fDbErrorAlreadyNoticed) return;
  // Several workers can report the same outage; only the first report stops the server and starts
  // a probe.
  fDbErrorAlreadyNoticed = true;
  LogError("Thread raise db error!");
  // Waits for the end of every worker, so this method must not run on a worker's own thread: that
  // worker would wait for itself.
  stop(true);

  setStatus(TCmsStatus::ssErroDB);
  {
    const db::ConnectionParams params = dbConnectionParams();
    reportStatusText("Waiting for the database at " + whereText(params.host, params.port) +
                     " (retrying every " + intervalText(options_.dbReconnectInterval) + ")");
  }
  // The line keeps its wording whatever options_.dbReconnectInterval is.
  LogInfo("Trying to reconnect to database in 10 seconds.");
  // Held by both the module and the timer's procedure, because stopReconnectThread() drops the
  // module's reference while a probe may still be using the sender.
  auto restartNotices = std::make_shared<platform::NoticeSender>();
  fthreadDBReconnectNotices_ = restartNotices;
  fthreadDBReconnect = TTimerThreadEx::create(
      static_cast<int>(options_.dbReconnectInterval.count()),
      [this, restartNotices](TTimerThreadEx& sender) { reconnectDB(sender, *restartNotices); },
      nullptr, false, false);
  if (auto timer = fthreadDBReconnect.lock()) timer->restart();
  notifyStatusChange();
}

void TSrvDataModule::reconnectDB(TTimerThreadEx& sender, platform::NoticeSender& restartNotices) {
  if (fDestroying) return;
  try {
    // Runs on the timer thread. Paused first, so that after a success no further probe follows
    // while the posted start is pending; a failure calls restart() below, which begins a new full
    // interval.
    sender.pause();
    LogInfo("Reconnecting to database...");
    // Read now: picks up configuration changes made meanwhile, in conf.json
    // too (a corrected password, say).
    reloadChangedConfig();
    db::Connection probe(dbConnectionParams());
    // A stop of the server ends the ping on a link that carries nothing (the
    // connect itself ends at its timeout).
    probe.watch(sender.stopToken());
    probe.open();
    if (!probe.ping()) throw std::runtime_error("Cannot connect to database.");
    LogInfo("Database alive. Restarting service.");
    metrics::get().databaseReconnections.Increment();
    // Posted rather than called, because start() works on the MQTT client, the timer and the
    // status without a lock and so belongs on the loop's thread. Until it runs,
    // stopReconnectThread() can still withdraw it.
    restartNotices.post(loop_, [this] {
      try {
        start(notificationProc);
      } catch (const std::exception& e) {
        LogError(e.what());
      }
    });
  } catch (const db::Interrupted&) {
    // The server is stopping: no further try.
  } catch (const std::exception&) {
    LogError("Cannot reconnect to database. Tyring again in 10 seconds...");
    sender.restart();
  }
}

void TSrvDataModule::stopReconnectThread() {
  // A restart the probe has queued but that has not run yet is void too.
  if (fthreadDBReconnectNotices_) {
    fthreadDBReconnectNotices_->withdraw();
    fthreadDBReconnectNotices_.reset();
  }
  if (auto timer = fthreadDBReconnect.lock()) {
    // Only asks the timer to end and does not wait, since a probe may be in the middle of a
    // connect and would hold up the caller. The reference moves to endingTimers_ so that the
    // destructor can wait for it.
    timer->terminate();
    endingTimers_.push_back(fthreadDBReconnect);
  }
  fthreadDBReconnect.reset();
  // Drops timers that have meanwhile ended, so the list does not grow with each outage.
  std::erase_if(endingTimers_, [](const auto& weak) { return weak.expired(); });
}

// Stays true after stopReconnectThread() for as long as a terminated timer is still finishing its
// last probe.
bool TSrvDataModule::probing() const {
  return !fthreadDBReconnect.expired() ||
         std::any_of(endingTimers_.begin(), endingTimers_.end(),
                     [](const auto& weak) { return !weak.expired(); });
}

void TSrvDataModule::waitForEndedTimers() {
  for (auto& weak : endingTimers_) {
    // The locked reference keeps the timer object alive during the wait; one that can no longer be
    // locked has already been freed.
    if (auto timer = weak.lock()) timer->waitFor();
  }
  endingTimers_.clear();
}

// --- status -----------------------------------------------------------------

void TSrvDataModule::setStatus(TCmsStatus status) { fstatus = status; }

void TSrvDataModule::reportStatusText(const std::string& text) {
  if (statusReporter) statusReporter(text);
}

// Carries no status, so callers set the new one with setStatus() first and the receiver reads it
// from the module.
void TSrvDataModule::notifyStatusChange() {
  if (notificationProc) notificationProc();
}

// --- message handlers -------------------------------------------------------

void TSrvDataModule::mqttIsAliveHandler(mqtt::TKovaSubscriber&, const std::string&,
                                        const mqtt::Bytes&, bool&) {
  LogNotice("Keep alive request received");
  mqttCli.Publish(std::string(mqtt::kTopicIsAliveReply), mqtt::keepAliveReply(mqttCli.ClientID()),
                  mqtt::QoS::AtMostOnce, false);
}

void TSrvDataModule::onResumoReceived(mqtt::TKovaSubscriber&, const std::string&,
                                      const mqtt::Bytes&, bool&) {}

void TSrvDataModule::onCmdReconsolidar(mqtt::TKovaSubscriber&, const std::string&,
                                       const mqtt::Bytes&, bool&) {}

}  // namespace core
