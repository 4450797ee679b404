#include "ingest/uResumoIntake.h"

#include <exception>
#include <utility>

#include "core/uSrvDataModule.h"
#include "log/uRegisterLog.h"
#include "mqtt/uKovaMQTTTopics.h"

namespace ingest {

// What the acknowledgements share; touched on the queue's writer thread.
struct TResumoIntake::AckState {
  TResumoIntake::THooks hooks;
  std::mutex lock;
  // Per machine, the digest of a batch whose write failed: a repeat of it
  // that came in meanwhile (taken for a duplicate) is not acknowledged
  // either.
  std::map<std::string, std::string> failed;
};

TResumoIntake::TResumoIntake(platform::EventLoop& loop,
                             std::map<std::string, std::string>& resumosRecebidos,
                             std::shared_ptr<IResumoList> queue, THooks hooks)
    : loop_(loop),
      resumosRecebidos(resumosRecebidos),
      queue_(std::move(queue)),
      hooks_(std::move(hooks)),
      acks_(std::make_shared<AckState>()),
      notices_(std::make_shared<platform::NoticeSender>()) {
  if (!hooks_.clock) hooks_.clock = [] { return util::now(); };
  acks_->hooks = hooks_;
}

TResumoIntake::~TResumoIntake() {
  try {
    flush();
  } catch (const std::exception& e) {
    LogError(std::string("[ResumoIntake] ") + e.what());
  }
  notices_->withdraw();
}

void TResumoIntake::flush() { queue_->flush(); }

void TResumoIntake::onResumoReceived(mqtt::TKovaSubscriber& subscriber, const std::string& topic,
                                     const mqtt::Bytes& payload, bool&) {
  receiveBatch(subscriber.match().group(1), topic, payload);
}

void TResumoIntake::onCmdReconsolidar(mqtt::TKovaSubscriber&, const std::string&,
                                      const mqtt::Bytes& payload, bool&) {
  receiveCommand(payload);
}

void TResumoIntake::receiveBatch(const std::string& serial, const std::string& topic,
                                 const mqtt::Bytes& payload) {
  if (hooks_.doNotStartThreads && hooks_.doNotStartThreads()) return;
  const std::string text = mqtt::decodeUtf8(payload);
  mqtt::Batch batch = mqtt::parseBatch(text);
  const std::string digest = mqtt::batchDigest(text);

  const auto previous = resumosRecebidos.find(serial);
  const bool duplicate =
      batch.empty() || (previous != resumosRecebidos.end() && previous->second == digest);
  if (duplicate) {
    LogNotice("It's a duplicate one. Ignoring.");
    batch.clear();
  }
  resumosRecebidos[serial] = digest;

  // Runs on the writer thread once the summaries are on disk (or failed).
  auto done = [acks = acks_, notices = notices_, map = &resumosRecebidos, loop = &loop_, serial,
               digest, ackTopic = mqtt::batchAckTopic(topic),
               queued = !duplicate](std::exception_ptr error) {
    std::unique_lock lock(acks->lock);
    if (error) {
      acks->failed[serial] = digest;
      lock.unlock();
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        LogError("[ResumoIntake] Batch from " + serial + " not acknowledged: " + e.what());
      } catch (...) {
        LogError("[ResumoIntake] Batch from " + serial + " not acknowledged.");
      }
      // Its resend must not be taken for a duplicate.
      notices->post(*loop, [map, serial, digest] {
        const auto it = map->find(serial);
        if (it != map->end() && it->second == digest) map->erase(it);
      });
      return;
    }
    if (queued) {
      acks->failed.erase(serial);
    } else {
      const auto failed = acks->failed.find(serial);
      if (failed != acks->failed.end() && failed->second == digest) return;
    }
    lock.unlock();
    if (acks->hooks.connected && !acks->hooks.connected()) return;
    acks->hooks.publish(ackTopic, digest);
  };

  try {
    queue_->addAsync(std::move(batch), std::move(done));
  } catch (...) {
    // Not queued, not acknowledged: the resend must be queued.
    const auto it = resumosRecebidos.find(serial);
    if (it != resumosRecebidos.end() && it->second == digest) resumosRecebidos.erase(it);
    throw;
  }
}

void TResumoIntake::receiveCommand(const mqtt::Bytes& payload) {
  if (hooks_.doNotStartThreads && hooks_.doNotStartThreads()) return;
  const std::string text = mqtt::decodeAscii(payload);
  const TReconsolidar reconsolidar = hooks_.scheduler ? hooks_.scheduler() : TReconsolidar();
  if (!reconsolidar) return;
  const auto command = mqtt::parseReconsolidationCommand(text, hooks_.clock());
  if (!command) return;
  reconsolidar(command->serial, command->instruction);
}

TResumoIntake::THooks TResumoIntake::hooksFor(core::TSrvDataModule& core,
                                              std::function<TReconsolidar()> scheduler) {
  THooks hooks;
  hooks.doNotStartThreads = [&core] { return core.doNotStartThreads; };
  hooks.connected = [&core] {
    return core.mqttCli.ConnectionStatus() == mqtt::TMQTTConnectionStatus::csConnected;
  };
  hooks.publish = [&core](const std::string& topic, const std::string& payload) {
    core.mqttCli.Publish(topic, payload, mqtt::QoS::AtMostOnce, false);
  };
  hooks.scheduler = std::move(scheduler);
  return hooks;
}

}  // namespace ingest
