#pragma once
// The server core with summary ingestion plugged in: the batch and command
// subscribers go to a TResumoIntake, and startThreads also builds the
// summary persistence thread under "persisResumo". The process host adds
// the consolidation scheduler ("consoRes") with registerWorker and says, in
// TIngestOptions::handToScheduler, how a reconsolidation command reaches it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/uSrvDataModule.h"
#include "ingest/uResumoIntake.h"
#include "ingest/uResumoList.h"
#include "ingest/uThPersisteResumo.h"

namespace ingest {

class TIngestSrvDataModule : public core::TSrvDataModule {
 public:
  // Registry key of the persistence thread, and of the scheduler commands go to.
  static constexpr const char* kPersistenceKey = "persisResumo";
  static constexpr const char* kSchedulerKey = "consoRes";

  // Gives a command to the thread registered under kSchedulerKey.
  using THandToScheduler =
      std::function<void(core::TTornixBaseThread& scheduler, const std::string& serial,
                         const mqtt::ReconsolidationInstruction& instruction)>;

  struct TIngestOptions {
    // The pending summary queue; null: TResumoList::instance().
    std::shared_ptr<IResumoList> queue;
    // The persistence thread's waits (the queue is the one above).
    TThPersisteResumo::TOptions persistence;
    // Empty: reconsolidation commands are dropped.
    THandToScheduler handToScheduler;
    // Local clock for commands without an end date-time; empty: util::now.
    util::Clock clock;
    // Largest batch payload taken; 0: TResumoIntake::maxPayloadFromEnvironment().
    std::size_t maxPayloadBytes = 0;
  };

  explicit TIngestSrvDataModule(platform::EventLoop& loop);
  TIngestSrvDataModule(platform::EventLoop& loop, Options options, TIngestOptions ingest);
  ~TIngestSrvDataModule() override;

  void onResumoReceived(mqtt::TKovaSubscriber& subscriber, const std::string& topic,
                        const mqtt::Bytes& payload, bool& continue_) override;
  void onCmdReconsolidar(mqtt::TKovaSubscriber& subscriber, const std::string& topic,
                         const mqtt::Bytes& payload, bool& continue_) override;

  TResumoIntake& intake() { return *intake_; }
  const std::shared_ptr<IResumoList>& queue() const { return queue_; }

 private:
  std::shared_ptr<IResumoList> queue_;
  std::unique_ptr<TResumoIntake> intake_;
};

}  // namespace ingest
