/*
 * Plays all machines on one event loop. The constructor works out where each machine starts and
 * where the run ends; run() then connects and lets a timer call tick(), which for each collector
 * either makes and publishes its next batch or re-sends the one in flight. Acknowledgements arrive
 * on the same loop, are matched to a collector by topic and to its batch by digest, and free that
 * collector for its next batch. Summary times follow the injected clock, while time-outs, rate and
 * progress follow the steady clock.
 */
#include "Simulator.h"

#include <unistd.h>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "Database.h"
#include "mqtt/MQTTPlatformClient.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "platform/EventLoop.h"

namespace collectorsim {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTick = 20ms;
constexpr auto kReconnectPause = 1s;
constexpr auto kGiveUpUnconnected = 60s;

// Boundaries count from the epoch, not from the start of the run: 13:47:10 with a step of 300 s
// gives 13:45:00. The step must not be zero.
Instant floorTo(Instant at, std::chrono::seconds step) {
  const auto ms = at.time_since_epoch();
  return Instant(ms - ms % std::chrono::duration_cast<std::chrono::milliseconds>(step));
}

}  // namespace

// The loop is declared first because the client, timers and signal set refer to it; members are
// destroyed in reverse order, so it outlives them.
struct Simulator::Connection {
  platform::EventLoop loop;
  mqtt::PlatformClient client{loop};
  asio::steady_timer ticker{loop.context()};
  asio::steady_timer reconnect{loop.context()};
  asio::signal_set signals{loop.context(), SIGINT, SIGTERM};
  bool interrupted = false;
  bool everConnected = false;
};

std::vector<std::string> generatedSerials(int count) {
  std::vector<std::string> serials;
  for (int i = 1; i <= count; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%c%05d", i % 3 == 0 ? 'X' : 'S', i);
    serials.emplace_back(serial);
  }
  return serials;
}

Simulator::Simulator(Options options, Clock clock)
    : options_(std::move(options)), clock_(clock ? std::move(clock) : Clock([] {
        return std::chrono::time_point_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now());
      })) {
  const std::vector<std::string> serials =
      options_.serials.empty() ? generatedSerials(options_.machines) : options_.serials;
  // At 13:47:10 with a 300 s interval, no back-fill gives a start of 13:50:00, and one day of it
  // gives 13:45:00 yesterday.
  const Instant now = clock_();
  // Back-fill starts on an interval boundary D days back; without it the
  // first summary is the next boundary.
  const Instant start = floorTo(now - std::chrono::days(options_.backfillDays), options_.interval) +
                        (options_.backfillDays > 0 ? 0s : options_.interval);
  end_ = options_.forever ? Instant::max() : now + options_.live;
  // A collector never sends again what the server has: each machine goes on
  // after its latest stored summary.
  std::map<std::string, Instant> latest;
  if (!options_.database.empty()) {
    std::vector<std::string> registered;
    for (const std::string& serial : serials)
      if (std::find(options_.unregistered.begin(), options_.unregistered.end(), serial) ==
          options_.unregistered.end())
        registered.push_back(serial);
    registerMachines(options_.database, registered, options_.tzbias.value_or(localTzBias()));
    latest = latestStored(options_.database, serials);
    counters_ = std::make_unique<CounterWriter>(options_.database);
  }
  std::uint64_t seed = options_.seed;
  for (const std::string& serial : serials) {
    const auto stored = latest.find(serial);
    // A stored summary can only move the start later: one older than the back-fill period does not
    // pull it back. The next instant is counted from the stored one, so it need not fall on an
    // interval boundary.
    const Instant first =
        stored == latest.end() ? start : std::max(start, stored->second + options_.interval);
    const bool counters =
        !serial.empty() && (serial[0] == 'S' || serial[0] == 'M' || serial[0] == 'P');
    // Each machine gets its own seed, counting up from the option, so its random sequence depends
    // on its place in the list. Setting lastAt one interval before first makes the first summary
    // cover a full interval.
    Collector c{Machine(serial, counters, seed++),
                "/IoT/" + serial + "/RESUMO",
                "",
                first,
                first - options_.interval,
                std::nullopt,
                {}};
    c.ackTopic = mqtt::batchAckTopic(c.topic);
    // An index is kept, not a pointer, because push_back may move the collectors.
    byAckTopic_[c.ackTopic] = collectors_.size();
    collectors_.push_back(std::move(c));
  }
}

