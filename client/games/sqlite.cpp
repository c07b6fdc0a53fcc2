/*
 * Lends SQLite connections for the length of one callback and turns SQLite's result codes into
 * errors. Pool::With takes a connection from acquire, wraps it in a Conn for the callback, then
 * rolls back what was left open and hands the connection to release. Inside the callback, Conn
 * prepares statements, Stmt binds and steps them, and Rows or Row copy the columns out. Those
 * objects point back to the Conn on With's stack, so they must be gone before the callback
 * returns. mu_ guards the pool's idle list, open count and closed flag.
 */
#include "client/games/sqlite.h"

#include <sqlite3.h>

#include <climits>

#include "pkg/base/format.h"

namespace games {

const base::Error ErrNoRows = base::NewError("sql: no rows in result set");

// Code 5 with the text "database is locked" reads "database is locked (5)".
std::string SQLiteError::Message() const { return base::Sprintf("%s (%d)", msg_, code_); }

namespace {

// db may be null, and then the generic text for rc is used. The text is copied into a string
// because the connection's own buffer changes with later calls and goes away when it is closed.
// Masking with 0xff compares primary codes: the extended code 2067 becomes 19, a constraint
// failure.
base::Error sqliteErr(sqlite3* db, int rc) {
  // The connection's message tells more, when it is about this failure.
  std::string msg = (db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) ? sqlite3_errmsg(db)
                                                                        : sqlite3_errstr(rc);
  return base::MakeError<SQLiteError>(rc, std::move(msg));
}

// Keeps a connection interruptible by a context while it is lent out.
struct Interrupter {
  std::mutex mu;
  sqlite3* db = nullptr;
  // The lock is held across the interrupt, so disarm waits for one in progress. Once disarm
  // returns, a late cancellation can no longer hit a connection that already serves another
  // caller.
  void interrupt() {
    std::lock_guard<std::mutex> l(mu);
    if (db) sqlite3_interrupt(db);
  }
  void disarm() {
    std::lock_guard<std::mutex> l(mu);
    db = nullptr;
  }
};

}  // namespace

// ---- Conn -------------------------------------------------------------------

base::Error Conn::fail(int rc) const {
  // An interrupted call gives the context's error, so callers see the cancellation itself. If the
  // context has not ended, SQLite's own error is returned.
  if ((rc & 0xff) == SQLITE_INTERRUPT)
    if (base::Error e = ctx_.Err()) return e;
  return sqliteErr(db_, rc);
}

// Compiles the first statement of sql; text after it is ignored. *out is replaced only on success,
// which finalizes the statement it held.
base::Error Conn::Prepare(std::string_view sql, Stmt* out) {
  if (base::Error e = ctx_.Err()) return e;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(rc);
  }
  *out = Stmt();
  out->conn_ = this;
  out->st_ = st;
  return {};
}

base::Error Conn::Exec(std::string_view sql, std::initializer_list<Value> args, int64_t* changes) {
  Stmt st;
  if (base::Error e = Prepare(sql, &st)) return e;
  return st.Exec(args, changes);
}

base::Error Conn::ExecScript(std::string_view sql) {
  if (base::Error e = ctx_.Err()) return e;
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise. The script stops
  // at its first failing statement, and earlier ones stay in effect unless a transaction surrounds
  // them.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  return {};
}

base::Error Conn::Query(std::string_view sql, std::initializer_list<Value> args, Rows* out) {
  *out = Rows();
  if (base::Error e = Prepare(sql, &out->stmt_)) return e;
  if (base::Error e = out->stmt_.bind(args.begin(), args.size())) {
    // Drops the half-bound statement, so that Next on these rows returns false instead of running
    // it.
    out->stmt_ = Stmt();
    return e;
  }
  return {};
}

// A failure to prepare or bind is kept in the Row and comes out of its Scan, so callers check one
// error.
Row Conn::QueryRow(std::string_view sql, std::initializer_list<Value> args) {
  Row r;
  r.err_ = Query(sql, args, &r.rows_);
  return r;
}

// The value belongs to this connection, so read it in the same With callback as the insert.
int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

