#pragma once
// The server core: one object per process that owns the configuration, the
// MQTT client and the long-lived worker threads, and that starts, stops and
// recovers the server.
//
// Everything here runs on the main loop's thread (MQTT events, database-error
// notices, the reconnect probe's restart), except reconnectDB, which runs on
// the reconnect timer thread.
//
// Worker threads: the core knows them only as factories registered under a
// key (registerWorker). startThreads builds one of each, in registration
// order, with the handler of database-error notices, the database settings,
// the MQTT client and the consolidation thread count (TWorkerContext). The
// process host registers the persistence thread ("persisResumo") and the
// consolidation scheduler ("consoRes"); tests register their own.
//
// Message handlers: the three subscribers of the client call the virtual
// mqttIsAliveHandler, onResumoReceived and onCmdReconsolidar; a derived core
// supplies the intake.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/uCompoundFormData.h"
#include "config/uConsolidacaoCfgFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "core/TimerThreadEx.h"
#include "core/uTornixBaseThread.h"
#include "core/uTornixSrv.h"
#include "db/Database.h"
#include "mqtt/uKovaMQTTClient.h"
#include "platform/EventLoop.h"

namespace core {

class TSrvDataModule {
 public:
  using TNotification = std::function<void()>;

  // Waits the core uses; the defaults are the production values.
  struct Options {
    // Between two database probes after a database failure. The log lines
    // about the probe always say "10 seconds", whatever this is.
    std::chrono::milliseconds dbReconnectInterval{std::chrono::seconds(10)};
    // Between two MQTT connection attempts after a loss or refusal.
    std::chrono::milliseconds mqttReconnectInterval{std::chrono::seconds(10)};
  };

  // What a worker factory gets to build its thread with.
  struct TWorkerContext {
    platform::EventLoop& loop;      // where its database-error notices run
    TDbErrorEvent onDBError;        // handleDbError of this core
    db::ConnectionParams database;  // from the database section
    mqtt::TKovaMQTTClient& mqttCli;
    int qtdeThreads;  // consolidation section's thread count
  };
  using TWorkerFactory =
      std::function<std::unique_ptr<TTornixBaseThread>(const TWorkerContext& context)>;

  // Builds the components and loads conf.json; an error of the load
  // propagates. loop is the main loop, run by the calling thread.
  explicit TSrvDataModule(platform::EventLoop& loop);
  TSrvDataModule(platform::EventLoop& loop, Options options);
  virtual ~TSrvDataModule();
  TSrvDataModule(const TSrvDataModule&) = delete;
  TSrvDataModule& operator=(const TSrvDataModule&) = delete;

  // (Re)reads conf.json from the data folder; safe while running (the new
  // values apply at the next start). Passwords found in the clear in it are
  // protected in the file, and a conf.json or machine key open to other
  // users is logged.
  void loadConfig();
  // conf.json exists but is empty, unreadable as JSON or not an object: the
  // server would run on default settings. Set by loadConfig.
  bool confDamaged() const { return fconfDamaged; }
  // Where the workers' connections and the reconnection probe go: the
  // database section as typed connection parameters (the one place the
  // section is converted). Read afresh at every call.
  db::ConnectionParams dbConnectionParams();
  // Copies mqttCfg into the MQTT client.
  void setMqttConfig();
  // Connects MQTT; the workers start when the broker accepts. A notification
  // is kept and called after every status change; with one, a missing
  // conf.json refuses the start.
  void start(const TNotification& notification = {});
  // Ends every worker and disconnects MQTT (or, when not connected, ends the
  // database probe and, when forced, the pending MQTT reconnection). Waits
  // for the workers' threads to end; never runs the loop, and may be called
  // from one of its handlers.
  void stop(bool forceMqttDisconnection);
  TCmsStatus status() const { return fstatus.load(); }
  bool confExists() const { return fconfExists; }

  // Creates and registers the worker threads, then status ssIniciado.
  virtual void startThreads();
  // Handler of the workers' database-error notices (runs on the loop). Both
  // kinds stop the server and probe the database until it answers; the
  // first notice of an outage acts, later ones are ignored until the start.
  void handleDbError(bool critical);

