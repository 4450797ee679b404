/*
 * Connects message intake to summary persistence through one queue. The constructor gives that
 * queue both to the TResumoIntake that fills it and to the options of the persistence worker it
 * registers, and the two message handlers just forward to the intake. Reconsolidation commands
 * bypass the queue: the scheduler thread is looked up for each command.
 */
#include "ingest/uIngestSrvDataModule.h"

#include <utility>

namespace ingest {

TIngestSrvDataModule::TIngestSrvDataModule(platform::EventLoop& loop)
    : TIngestSrvDataModule(loop, Options{}, TIngestOptions{}) {}

TIngestSrvDataModule::TIngestSrvDataModule(platform::EventLoop& loop, Options options,
                                           TIngestOptions ingest)
    : core::TSrvDataModule(loop, options),
      queue_(ingest.queue ? std::move(ingest.queue) : TResumoList::instance()) {
  // Runs per command, not here, so a scheduler registered after construction is still found.
  // Without a thread or a hand-over function it returns an empty function, and receiveCommand then
  // drops the command.
  auto scheduler = [this, hand = std::move(ingest.handToScheduler)]() {
    TResumoIntake::TReconsolidar reconsolidar;
    core::TTornixBaseThread* thread = this->thread(kSchedulerKey);
    if (!thread || !hand) return reconsolidar;
    reconsolidar = [thread, hand](const std::string& serial,
                                  const mqtt::ReconsolidationInstruction& instruction) {
      hand(*thread, serial, instruction);
    };
    return reconsolidar;
  };
  TResumoIntake::THooks hooks = TResumoIntake::hooksFor(*this, std::move(scheduler));
  hooks.clock = std::move(ingest.clock);
  hooks.maxPayloadBytes = ingest.maxPayloadBytes;
  intake_ = std::make_unique<TResumoIntake>(loop, resumosRecebidos, queue_, std::move(hooks));

  TThPersisteResumo::TOptions persistence = ingest.persistence;
  // Replaces any queue set in the persistence options, so the worker cannot end up on a different
  // queue from the intake.
  persistence.queue = queue_;
  registerWorker(kPersistenceKey, [persistence](const TWorkerContext& context) {
    return core::TTornixBaseThread::create<TThPersisteResumo>(context.loop, context.onDBError,
                                                              context.database, persistence);
  });
}

TIngestSrvDataModule::~TIngestSrvDataModule() {
  // Acknowledgements in flight use the client; they end before it does.
  intake_.reset();
}

void TIngestSrvDataModule::onResumoReceived(mqtt::TKovaSubscriber& subscriber,
                                            const std::string& topic, const mqtt::Bytes& payload,
                                            bool& continue_) {
  // Once the destructor has reset the intake, a late batch is ignored and gets no acknowledgement.
  if (intake_) intake_->onResumoReceived(subscriber, topic, payload, continue_);
}

void TIngestSrvDataModule::onCmdReconsolidar(mqtt::TKovaSubscriber& subscriber,
                                             const std::string& topic, const mqtt::Bytes& payload,
                                             bool& continue_) {
  if (intake_) intake_->onCmdReconsolidar(subscriber, topic, payload, continue_);
}

}  // namespace ingest