// ---- Stmt -------------------------------------------------------------------

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_) {
  // Clearing the source keeps its destructor from finalizing the same statement twice.
  o.st_ = nullptr;
  o.conn_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    conn_ = o.conn_;
    st_ = o.st_;
    o.st_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

base::Error Stmt::bind(const Value* args, size_t n) {
  // SQLite refuses to bind to a statement that has been stepped and not reset. Reset keeps the old
  // values, so they are cleared separately.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  // SQLite would treat a missing parameter as NULL without complaint, so a wrong count is refused
  // here.
  if (static_cast<int>(n) != sqlite3_bind_parameter_count(st_))
    return base::Errorf("sql: ожидалось %d параметров, передано %d",
                        sqlite3_bind_parameter_count(st_), static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    // SQLite numbers parameters from 1: args[0] goes to parameter 1.
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& v = args[i].get();
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(st_, idx);
    } else if (auto* iv = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st_, idx, *iv);
    } else if (auto* sv = std::get_if<std::string_view>(&v)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text or bytes need to
      // live only until bind returns.
      rc = sqlite3_bind_text64(st_, idx, sv->data(), sv->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* bv = std::get_if<const Bytes*>(&v)) {
      const std::string& d = (*bv)->data;
      rc = sqlite3_bind_blob64(st_, idx, d.data(), d.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return conn_->fail(rc);
  }
  return {};
}

base::Error Stmt::Exec(std::initializer_list<Value> args, int64_t* changes) {
  return Exec(std::vector<Value>(args), changes);
}

base::Error Stmt::Exec(const std::vector<Value>& args, int64_t* changes) {
  if (base::Error e = conn_->ctx().Err()) return e;
  if (base::Error e = bind(args.data(), args.size())) return e;
  int rc;
  // Rows the statement yields are discarded; stepping goes on until it is done or fails.
  while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
  }
  base::Error err;
  if (rc != SQLITE_DONE) err = conn_->fail(rc);
  // Resets after a failure too, so the statement does not stay active and can be run again.
  sqlite3_reset(st_);
  if (!err && changes) *changes = sqlite3_changes64(conn_->handle());
  return err;
}

// ---- Rows and Row -----------------------------------------------------------

bool Rows::Next() {
  // done_ also prevents a step after the end, which would start the query over from its first row.
  if (done_ || !stmt_.st_) return false;
  if (base::Error e = stmt_.conn_->ctx().Err()) {
    err_ = e;
    done_ = true;
    return false;
  }
  int rc = sqlite3_step(stmt_.st_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) err_ = stmt_.conn_->fail(rc);
  return false;
}

base::Error Rows::Scan(std::initializer_list<Dest> dests) {
  sqlite3_stmt* st = stmt_.st_;
  if (!st || done_) return base::NewError("sql: нет текущей строки");
  if (static_cast<int>(dests.size()) != sqlite3_column_count(st))
    return base::Errorf("sql: ожидалось %d столбцов, передано %d", sqlite3_column_count(st),
                        static_cast<int64_t>(dests.size()));
  int col = 0;
  base::Error err;
  for (const Dest& d : dests) {
    const int type = sqlite3_column_type(st, col);
    if (auto* p = std::get_if<int64_t*>(&d)) {
      **p = sqlite3_column_int64(st, col);
    } else if (auto* p = std::get_if<int*>(&d)) {
      int64_t v = sqlite3_column_int64(st, col);
      // 3000000000 exceeds INT_MAX (2147483647): the destination stays untouched and the error
      // names the column, counted from 0. The remaining columns are still filled, and the first
      // such error is returned.
      if (v < INT_MIN || v > INT_MAX) {
        if (!err) err = base::Errorf("sql: столбец %d: число %d не помещается", col, v);
      } else {
        **p = static_cast<int>(v);
      }
    } else if (auto* p = std::get_if<bool*>(&d)) {
      **p = sqlite3_column_int64(st, col) != 0;
    } else if (auto* p = std::get_if<std::string*>(&d)) {
      // The text is fetched before its length, since fetching may convert the value and change its
      // byte count. NULL gives an empty string.
      const unsigned char* t = sqlite3_column_text(st, col);
      int n = sqlite3_column_bytes(st, col);
      (*p)->assign(t ? reinterpret_cast<const char*>(t) : "", t ? static_cast<size_t>(n) : 0);
    } else if (auto* p = std::get_if<Bytes*>(&d)) {
      // SQLite returns a null pointer for NULL and for a zero-length blob; both give empty data.
      const void* b = sqlite3_column_blob(st, col);
      int n = sqlite3_column_bytes(st, col);
      (*p)->data.assign(b ? static_cast<const char*>(b) : "", b ? static_cast<size_t>(n) : 0);
    }
    (void)type;
    ++col;
  }
  return err;
}

void Rows::Close() {
  done_ = true;
  stmt_ = Stmt();
}

// Works once: Close ends the query after the row is read, so a second Scan reports ErrNoRows.
// Further rows are ignored.
base::Error Row::Scan(std::initializer_list<Dest> dests) {
  if (err_) return err_;
  if (!rows_.Next()) {
    if (base::Error e = rows_.Err()) return e;
    return ErrNoRows;
  }
  base::Error e = rows_.Scan(dests);
  rows_.Close();
  return e;
}

// ---- Pool -------------------------------------------------------------------

Pool::Pool(std::string path, int max, std::function<base::Error(sqlite3*)> setup)
    : path_(std::move(path)), max_(max < 1 ? 1 : max), setup_(std::move(setup)) {}

// Lent connections must be back by now, because release uses the pool's mutex and list.
Pool::~Pool() { base::Drop(Close(), "cleanup"); }

base::Error Pool::openOne(sqlite3** out) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking, which relies on the pool lending a connection to one
  // caller at a time. NOFOLLOW refuses a path that goes through a symbolic link.
  int rc = sqlite3_open_v2(path_.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    base::Error e = sqliteErr(db, rc);
    // A failed open can still leave a handle to close; its message is read first. Closing null
    // does nothing.
    sqlite3_close(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  if (setup_) {
    if (base::Error e = setup_(db)) {
      sqlite3_close(db);
      return e;
    }
  }
  *out = db;
  return {};
}

base::Error Pool::OpenFirst() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::NewError("sql: база закрыта");
    if (open_ > 0) return {};
    ++open_;  // reserve the slot while opening
  }
  sqlite3* db = nullptr;
  base::Error err = openOne(&db);
  std::lock_guard<std::mutex> l(mu_);
  if (err) {
    --open_;
    cv_.notify_one();
    return err;
  }
  idle_.push_back(db);
  cv_.notify_one();
  return {};
}