// Defined here because the header only declares Connection, and unique_ptr needs the complete type
// to delete it.
Simulator::~Simulator() = default;

bool Simulator::run() {
  mqtt_ = std::make_unique<Connection>();
  Connection& m = *mqtt_;
  m.client.setBrokerHostName(options_.host);
  m.client.setBrokerPort(options_.port);
  // Subscribing here, not once after Connect, renews the subscription after a reconnection. Any
  // other status arms the retry timer; arming it again cancels the pending wait, so retries do not
  // pile up.
  m.client.OnStatusChanged = [this, &m](bool connected, mqtt::TMQTTConnectionStatus) {
    if (connected) {
      m.everConnected = true;
      m.client.Subscribe("/IoT/+/RESUMOACK", mqtt::QoS::AtMostOnce);
      return;
    }
    m.reconnect.expires_after(kReconnectPause);
    m.reconnect.async_wait([&m](const asio::error_code& ec) {
      if (!ec && !m.interrupted) m.client.Connect(true);
    });
  };
  m.client.OnPublishReceived = [this](const std::string& topic, const mqtt::Bytes& payload) {
    onAck(topic, std::string(payload.begin(), payload.end()));
  };
  m.signals.async_wait([&m](const asio::error_code& ec, int) {
    if (!ec) m.interrupted = true;
  });
  m.client.Connect(true);
  lastTick_ = lastProgress_ = SteadyClock::now();
  const auto started = lastTick_;
  // Captured by reference and called again from its own handler, so it must live until loop.run()
  // returns. The next wait is set only after tick() is done, so ticks cannot overlap.
  std::function<void()> schedule = [&] {
    m.ticker.expires_after(kTick);
    m.ticker.async_wait([&](const asio::error_code& ec) {
      if (ec) return;
      tick();
      // Giving up applies only before the first connection; a broker lost later is retried until
      // the run ends otherwise.
      const bool givenUp = !m.everConnected && SteadyClock::now() - started > kGiveUpUnconnected;
      if (m.interrupted || finished() || givenUp) {
        m.loop.stop();
        return;
      }
      schedule();
    });
  };
  schedule();
  m.loop.run();
  printProgress(true);
  m.reconnect.cancel();
  m.client.Disconnect();
  counters_.reset();  // writes the readings still queued
  return m.everConnected;
}

void Simulator::tick() {
  const auto steadyNow = SteadyClock::now();
  if (options_.rate > 0) {
    const double seconds = std::chrono::duration<double>(steadyNow - lastTick_).count();
    // Tokens grow with time and are capped at one second's worth. With a rate of 5, a 20 ms tick
    // adds 0.1, so a new batch can go about every 200 ms.
    tokens_ = std::min(options_.rate, tokens_ + options_.rate * seconds);
  }
  lastTick_ = steadyNow;
  if (mqtt_->client.IsConnected()) {
    const Instant now = clock_();
    for (Collector& c : collectors_) {
      if (c.inFlight) {
        if (steadyNow - c.inFlight->sentAt >= options_.ackTimeout) publish(c, true);
      } else {
        sendDue(c, now);
      }
    }
  }
  if (steadyNow - lastProgress_ >= 1s) {
    lastProgress_ = steadyNow;
    printProgress(false);
  }
}

