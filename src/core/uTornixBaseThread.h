#pragma once
// Base of every long-running worker thread: its own database connection,
// built from the connection parameters it is given, and one way to report
// database trouble to the server core, a notice queued on the main loop.
//
// What a derived class does:
// 1. Begin execute() with connectDb("KovaIOT_DB_CONN", its connection) and end
//    at once when it returns false (the critical notice is already queued
//    through onConnectError).
// 2. Use only dbConn for database work, and only on its own thread.
// 3. Report a connection lost during work by logging it and calling
//    notifyMainThreadOnDbError(false), then keep looping until terminated.
//
// Creation goes through create<T>(...): the object is built (base set-up,
// then the derived constructor sets its fields), the most derived
// initialize() runs, and only then does execute() begin on the new thread.
// Destroying the worker ends its thread and waits for it (platform::makeOwned),
// then withdraws every notice it queued that has not run yet; owners and
// derived classes write no stop-and-join of their own.

#include <memory>
#include <string>
#include <utility>

#include "core/uTornixSrv.h"
#include "db/Database.h"
#include "platform/EventLoop.h"
#include "platform/Thread.h"

namespace core {

class TTornixBaseThread : public platform::Thread {
 public:
  ~TTornixBaseThread() override;

  // Builds a T from args, runs its initialize() and starts it. Destroying
  // the returned object terminates and joins the thread first.
  template <class T, class... Args>
  static std::unique_ptr<T> create(Args&&... args) {
    static_assert(std::is_base_of_v<TTornixBaseThread, T>);
    std::unique_ptr<T> thread = platform::makeOwned<T>(std::forward<Args>(args)...);
    TTornixBaseThread& base = *thread;
    base.initialize();
    base.start();
    return thread;
  }

 protected:
  // mainLoop: where notices run. onDBError may be empty (a worker without a
  // server core): failures are then only logged.
  TTornixBaseThread(platform::EventLoop& mainLoop, TDbErrorEvent onDBError);

  // Called by connectDb when the connection cannot be opened. Workers queue
  // a critical notice: notifyMainThreadOnDbError(true).
  virtual void onConnectError() = 0;
  // Runs after construction and before execute(); creates the worker's
  // events, locks and dictionaries.
  virtual void initialize() {}

  // Opens dbConn to params; defName only names the connection in the error
  // line. False (after logging and onConnectError) on failure. terminate()
  // cancels a statement of dbConn in flight, and dbConn refuses further work
  // (db::Interrupted).
  bool connectDb(const std::string& defName, const db::ConnectionParams& params);
  // Queues onDBError(critical) on the main loop and returns at once.
  void notifyMainThreadOnDbError(bool critical);

  std::unique_ptr<db::Connection> dbConn;
  TDbErrorEvent onDBError;

 private:
  platform::EventLoop& mainLoop_;
  platform::NoticeSender notices_;
};

}  // namespace core
