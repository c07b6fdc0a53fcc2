// A small SQLite 3 binding for the library database: a blocking pool of
// connections, statements with bound parameters only, and row scanning.
//
// Values reach SQL only as bound parameters ("?"); no caller text is ever
// pasted into a statement.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace games {

// A query that had to return a row found none ("sql: no rows in result set").
extern const base::Error ErrNoRows;

// An error reported by SQLite: its text and (extended) result code.
class SQLiteError : public base::ErrorNode {
 public:
  SQLiteError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  int code() const { return code_; }
  std::string Message() const override;

 private:
  int code_;
  std::string msg_;
};

// Bytes bound or read as a BLOB.
struct Bytes {
  std::string data;
};

// One bound parameter.
class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}
  // Sizes and counts; values above the 64-bit signed range do not occur here.
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(const Bytes& b) : v_(&b) {}

  const std::variant<std::nullptr_t, int64_t, std::string_view, const Bytes*>& get() const {
    return v_;
  }

 private:
  std::variant<std::nullptr_t, int64_t, std::string_view, const Bytes*> v_;
};

// One scan destination.
using Dest = std::variant<int64_t*, int*, bool*, std::string*, Bytes*>;

// What a single-row result and a multi-row cursor share: filling an ordered
// list of destinations from the current row.
class scanner {
 public:
  virtual ~scanner() = default;
  virtual base::Error Scan(std::initializer_list<Dest> dests) = 0;
};

class Conn;

// A prepared statement of one connection; finalized when destroyed.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds the parameters, runs to the end and resets; *changes gets the
  // number of rows changed.
  base::Error Exec(std::initializer_list<Value> args, int64_t* changes = nullptr);
  base::Error Exec(const std::vector<Value>& args, int64_t* changes = nullptr);

 private:
  friend class Conn;
  friend class Rows;
  Conn* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  base::Error bind(const Value* args, size_t n);
};

// A cursor over the rows of a query.
class Rows : public scanner {
 public:
  // Moves to the next row; false at the end or on a failure (see Err).
  bool Next();
  base::Error Scan(std::initializer_list<Dest> dests) override;
  // The failure that ended the rows, if any.
  base::Error Err() const { return err_; }
  // Ends the query early.
  void Close();

 private:
  friend class Conn;
  Stmt stmt_;
  base::Error err_;
  bool done_ = false;
};

// The result of a query that is to return one row; Scan reports ErrNoRows
// when there was none, and the query's failure otherwise.
class Row : public scanner {
 public:
  base::Error Scan(std::initializer_list<Dest> dests) override;

 private:
  friend class Conn;
  Rows rows_;
  base::Error err_;
};

// One connection lent from the pool for the length of one operation or
// transaction. A cancelled context interrupts the statement that runs.
class Conn {
 public:
  base::Error Exec(std::string_view sql, std::initializer_list<Value> args = {},
                   int64_t* changes = nullptr);
  // Runs a script of several statements without parameters.
  base::Error ExecScript(std::string_view sql);
  base::Error Prepare(std::string_view sql, Stmt* out);
  base::Error Query(std::string_view sql, std::initializer_list<Value> args, Rows* out);
  Row QueryRow(std::string_view sql, std::initializer_list<Value> args = {});
  int64_t LastInsertId() const;
  const base::Context& ctx() const { return ctx_; }

  // The error of a failed SQLite call on this connection; the context's
  // error when the call was interrupted by it.
  base::Error fail(int rc) const;

  Conn(sqlite3* db, const base::Context& ctx) : db_(db), ctx_(ctx) {}
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_;
  base::Context ctx_;
};

// A transaction runs on one connection.
using Tx = Conn;

// A pool of at most `max` connections to one database file. Taking a
// connection blocks until one is free (or the context ends); it never fails
// for lack of one.
class Pool {
 public:
  // setup runs on every new connection before it is used.
  Pool(std::string path, int max, std::function<base::Error(sqlite3*)> setup);
  ~Pool();

  // Opens the first connection now, so that a file that cannot be opened
  // fails here.
  base::Error OpenFirst();
  // Runs fn with a connection of the pool.
  base::Error With(const base::Context& ctx, const std::function<base::Error(Conn&)>& fn);
  // Closes every connection; later calls fail.
  base::Error Close();
  // Number of connections open now.
  int Open();

 private:
  base::Error acquire(const base::Context& ctx, sqlite3** out);
  void release(sqlite3* db);
  base::Error openOne(sqlite3** out);

  std::string path_;
  int max_;
  std::function<base::Error(sqlite3*)> setup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sqlite3*> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace games
