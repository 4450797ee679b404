#pragma once
// Tells systemd about the service's state when systemd started us with
// Type=notify: a datagram to the socket named by $NOTIFY_SOCKET (a path, or
// an abstract name written with a leading '@'). Without that variable
// nothing is sent.

#include <string>

namespace host {

// Sends one state text ("READY=1", "STOPPING=1", ...). False when there is
// no notification socket or the datagram could not be sent; never throws.
bool systemdNotify(const std::string& state);

}  // namespace host
