#pragma once
// Builds the server core the way this program runs it: the core with its
// worker threads registered. The service and the console both create their
// core here.

#include <memory>

#include "core/uSrvDataModule.h"
#include "platform/EventLoop.h"

namespace host {

// The waits of the server core, from the environment when set (for tests
// of the whole program; milliseconds, positive integers):
//   KOVA_TEST_RECONNECT_MS  the MQTT reconnection interval (default 10000)
//   KOVA_TEST_DB_PROBE_MS   the database probe interval (default 10000)
core::TSrvDataModule::Options serverOptionsFromEnvironment();

// Creates the server core (its creation loads conf.json; an error of the
// load propagates) and registers the worker threads it starts on every
// MQTT connection.
std::unique_ptr<core::TSrvDataModule> createSrvDataModule(
    platform::EventLoop& loop, const core::TSrvDataModule::Options& options);

// The orderly end of a server made by createSrvDataModule: destroys the core
// (its workers stop and are joined, MQTT disconnects), then lets go of the
// process-wide pending-summary queue, which writes out what it still holds.
// Also right after a failed start (core may be empty).
void shutdownServer(std::unique_ptr<core::TSrvDataModule>& core);

}  // namespace host
