#pragma once
// A transaction scope on a connection.

namespace db {

class Connection;

// Begins in the constructor; rolls back in the destructor unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();
  bool active() const { return active_; }

 private:
  Connection& conn_;
  bool active_ = false;
};

}  // namespace db