void Simulator::sendDue(Collector& c, Instant now) {
  // Tested before the token is taken, so a collector with nothing due does not use up the rate.
  if (c.nextAt > now || c.nextAt > end_) return;
  if (options_.rate > 0) {
    if (tokens_ < 1) return;
    tokens_ -= 1;
  }
  std::vector<Summary> summaries;
  // One day back at 300 s is 289 summaries with both ends, so batches of 12 make 24 full ones and
  // a last one of 1.
  while (c.nextAt <= now && c.nextAt <= end_ &&
         summaries.size() < static_cast<std::size_t>(options_.summariesPerBatch)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(c.nextAt - c.lastAt);
    // next() advances the machine's state, so each instant is asked for once and in order, and the
    // counters are read after it. A re-send uses the kept text instead of making the summaries
    // again.
    summaries.push_back(c.machine.next(c.nextAt, elapsed));
    if (counters_ && c.machine.hasCounters())
      counters_->add(c.machine.serial(), c.machine.counters(c.nextAt));
    c.lastAt = c.nextAt;
    c.nextAt += options_.interval;
  }
  InFlight batch;
  batch.text = batchText(summaries);
  batch.digest = mqtt::batchDigest(batch.text);
  batch.summaries = summaries.size();
  for (const Summary& s : summaries) batch.instants.push_back(s.at);
  figures_.summariesWaiting += batch.summaries;
  c.inFlight = std::move(batch);
  publish(c, false);
}

void Simulator::publish(Collector& c, bool again) {
  // Set before the attempt, so a failed Publish also waits the full time-out instead of being
  // tried at every tick.
  c.inFlight->sentAt = SteadyClock::now();
  if (!mqtt_->client.Publish(c.topic, c.inFlight->text)) return;  // re-sent after the time-out
  ++(again ? figures_.batchesResent : figures_.batchesSent);
}

void Simulator::onAck(const std::string& topic, const std::string& digest) {
  const auto found = byAckTopic_.find(topic);
  if (found == byAckTopic_.end()) return;
  Collector& c = collectors_[found->second];
  // An acknowledgement of an earlier delivery of a batch already taken, or
  // of another collector on the same topic, is not ours.
  if (!c.inFlight || c.inFlight->digest != digest) return;
  ++figures_.batchesAcknowledged;
  figures_.summariesAcknowledged += c.inFlight->summaries;
  figures_.summariesWaiting -= c.inFlight->summaries;
  // Instants are recorded only now, so the later check covers just what the server confirmed.
  c.acknowledged.insert(c.acknowledged.end(), c.inFlight->instants.begin(),
                        c.inFlight->instants.end());
  c.inFlight.reset();
}

// A summary still to come before end_ keeps the run going even when nothing is in flight.
bool Simulator::finished() const {
  if (options_.forever) return false;
  for (const Collector& c : collectors_)
    if (c.inFlight || c.nextAt <= end_) return false;
  return true;
}

void Simulator::printProgress(bool final) {
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // When stderr is not a terminal, only the final line is written, so a log is not filled with
  // progress.
  if (options_.quiet || (!final && !terminal)) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "%s sent %llu  acknowledged %llu  re-sent %llu  summaries acknowledged %llu  "
                "waiting %llu%s",
                mqtt_ && mqtt_->client.IsConnected() ? "[connected]" : "[not connected]",
                static_cast<unsigned long long>(figures_.batchesSent),
                static_cast<unsigned long long>(figures_.batchesAcknowledged),
                static_cast<unsigned long long>(figures_.batchesResent),
                static_cast<unsigned long long>(figures_.summariesAcknowledged),
                static_cast<unsigned long long>(figures_.summariesWaiting),
                terminal ? "\x1b[K" : "");
  std::cerr << (terminal ? "\r" : "") << line << (final ? "\n" : "") << std::flush;
}

std::vector<Acknowledged> Simulator::acknowledged() const {
  std::vector<Acknowledged> all;
  for (const Collector& c : collectors_) all.push_back({c.machine.serial(), c.acknowledged});
  return all;
}

}  // namespace collectorsim
