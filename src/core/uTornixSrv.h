#pragma once
// Types shared by the server core and its worker threads.

#include <cstdint>
#include <functional>
#include <string_view>

namespace core {

// Server status.
enum class TCmsStatus : uint8_t {
  ssNaoConectado = 0,  // not connected; the initial value
  ssIniciado = 1,      // MQTT connected and worker threads created
  ssParado = 2,        // stopped while MQTT was not connected
  ssErroDB = 3,        // database failure; reconnect probe running
  ssErroMQTT = 4,      // MQTT connection lost; the client is reconnecting
};

// The value's name, as the console shows it ("ssIniciado", ...).
std::string_view cmsStatusName(TCmsStatus status);

// How a worker thread reports a database failure to the server core; always
// delivered on the main loop. critical: the connection could not be opened
// at all (false: an established connection failed during work).
using TDbErrorEvent = std::function<void(bool critical)>;

}  // namespace core
