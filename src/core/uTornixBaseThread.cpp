/*
 * Gives a worker its own database connection and carries its failures to the main loop as queued
 * notices, which are withdrawn when it is destroyed.
 */
#include "core/uTornixBaseThread.h"

#include "log/uRegisterLog.h"
#include "util/Text.h"

namespace core {

TTornixBaseThread::TTornixBaseThread(platform::EventLoop& mainLoop, TDbErrorEvent dbErrorHandler)
    : onDBError(std::move(dbErrorHandler)), mainLoop_(mainLoop) {}

TTornixBaseThread::~TTornixBaseThread() {
  notices_.withdraw();
  if (dbConn) dbConn->close();
  dbConn.reset();
}

bool TTornixBaseThread::connectDb(const std::string& defName, const db::ConnectionParams& params) {
  try {
    auto conn = std::make_unique<db::Connection>(params);
    // Ending the worker cancels the statement it waits for.
    conn->watch(stopToken());
    // Stored before open, so after a failed open dbConn is set but not usable; callers must go by
    // the returned value.
    dbConn = std::move(conn);
    dbConn->open();
    return true;
  } catch (const std::exception& e) {
    LogError("[TTornixBaseThread] defName:" + defName +
             " Erro : " + std::string(util::trimRight(e.what())));
  } catch (...) {
    LogError("[TTornixBaseThread] defName:" + defName + " Erro : unknown error");
  }
  onConnectError();
  return false;
}

void TTornixBaseThread::notifyMainThreadOnDbError(bool critical) {
  if (!onDBError) return;
  // The handler is copied into the notice because running it can destroy this worker, as a core's
  // stop does.
  notices_.post(mainLoop_, [handler = onDBError, critical] { handler(critical); });
}

}  // namespace core
