#include "mqtt/MQTTNetwork.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "platform/StopSignals.h"

namespace mqtt {

namespace {

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string errorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::generic_category().message(errno);
  return mosquitto_strerror(rc);
}

// The error a failed non-blocking connect left on the socket (0 if none).
int pendingSocketError(int sock) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// The network thread: opens and closes connections on request, runs
// libmosquitto on its socket and hands everything that happens to the sink.
// Only this thread creates, drives and destroys the libmosquitto handle;
// publish and subscribe queue packets on it from other threads.
class MosquittoNetwork final : public Network {
 public:
  explicit MosquittoNetwork(Sink sink) : sink_(std::move(sink)) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = platform::startThread([this] { run(); });
  }

  ~MosquittoNetwork() override {
    push(Command{Command::Kind::Stop, 0, {}});
    thread_.join();
    ::close(wakeFd_);
  }

  void connect(std::uint64_t epoch, ConnectSettings settings) override {
    push(Command{Command::Kind::Connect, epoch, std::move(settings)});
  }
  void disconnect() override { push(Command{Command::Kind::Disconnect, 0, {}}); }

  bool publish(const std::string& topic, std::string_view payload, QoS qos, bool retain) override {
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) return false;
    int rc = MOSQ_ERR_NO_CONN;
    {
      std::shared_lock lock(handleLock_);
      if (mosq_)
        rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), static_cast<int>(qos), retain);
    }
    if (rc != MOSQ_ERR_SUCCESS) return false;
    wake();
    return true;
  }

  bool subscribe(const std::vector<std::string>& topics, QoS qos) override {
    std::vector<char*> filters;
    filters.reserve(topics.size());
    for (const auto& t : topics) filters.push_back(const_cast<char*>(t.c_str()));
    int rc = MOSQ_ERR_NO_CONN;
    {
      std::shared_lock lock(handleLock_);
      // Held until the request is recorded: its SUBACK may come at once.
      std::lock_guard requests(subscriptionsLock_);
      int mid = 0;
      if (mosq_)
        rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(filters.size()),
                                          filters.data(), static_cast<int>(qos), 0, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) subscriptions_[mid] = topics;
    }
    if (rc != MOSQ_ERR_SUCCESS) return false;
    wake();
    return true;
  }

 private:
  struct Command {
    enum class Kind { Connect, Disconnect, Stop };
    Kind kind;
    std::uint64_t epoch;
    ConnectSettings settings;
  };

  // One connection attempt: the libmosquitto handle's user data.
  struct Attempt {
    MosquittoNetwork* net = nullptr;
    std::uint64_t epoch = 0;
    bool useSSL = false;
    bool accepted = false;                           // CONNACK 0 seen
    bool answered = false;                           // any CONNACK seen
    std::chrono::steady_clock::time_point deadline;  // for the CONNACK
    bool closing = false;                            // we are closing it: report nothing more
    bool closedReported = false;
    std::string lastLogError;
  };

  void push(Command command) {
    {
      std::lock_guard lock(commandsLock_);
      commands_.push_back(std::move(command));
    }
    wake();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  void drainWake() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
  }

  void run() {
    // A peer that goes away must end the connection, not the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    while (runCommands()) {
      finishIfClosed();
      const int sock = mosq_ ? mosquitto_socket(mosq_) : -1;
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sock, POLLIN, 0}};
      nfds_t count = 1;
      if (sock >= 0) {
        if (mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
        count = 2;
      }
      const int rc = ::poll(fds, count, sock >= 0 ? pollTimeoutMs() : -1);
      if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (fds[0].revents & POLLIN) drainWake();
      // libmosquitto's own loop does the reading, writing, TLS handshake and
      // keep-alive; poll above only decides when it has something to do.
      if (sock >= 0) mosquitto_loop(mosq_, 0, 1);
      if (sock >= 0) failIfNotConnecting(fds[1].revents);
      finishIfClosed();
    }
    close(true);
  }

  // With a socket, wake at least every second for the keep-alive, and in
  // time for the deadline of an attempt still waiting for its CONNACK.
  int pollTimeoutMs() const {
    if (!attempt_ || attempt_->answered) return 1000;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        attempt_->deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
  }

  // Until the broker answers, libmosquitto may miss that the attempt is dead:
  // a TLS connect refused before the handshake leaves the socket hung up
  // with nothing to read, and a broker that never answers is waited for
  // forever. Both end the attempt like a refused plain connect.
  void failIfNotConnecting(short revents) {
    if (!mosq_ || attempt_->answered || attempt_->closing || attempt_->closedReported) return;
    const int sock = mosquitto_socket(mosq_);
    if (sock < 0) return;  // closed by libmosquitto: finishIfClosed reports it
    std::string why;
    if (const int error = pendingSocketError(sock); error != 0)
      why = std::generic_category().message(error);
    else if (revents & (POLLERR | POLLHUP | POLLNVAL))
      why = "connection closed before the broker answered";
    else if (std::chrono::steady_clock::now() >= attempt_->deadline)
      why = "no answer from the broker in time";
    else
      return;
    Attempt& attempt = *attempt_;
    if (!attempt.lastLogError.empty()) why += " (" + attempt.lastLogError + ")";
    report(attempt, MOSQ_ERR_NO_CONN, why, isTlsFailure(attempt, MOSQ_ERR_NO_CONN));
    destroyHandle();
  }

  // Applies the queued commands; false on a stop request. Each command
  // replaces the previous connection, so only the last one matters.
  bool runCommands() {
    std::deque<Command> commands;
    {
      std::lock_guard lock(commandsLock_);
      commands.swap(commands_);
    }
    if (commands.empty()) return true;
    for (const auto& c : commands)
      if (c.kind == Command::Kind::Stop) return false;
    const Command& last = commands.back();
    close(true);
    if (last.kind == Command::Kind::Connect) open(last);
    return true;
  }

  void open(const Command& command) {
    const ConnectSettings& s = command.settings;
    auto attempt = std::make_unique<Attempt>();
    attempt->net = this;
    attempt->epoch = command.epoch;
    attempt->useSSL = s.useSSL;
    attempt->deadline = std::chrono::steady_clock::now() + s.connectTimeout;

    mosquitto* m = mosquitto_new(s.clientId.c_str(), s.cleanSession, attempt.get());
    if (!m) {
      report(*attempt, MOSQ_ERR_ERRNO,
             "cannot create the MQTT client: " + errorText(MOSQ_ERR_ERRNO), false);
      return;
    }
    {
      std::unique_lock lock(handleLock_);
      mosq_ = m;
      attempt_ = std::move(attempt);
    }
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // An acknowledgement is a small packet sent at once: not held back
    // until the broker acknowledges the previous one.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, &MosquittoNetwork::onConnect);
    mosquitto_disconnect_callback_set(m, &MosquittoNetwork::onDisconnect);
    mosquitto_message_callback_set(m, &MosquittoNetwork::onMessage);
    mosquitto_subscribe_callback_set(m, &MosquittoNetwork::onSubscribe);
    mosquitto_log_callback_set(m, &MosquittoNetwork::onLog);
    if (!s.credentials.Username.empty())
      mosquitto_username_pw_set(m, s.credentials.Username.c_str(), s.credentials.Password.c_str());

    if (s.useSSL) {
      const std::string problem = configureTls(m, s.caFile);
      if (!problem.empty()) {
        report(*attempt_, MOSQ_ERR_TLS, problem, true);
        destroyHandle();
        return;
      }
    }
    const int rc = mosquitto_connect_async(m, s.host.c_str(), s.port, s.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      report(*attempt_, rc, reasonFor(*attempt_, rc), isTlsFailure(*attempt_, rc));
      destroyHandle();
    }
  }

  // Turns TLS on with the broker's certificate verified (chain and host
  // name); "" on success, else why it could not be set up. A failure here
  // fails the attempt: there is no plain-text fallback.
  static std::string configureTls(mosquitto* m, const std::string& caFile) {
    int rc = MOSQ_ERR_SUCCESS;
    if (caFile.empty()) {
      rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (rc != MOSQ_ERR_SUCCESS) return "cannot use the system's trust store: " + errorText(rc);
    } else {
      rc = mosquitto_tls_set(m, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS)
        return "cannot use the certificate-authority file " + caFile + ": " + errorText(rc);
    }
    rc = mosquitto_tls_opts_set(m, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, false);
    if (rc != MOSQ_ERR_SUCCESS) return "cannot set up TLS: " + errorText(rc);
    return "";
  }

  void close(bool graceful) {
    if (!mosq_) return;
    attempt_->closing = true;
    if (graceful && attempt_->accepted && mosquitto_socket(mosq_) >= 0) {
      // Send DISCONNECT and let it go out; give up after a second.
      mosquitto_disconnect(mosq_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (mosquitto_socket(mosq_) >= 0 && std::chrono::steady_clock::now() < deadline)
        mosquitto_loop(mosq_, 100, 1);
    }
    destroyHandle();
  }

  void finishIfClosed() {
    if (!mosq_ || mosquitto_socket(mosq_) >= 0) return;
    // libmosquitto does not call on_disconnect on every path that closes.
    if (!attempt_->closedReported && !attempt_->closing)
      report(*attempt_, MOSQ_ERR_CONN_LOST, reasonFor(*attempt_, MOSQ_ERR_CONN_LOST),
             isTlsFailure(*attempt_, MOSQ_ERR_CONN_LOST));
    destroyHandle();
  }

  void destroyHandle() {
    mosquitto* m = nullptr;
    std::unique_ptr<Attempt> attempt;
    {
      std::unique_lock lock(handleLock_);
      m = mosq_;
      mosq_ = nullptr;
      attempt = std::move(attempt_);
    }
    if (m) mosquitto_destroy(m);
    // Message ids start again on the next handle.
    std::lock_guard lock(subscriptionsLock_);
    subscriptions_.clear();
  }

  // A TLS attempt that ended before the broker accepted it, with the TLS
  // layer to blame (handshake or certificate verification).
  static bool isTlsFailure(const Attempt& attempt, int rc) {
    return attempt.useSSL && !attempt.accepted &&
           (rc == MOSQ_ERR_TLS || attempt.lastLogError.find("SSL") != std::string::npos);
  }

  static std::string reasonFor(const Attempt& attempt, int rc) {
    std::string reason = isTlsFailure(attempt, rc) ? "TLS handshake failed" : errorText(rc);
    if (!attempt.lastLogError.empty()) reason += " (" + attempt.lastLogError + ")";
    return reason;
  }

  void report(Attempt& attempt, int rc, std::string text, bool tls) {
    if (attempt.closing || attempt.closedReported) return;
    attempt.closedReported = true;
    NetEvent event;
    event.kind = NetEvent::Kind::Closed;
    event.epoch = attempt.epoch;
    event.code = rc;
    event.text = std::move(text);
    event.tls = tls;
    sink_(std::move(event));
  }

  static void onConnect(mosquitto*, void* userdata, int rc) {
    auto& attempt = *static_cast<Attempt*>(userdata);
    if (attempt.closing) return;
    attempt.answered = true;
    attempt.accepted = rc == 0;
    NetEvent event;
    event.kind = NetEvent::Kind::Connack;
    event.epoch = attempt.epoch;
    event.code = rc;
    attempt.net->sink_(std::move(event));
  }

  static void onDisconnect(mosquitto*, void* userdata, int rc) {
    auto& attempt = *static_cast<Attempt*>(userdata);
    attempt.net->report(attempt, rc, reasonFor(attempt, rc), isTlsFailure(attempt, rc));
  }

  static void onMessage(mosquitto*, void* userdata, const mosquitto_message* message) {
    auto& attempt = *static_cast<Attempt*>(userdata);
    if (attempt.closing) return;
    NetEvent event;
    event.kind = NetEvent::Kind::Message;
    event.epoch = attempt.epoch;
    event.mid = static_cast<std::uint16_t>(message->mid);
    event.topic = message->topic ? message->topic : "";
    const auto* bytes = static_cast<const std::uint8_t*>(message->payload);
    if (bytes && message->payloadlen > 0) event.payload.assign(bytes, bytes + message->payloadlen);
    attempt.net->sink_(std::move(event));
  }

  // A SUBACK: each topic the broker refused (0x80 in MQTT 3.1.1) is reported.
  static void onSubscribe(mosquitto*, void* userdata, int mid, int count, const int* granted) {
    auto& attempt = *static_cast<Attempt*>(userdata);
    std::vector<std::string> topics;
    {
      std::lock_guard lock(attempt.net->subscriptionsLock_);
      const auto it = attempt.net->subscriptions_.find(mid);
      if (it == attempt.net->subscriptions_.end()) return;
      topics = std::move(it->second);
      attempt.net->subscriptions_.erase(it);
    }
    if (attempt.closing) return;
    for (int i = 0; i < count && i < static_cast<int>(topics.size()); ++i) {
      if (granted[i] < 0x80) continue;
      NetEvent event;
      event.kind = NetEvent::Kind::SubscriptionRefused;
      event.epoch = attempt.epoch;
      event.topic = topics[static_cast<std::size_t>(i)];
      attempt.net->sink_(std::move(event));
    }
  }

  static void onLog(mosquitto*, void* userdata, int level, const char* text) {
    auto& attempt = *static_cast<Attempt*>(userdata);
    if ((level & MOSQ_LOG_ERR) && text) attempt.lastLogError = text;
  }

  Sink sink_;
  int wakeFd_ = -1;
  std::mutex commandsLock_;
  std::deque<Command> commands_;
  // Subscription requests waiting for their SUBACK, by message id.
  std::mutex subscriptionsLock_;
  std::map<int, std::vector<std::string>> subscriptions_;
  // Held shared by publish/subscribe while they use the handle, exclusively
  // by the network thread while it swaps it.
  std::shared_mutex handleLock_;
  mosquitto* mosq_ = nullptr;
  std::unique_ptr<Attempt> attempt_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Network> makeMosquittoNetwork(Network::Sink sink) {
  initLibrary();
  return std::make_unique<MosquittoNetwork>(std::move(sink));
}

}  // namespace mqtt
