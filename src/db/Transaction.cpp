#include "db/Transaction.h"

#include "db/Connection.h"
#include "db/DbError.h"

namespace db {

Transaction::Transaction(Connection& conn) : conn_(conn) {
  conn_.begin();
  active_ = true;
}

Transaction::~Transaction() {
  if (!active_) return;
  try {
    conn_.rollback();
  } catch (...) {
    // The connection may be gone; the server drops the transaction with it.
  }
}

void Transaction::commit() {
  if (!active_) throw DbError("the transaction is no longer active");
  active_ = false;
  conn_.commit();
}

void Transaction::rollback() {
  if (!active_) return;
  active_ = false;
  conn_.rollback();
}

}  // namespace db