  // Adds (or replaces) the factory of the worker registered under key.
  void registerWorker(const std::string& key, TWorkerFactory factory);
  // The running worker registered under key, or null.
  TTornixBaseThread* thread(const std::string& key) const;
  std::size_t threadCount() const { return threads.size(); }
  // The database probe's timer, started after a database failure, still
  // runs or has not ended yet. On the loop's thread.
  bool probing() const;
  // The keys of the registered workers that have no running thread (none
  // made yet, or its thread ended), in registration order.
  std::vector<std::string> workersNotRunning() const;

  // Message handlers of the three subscribers. The keep-alive probe is
  // answered here; the two others do nothing until a derived core
  // supplies the intake.
  virtual void mqttIsAliveHandler(mqtt::TKovaSubscriber& subscriber, const std::string& topic,
                                  const mqtt::Bytes& payload, bool& continue_);
  virtual void onResumoReceived(mqtt::TKovaSubscriber& subscriber, const std::string& topic,
                                const mqtt::Bytes& payload, bool& continue_);
  virtual void onCmdReconsolidar(mqtt::TKovaSubscriber& subscriber, const std::string& topic,
                                 const mqtt::Bytes& payload, bool& continue_);

  // Held while the sections are read or written; code that edits dbCfg
  // while the core runs takes it too.
  std::unique_lock<std::mutex> lockConfig() { return std::unique_lock(configLock_); }

  const Options& options() const { return options_; }
  platform::EventLoop& loop() { return loop_; }

  // Owned components, in creation order.
  config::TCompoundFormData cfg;
  config::TDBCfgFormData dbCfg;
  config::TMQTTCfgFormData mqttCfg;
  mqtt::TKovaMQTTClient mqttCli;
  config::TConsolidacaoCfgFormData consolidacaoCfg;

  // Told, in plain words, what the server waits for or that it runs, at
  // each change (on the loop's thread). The
  // service host hands it to systemd as its STATUS= line.
  std::function<void(const std::string& text)> statusReporter;

  // When true, an MQTT connection does not create the worker threads.
  bool doNotStartThreads = false;
  // Digest of the last summary batch per machine serial (intake only).
  std::map<std::string, std::string> resumosRecebidos;

 protected:
  void mqttCliConnected(mqtt::TKovaMQTTClient& sender, const std::string& msg);
  void mqttCliDisconnected(mqtt::TKovaMQTTClient& sender, const std::string& msg);
  // The database probe, run by the reconnect timer thread; a success queues
  // a start through restartNotices.
  void reconnectDB(TTimerThreadEx& sender, platform::NoticeSender& restartNotices);
  void stopReconnectThread();
  void notifyStatusChange();
  void setStatus(TCmsStatus status);
  void reportStatusText(const std::string& text);

 private:
  struct RegisteredWorker {
    std::string key;
    TWorkerFactory factory;
  };
  using ThreadMap = std::map<std::string, std::unique_ptr<TTornixBaseThread>>;

  void setUpMqttClient();
  void stopThreads(ThreadMap& registry);
  void waitForEndedTimers();
  // Reads conf.json again when it changed since it was last read, so that
  // a database probe tries the settings an operator has just corrected.
  void reloadChangedConfig();

  platform::EventLoop& loop_;
  const Options options_;
  std::mutex configLock_;

  bool fconfExists = false;
  std::atomic<bool> fconfDamaged{false};
  // conf.json's write time when it was last read (under configLock_).
  std::filesystem::file_time_type fconfWriteTime{};
  std::atomic<bool> fDestroying{false};
  TNotification notificationProc;
  std::atomic<TCmsStatus> fstatus{TCmsStatus::ssNaoConectado};
  ThreadMap threads;
  std::vector<RegisteredWorker> workerFactories_;
  bool fDbErrorAlreadyNoticed = false;
  // A connection to the broker after this one counts as a reconnection.
  bool fmqttConnectedBefore = false;
  std::weak_ptr<TTimerThreadEx> fthreadDBReconnect;
  std::shared_ptr<platform::NoticeSender> fthreadDBReconnectNotices_;
  // Timer threads asked to end; the destructor waits for them, since their
  // probe uses this object.
  std::vector<std::weak_ptr<TTimerThreadEx>> endingTimers_;
};

}  // namespace core
