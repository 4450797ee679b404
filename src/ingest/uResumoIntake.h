#pragma once
// The server core's reactions to summary batches and reconsolidation
// commands (its keep-alive reply is the core's own).
//
// A batch is decoded as UTF-8, cut into summaries and hashed (SHA-1 of its
// text). A batch equal to the machine's previous one, or without summaries,
// is a duplicate and queues nothing; any other is handed to the pending
// summary queue. Every batch is acknowledged on its topic + "ACK" with its
// digest, in the order the batches arrived, once the queue has its
// summaries on disk: the acknowledgement tells the collector that the batch
// is safe. A batch the queue could not write is not acknowledged and its
// digest is forgotten, so that the collector's resend is queued again.
//
// A batch larger than the payload limit is refused before it is decoded:
// one error line, nothing queued or remembered, no acknowledgement. A
// summary whose serial is not the serial of its batch's topic is dropped
// with an error line (the batch is still acknowledged, so that the
// collector does not send it again): a collector writes only for its own
// machine. Of a flood of either refusal from one topic (and serial), one line
// a minute is written, with the count of those left out (the clock is
// hooks.clock).
//
// Everything here runs on the main loop, except the acknowledgement, which
// the queue's writer thread publishes. No database work happens here.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ingest/uResumoList.h"
#include "log/LogRateLimit.h"
#include "mqtt/uKovaMQTTSubscriberList.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "platform/EventLoop.h"
#include "util/DateTime.h"

namespace core {
class TSrvDataModule;
}

namespace ingest {

class TResumoIntake {
 public:
  // The running scheduler's reconsolidar.
  using TReconsolidar =
      std::function<void(const std::string& serial, const mqtt::ReconsolidationInstruction&)>;

  // What the intake needs from the server core and its client.
  struct THooks {
    // The core's doNotStartThreads: while true, batches and commands are
    // ignored.
    std::function<bool()> doNotStartThreads;
    // The client is connected (called on the queue's writer thread).
    std::function<bool()> connected;
    // Publishes at QoS 0, not retained (called on the queue's writer thread);
    // false when the client did not take the message (its connection just
    // went, say).
    std::function<bool(const std::string& topic, const std::string& payload)> publish;
    // The scheduler's reconsolidar, or empty while no scheduler runs.
    std::function<TReconsolidar()> scheduler;
    // Local clock for a command without an end date-time and for the rate
    // of refusal lines; empty: util::now.
    util::Clock clock;
    // Largest batch payload taken, in bytes; 0: maxPayloadFromEnvironment().
    std::size_t maxPayloadBytes = 0;
  };

  // Default of the payload limit: 16 MiB.
  static constexpr std::size_t kDefaultMaxPayloadBytes = std::size_t{16} << 20;
  // The limit set by the environment variable KOVA_MAX_PAYLOAD_BYTES (a
  // positive decimal number of bytes), else the default.
  static std::size_t maxPayloadFromEnvironment();

  // resumosRecebidos: the core's digest of the last batch per machine; read
  // and written on the loop's thread only.
  TResumoIntake(platform::EventLoop& loop, std::map<std::string, std::string>& resumosRecebidos,
                std::shared_ptr<IResumoList> queue, THooks hooks);
  // Waits for the acknowledgements still in flight.
  ~TResumoIntake();
  TResumoIntake(const TResumoIntake&) = delete;
  TResumoIntake& operator=(const TResumoIntake&) = delete;

  // Subscriber handlers. The batch's serial is group 1 of the subscriber's
  // match. Neither sets continue_.
  void onResumoReceived(mqtt::TKovaSubscriber& subscriber, const std::string& topic,
                        const mqtt::Bytes& payload, bool& continue_);
  void onCmdReconsolidar(mqtt::TKovaSubscriber& subscriber, const std::string& topic,
                         const mqtt::Bytes& payload, bool& continue_);

  // The handlers' work. receiveCommand throws std::invalid_argument for a
  // matching command whose date-time is not on the calendar.
  void receiveBatch(const std::string& serial, const std::string& topic,
                    const mqtt::Bytes& payload);
  void receiveCommand(const mqtt::Bytes& payload);

  // Waits until every acknowledgement decided so far is published or
  // dropped.
  void flush();

  // Hooks over a server core: its doNotStartThreads and its MQTT client.
  static THooks hooksFor(core::TSrvDataModule& core, std::function<TReconsolidar()> scheduler);

 private:
  struct AckState;

  platform::EventLoop& loop_;
  std::map<std::string, std::string>& resumosRecebidos;
  std::shared_ptr<IResumoList> queue_;
  THooks hooks_;
  // Refusals a sender provokes at will: a line per kind and minute.
  logging::LogRateLimit refusals_;
  std::shared_ptr<AckState> acks_;
  std::shared_ptr<platform::NoticeSender> notices_;
};

}  // namespace ingest