// Prefers an idle connection, then opens a new one while open_ is below max_, and otherwise waits.
// Each wake-up starts again with the closed and context checks.
base::Error Pool::acquire(const base::Context& ctx, sqlite3** out) {
  std::unique_lock<std::mutex> l(mu_);
  uint64_t cb = 0;
  bool registered = false;
  for (;;) {
    if (closed_) {
      l.unlock();
      if (registered) ctx.RemoveCallback(cb);
      return base::NewError("sql: база закрыта");
    }
    if (base::Error e = ctx.Err()) {
      l.unlock();
      if (registered) ctx.RemoveCallback(cb);
      return e;
    }
    if (!idle_.empty()) {
      *out = idle_.back();
      idle_.pop_back();
      break;
    }
    if (open_ < max_) {
      // The slot is counted before unlocking, so parallel callers cannot exceed max_ while this
      // one opens its file. A failed open gives it back and wakes a waiter.
      ++open_;
      l.unlock();
      if (registered) ctx.RemoveCallback(cb);
      base::Error err = openOne(out);
      if (err) {
        std::lock_guard<std::mutex> g(mu_);
        --open_;
        cv_.notify_one();
      }
      return err;
    }
    if (!registered) {
      // Wake up when the context ends while waiting for a free connection.
      l.unlock();
      // Registered without the lock, since the callback takes mu_ itself. The loop then checks
      // everything again, because a connection may have been released meanwhile.
      cb = ctx.OnDone([this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      });
      registered = true;
      l.lock();
      continue;
    }
    cv_.wait(l);
  }
  l.unlock();
  if (registered) ctx.RemoveCallback(cb);
  return {};
}

void Pool::release(sqlite3* db) {
  std::lock_guard<std::mutex> l(mu_);
  // A connection that was lent out when the pool closed is closed here on its return.
  if (closed_) {
    sqlite3_close(db);
    --open_;
  } else {
    idle_.push_back(db);
  }
  cv_.notify_one();
}

// Calling With again inside fn needs a second connection; with max_ at 1 it waits for the one its
// own caller holds, until the context ends.
base::Error Pool::With(const base::Context& ctx, const std::function<base::Error(Conn&)>& fn) {
  sqlite3* db = nullptr;
  if (base::Error e = acquire(ctx, &db)) return e;
  // Shared with the callback, so the mutex stays alive for as long as the callback does.
  auto guard = std::make_shared<Interrupter>();
  guard->db = db;
  uint64_t cb = ctx.OnDone([guard] { guard->interrupt(); });
  Conn c(db, ctx);
  base::Error err = fn(c);
  // Disarmed before the rollback, so a cancellation arriving now cannot interrupt it.
  guard->disarm();
  ctx.RemoveCallback(cb);
  // A transaction left open by a failed body must not stay with the connection.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  release(db);
  return err;
}

base::Error Pool::Close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {};
    closed_ = true;
    // Takes the idle connections out under the lock and closes them after it is dropped. Waiters
    // are woken to find the pool closed.
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  base::Error first;
  for (sqlite3* db : idle) {
    int rc = sqlite3_close(db);
    // Keeps the first failure but goes on closing the rest.
    if (rc != SQLITE_OK && !first) first = sqliteErr(nullptr, rc);
  }
  return first;
}

// Counts idle and lent connections, and slots whose file is still being opened.
int Pool::Open() {
  std::lock_guard<std::mutex> l(mu_);
  return open_;
}

}  // namespace games
