#include "core/uTornixBaseThread.h"

#include <stdexcept>

#include "log/uRegisterLog.h"

namespace core {

namespace {

// Driver messages end with a line break; the log line must not.
std::string trimmedMessage(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

db::ConnectionParams connectionParams(const webapi::TDBSettings& s) {
  db::ConnectionParams p;
  p.host = s.Hostname;
  p.port = s.Port;
  p.database = s.Database;
  p.user = s.Username;
  p.password = s.Password;
  return p;
}

}  // namespace

TTornixBaseThread::TTornixBaseThread(platform::EventLoop& mainLoop, TDbErrorEvent onDBError)
    : onDBError(std::move(onDBError)), mainLoop_(mainLoop) {}

TTornixBaseThread::~TTornixBaseThread() {
  notices_.withdraw();
  if (dbConn) dbConn->close();
  dbConn.reset();
}

bool TTornixBaseThread::connectDb(const std::string& defName, const TApiSettings& settings) {
  try {
    dbConn = std::make_unique<db::Connection>(connectionParams(settings.Database));
    const std::string& driver = settings.Database.DriverID;
    if (!driver.empty() && driver != "PG")
      throw std::runtime_error("Unsupported database driver: " + driver);
    dbConn->open();
    return true;
  } catch (const std::exception& e) {
    LogError("[TTornixBaseThread] defName:" + defName + " Erro : " + trimmedMessage(e.what()));
  } catch (...) {
    LogError("[TTornixBaseThread] defName:" + defName + " Erro : unknown error");
  }
  onConnectError();
  return false;
}

void TTornixBaseThread::notifyMainThreadOnDbError(bool critical) {
  if (!onDBError) return;
  notices_.post(mainLoop_, [handler = onDBError, critical] { handler(critical); });
}

}  // namespace core
