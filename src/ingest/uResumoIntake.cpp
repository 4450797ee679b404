#include "ingest/uResumoIntake.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/uSrvDataModule.h"
#include "ingest/IoT.ResumoReg.h"
#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "util/Text.h"

namespace ingest {

namespace {

const std::string kTag = "[ResumoIntake] ";

// Drops, with an error line each (limited by refusals), the summaries whose
// serial (field 1 of their first line, as written) is not the serial of the
// batch's topic.
void dropForeignSummaries(mqtt::Batch& batch, const std::string& serial,
                          logging::LogRateLimit& refusals) {
  // Summaries without lines are kept, as they have no first field to compare; the check also keeps
  // front() from being called on an empty vector.
  std::erase_if(batch, [&](const mqtt::Summary& resumo) {
    if (resumo.empty()) return false;
    const std::string_view own = splitFields(resumo.front()).front();
    if (own == serial) return false;
    metrics::get().summaryDropped(metrics::DropReason::ForeignSerial).Increment();
    refusals.error("foreign serial " + serial + "|" + std::string(own),
                   kTag + "Resumo for " + util::printable(own) + " received on the topic of " +
                       util::printable(serial) + ". Ignoring.");
    return true;
  });
}

// The line of a batch that could not be written, one per cause and minute:
// the cause is the error's kind, not its text, which names the file.
void logWriteFailure(logging::LogRateLimit& limit, const std::string& serial,
                     const std::exception_ptr& error) {
  std::string cause, detail;
  try {
    // Rethrowing is the way to reach the type inside an exception_ptr. system_error derives from
    // std::exception, so it must be caught first; an exception of another type leaves both strings
    // empty and gives the short message.
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    cause = e.code().message();
    detail = e.what();
  } catch (const std::exception& e) {
    cause = detail = e.what();
  } catch (...) {
  }
  limit.error("not written " + cause,
              kTag + "Batch from " + util::printable(serial) +
                  (detail.empty() ? " not acknowledged."
                                  : " not acknowledged: " + util::printable(detail)));
}

}  // namespace

std::size_t TResumoIntake::maxPayloadFromEnvironment() {
  const char* text = std::getenv("KOVA_MAX_PAYLOAD_BYTES");
  if (!text || !*text) return kDefaultMaxPayloadBytes;
  const std::string_view value(text);
  std::size_t bytes = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
  // The whole value must be digits: "4096k" stops at the k and "-1" does not parse, so both fall
  // back to the default, as do 0 and a number too big for size_t. An unset or empty variable takes
  // the default without an error line.
  if (error != std::errc() || end != value.data() + value.size() || bytes == 0) {
    LogError(kTag + "KOVA_MAX_PAYLOAD_BYTES is not a positive number of bytes: \"" +
             util::printable(value) + "\". Using " + std::to_string(kDefaultMaxPayloadBytes) + ".");
    return kDefaultMaxPayloadBytes;
  }
  return bytes;
}

// What the acknowledgements share; touched on the queue's writer thread.
struct TResumoIntake::AckState {
  explicit AckState(const util::Clock& clock) : writeFailures(clock) {}

  TResumoIntake::THooks hooks;
  // A disk that refuses every write would otherwise cost a line per batch.
  logging::LogRateLimit writeFailures;
  // Guards failed. The hooks need no lock: they are set in the constructor, before a batch can be
  // queued, and only read afterwards.
  std::mutex lock;
  // Per machine, the digest of a batch whose write failed: a repeat of it
  // that came in meanwhile (taken for a duplicate) is not acknowledged
  // either.
  std::map<std::string, std::string> failed;
};

// The parameter hooks is moved from, so later initialisers read hooks_.clock. Members are
// initialised in declaration order, which means hooks_ must stay declared before refusals_ and
// acks_.
TResumoIntake::TResumoIntake(platform::EventLoop& loop,
                             std::map<std::string, std::string>& recebidos,
                             std::shared_ptr<IResumoList> queue, THooks hooks)
    : loop_(loop),
      resumosRecebidos(recebidos),
      queue_(std::move(queue)),
      hooks_(std::move(hooks)),
      refusals_(hooks_.clock),
      acks_(std::make_shared<AckState>(hooks_.clock)),
      notices_(std::make_shared<platform::NoticeSender>()) {
  if (!hooks_.clock) hooks_.clock = [] { return util::now(); };
  if (hooks_.maxPayloadBytes == 0) hooks_.maxPayloadBytes = maxPayloadFromEnvironment();
  // Copied after the defaults are filled in; a later change to hooks_ would not reach the
  // acknowledgements.
  acks_->hooks = hooks_;
}

TResumoIntake::~TResumoIntake() {
  try {
    // The acknowledgements' reports use this object; the summaries
    // themselves are the queue's, which keeps them through its own end.
    queue_->awaitReports();
  } catch (const std::exception& e) {
    LogError(kTag + e.what());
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
  const auto received = metrics::Metrics::Clock::now();
  metrics::get().batchesReceived.Increment();
  if (payload.size() > hooks_.maxPayloadBytes) {
    metrics::get().batchRefused(metrics::RefusalReason::TooLarge).Increment();
    refusals_.error("oversized batch " + serial, kTag + "Batch from " + util::printable(serial) +
                                                     " refused: " + std::to_string(payload.size()) +
                                                     " bytes, over the limit of " +
                                                     std::to_string(hooks_.maxPayloadBytes) + ".");
    return;
  }
  const std::string text = mqtt::decodeUtf8(payload);
  mqtt::Batch batch = mqtt::parseBatch(text);
  const std::string digest = mqtt::batchDigest(text);

  const auto previous = resumosRecebidos.find(serial);
  const bool duplicate =
      batch.empty() || (previous != resumosRecebidos.end() && previous->second == digest);
  if (duplicate) {
    metrics::get().batchesDuplicate.Increment();
    LogNotice("It's a duplicate one. Ignoring.");
    batch.clear();
  }
  dropForeignSummaries(batch, serial, refusals_);
  resumosRecebidos[serial] = digest;

  // Runs on the writer thread once the summaries are on disk (or failed).
  auto done = [acks = acks_, notices = notices_, map = &resumosRecebidos, loop = &loop_, serial,
               digest, ackTopic = mqtt::batchAckTopic(topic), queued = !duplicate,
               received](const std::exception_ptr& error) {
    std::unique_lock lock(acks->lock);
    if (error) {
      acks->failed[serial] = digest;
      metrics::get().batchRefused(metrics::RefusalReason::WriteFailed).Increment();
      lock.unlock();
      logWriteFailure(acks->writeFailures, serial, error);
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
    // One the client refused is not counted: the resend is acknowledged.
    if (!acks->hooks.publish(ackTopic, digest)) return;
    metrics::get().batchesAcknowledged.Increment();
    metrics::get().observeAcknowledgement(received);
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
  // The target is asked for first, so a command with nowhere to go is dropped before it is parsed.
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
    return core.mqttCli.Publish(topic, payload, mqtt::QoS::AtMostOnce, false);
  };
  hooks.scheduler = std::move(scheduler);
  return hooks;
}

}  // namespace ingest
