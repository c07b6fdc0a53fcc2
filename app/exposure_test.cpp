// What another user opened while the data folder was open to them, and kept
// open across the start.
#include "app/exposure.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/appdata.h"
#include "app/instance.h"
#include "app/run.h"
#include "app/testbuild.h"
#include "devhub/hub/hub.h"
#include "pkg/base/files.h"
#include "tests/support/hangguard.h"
#include "tests/support/mountns.h"
#include "tests/support/tempdir.h"
#include "tests/support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

// The values a test stores, all of one length, so that one can be written
// over another in place.
constexpr char kBefore[] = "value-before";  // stored while the data folder was open
constexpr char kTheirs[] = "value-theirs";  // what the other user writes over it
constexpr char kAfter[] = "value-stored";   // what the page stores after the start
static_assert(sizeof kBefore == sizeof kTheirs && sizeof kBefore == sizeof kAfter);
// The size another user can give a file through a descriptor they keep, at
// no cost of room: a hole of 1 TiB.
constexpr off_t kVast = off_t{1} << 40;

// Stores `value` under the key "kept" in the table `table` of the SQLite
// database `path` (made when missing), as the web view keeps local storage
// (its ItemTable) and the library its records: "" or the error.
std::string store(const std::string& path, const std::string& table, const std::string& value) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  std::string err;
  if (rc == SQLITE_OK) {
    const std::string sql = "CREATE TABLE IF NOT EXISTS " + table +
                            " (key TEXT UNIQUE ON CONFLICT REPLACE PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
                            "INSERT INTO " + table + " VALUES ('kept', CAST('" + value + "' AS BLOB));";
    char* msg = nullptr;
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    if (msg) err = msg;
    sqlite3_free(msg);
  }
  if (rc != SQLITE_OK && err.empty()) err = sqlite3_errstr(rc);
  sqlite3_close(db);  // the last connection: a WAL goes into the database
  return err;
}

// What the database `path` holds under "kept" in `table`, as the page (or
// the library) reads it; the error in angle brackets.
std::string stored(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  std::string got = "<none>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT CAST(value AS TEXT) FROM " + table + " WHERE key = 'kept'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      got = std::string("<") + sqlite3_errmsg(db) + ">";
    else if (sqlite3_step(st) == SQLITE_ROW)
      got = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return got;
}

// The other user's process: it opened, while the data folder was open to
// all, a read-write and a read-only descriptor of each file and one of the
// file's folder, and keeps them across the start; told to, it writes the
// other user's value over the stored one through each read-write
// descriptor, or looks for a value through all it keeps.
class Keeper {
 public:
  explicit Keeper(std::vector<std::string> files) : files_(std::move(files)) {}
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper() {
    if (pid_ <= 0) return;
    ::close(ask_);  // it ends at the end of its commands
    ::close(answer_);
    testsupport::WaitRun(pid_);
  }

  // Starts it: "" once it holds its descriptors, else why not.
  std::string Start() {
    int ask[2], answer[2];
    if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return std::strerror(errno);
    const testsupport::Unprivileged u = testsupport::UnprivilegedUser();
    pid_ = testsupport::StartAs(u.uid, u.gid, {}, [&] {
      ::close(ask[1]);
      ::close(answer[0]);
      return serve(ask[0], answer[1]);
    });
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
    if (pid_ < 0) return "fork failed";
    const int got = call('o');
    if (got == 0) return "";
    return "the other user could not open " + which(got, {"for reading and writing", "for reading", "its folder"});
  }
  // The other user's value written over the stored one through each
  // read-write descriptor: the files where that failed ("" none).
  std::string Rewrite() { return which(call('w'), {"rewritten"}); }
  // Each file made kVast bytes long through its read-write descriptor, all
  // of it past what it held a hole: the files where that failed.
  std::string Grow() { return which(call('g'), {"grown"}); }
  // Goes on writing the stored value over itself through each read-write
  // descriptor, as fast as it can, until the next call (Still): each write
  // changes the file, though not what it holds.
  void Churn() { call('c'); }
  void Still() { call('q'); }
  // Where the other user read kAfter through what they keep ("" nowhere).
  std::string Leaks() {
    return which(call('r'), {"through its read-write descriptor", "through its read-only descriptor",
                             "opened by name through its folder's descriptor"});
  }

 private:
  // The bits of an answer (one per file and way) as text.
  std::string which(int bits, const std::vector<std::string>& ways) const {
    if (bits < 0) return "no answer from the other user's process";
    std::string out;
    for (size_t f = 0; f < files_.size(); f++)
      for (size_t w = 0; w < ways.size(); w++)
        if (bits & (1 << (f * ways.size() + w))) out += files_[f] + " " + ways[w] + "; ";
    return out;
  }
  int call(char what) {
    if (::write(ask_, &what, 1) != 1) return -1;
    pollfd p{answer_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(testsupport::kHangGuard.count())) != 1) return -1;
    int32_t got = -1;
    return ::read(answer_, &got, sizeof got) == sizeof got ? got : -1;
  }

  // The other user's side: no allocation, nothing of the test framework.
  int serve(int ask, int answer) {
    struct Held {
      int rw = -1, ro = -1, dir = -1;
      off_t at = -1;  // where the stored value is in the file
    };
    std::vector<Held> held(files_.size());
    static char buf[1 << 20];
    const size_t n = sizeof kBefore - 1;
    auto find = [&](int fd, const char* what) -> off_t {
      const ssize_t got = ::pread(fd, buf, sizeof buf, 0);
      if (got < static_cast<ssize_t>(n)) return -1;
      const void* at = ::memmem(buf, static_cast<size_t>(got), what, n);
      return at ? static_cast<const char*>(at) - buf : -1;
    };
    bool churning = false;
    for (char what;;) {
      if (churning) {
        pollfd p{ask, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) {
          for (const Held& h : held)
            if (::pwrite(h.rw, kBefore, n, h.at) != static_cast<ssize_t>(n)) return 1;
          continue;
        }
        churning = false;
      }
      if (::read(ask, &what, 1) != 1) break;
      int32_t bits = 0;
      churning = what == 'c';
      for (size_t f = 0; f < files_.size(); f++) {
        const std::string& path = files_[f];
        Held& h = held[f];
        if (what == 'o') {
          h.rw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
          h.ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          h.dir = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (h.rw >= 0) h.at = find(h.rw, kBefore);
          bits |= (h.rw < 0 || h.at < 0 ? 1 : 0) << (3 * f) | (h.ro < 0 ? 2 : 0) << (3 * f) |
                  (h.dir < 0 ? 4 : 0) << (3 * f);
        } else if (what == 'w') {
          if (::pwrite(h.rw, kTheirs, n, h.at) != static_cast<ssize_t>(n)) bits |= 1 << f;
        } else if (what == 'g') {
          if (::ftruncate(h.rw, kVast) != 0) bits |= 1 << f;
        } else if (what == 'r') {
          if (find(h.rw, kAfter) >= 0) bits |= 1 << (3 * f);
          if (find(h.ro, kAfter) >= 0) bits |= 2 << (3 * f);
          const int by = ::openat(h.dir, path.substr(path.rfind('/') + 1).c_str(), O_RDONLY | O_CLOEXEC);
          if (by >= 0 && find(by, kAfter) >= 0) bits |= 4 << (3 * f);
          if (by >= 0) ::close(by);
        }
      }
      if (::write(answer, &bits, sizeof bits) != sizeof bits) return 1;
    }
    return 0;
  }

  std::vector<std::string> files_;
  pid_t pid_ = -1;
  int ask_ = -1, answer_ = -1;
};

// The other user's process that opened the single-instance lock's file
// while the data folder was open to all and keeps it: told to, it takes the
// lock through it, or listens where the instance's socket goes (as it could
// while it might make entries there) and answers every request as a
// running instance would ("ok" or "bye").
class LockKeeper {
 public:
  LockKeeper(std::string lock, std::string socket) : lock_(std::move(lock)), socket_(std::move(socket)) {}
  LockKeeper(const LockKeeper&) = delete;
  LockKeeper& operator=(const LockKeeper&) = delete;
  ~LockKeeper() { End(); }

  // Starts it: "" once it holds the lock's file open, else why not.
  std::string Start() {
    int ask[2], answer[2];
    if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return std::strerror(errno);
    const testsupport::Unprivileged u = testsupport::UnprivilegedUser();
    pid_ = testsupport::StartAs(u.uid, u.gid, {}, [&] {
      ::close(ask[1]);
      ::close(answer[0]);
      return serve(ask[0], answer[1]);
    });
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
    if (pid_ < 0) return "fork failed";
    return call('o') == 0 ? "" : "the other user could not open " + lock_;
  }
  // Takes the lock through the kept descriptor: 0, or the errno.
  int Lock() { return call('l'); }
  // Listens at the socket's name, answering "ok" (`shown`) or "bye": 0, or the errno.
  int Listen(bool shown) { return call(shown ? 'k' : 'b'); }
  // Ends it, and with it all it holds.
  void End() {
    if (pid_ <= 0) return;
    ::close(ask_);
    ::close(answer_);
    testsupport::WaitRun(pid_);
    pid_ = -1;
  }

 private:
  int call(char what) {
    if (::write(ask_, &what, 1) != 1) return -1;
    pollfd p{answer_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(testsupport::kHangGuard.count())) != 1) return -1;
    int32_t got = -1;
    return ::read(answer_, &got, sizeof got) == sizeof got ? got : -1;
  }

  // The other user's side: no allocation, nothing of the test framework.
  int serve(int ask, int answer) {
    int lock = -1, listener = -1;
    const char* reply = nullptr;
    for (;;) {
      pollfd p[2] = {{ask, POLLIN, 0}, {listener, POLLIN, 0}};
      if (::poll(p, listener >= 0 ? 2 : 1, -1) < 0) continue;
      if (listener >= 0 && (p[1].revents & POLLIN)) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[16];
        const auto n = static_cast<ssize_t>(std::strlen(reply));
        if (c >= 0 && ::read(c, buf, sizeof buf) > 0 && ::write(c, reply, static_cast<size_t>(n)) != n) return 1;
        if (c >= 0) ::close(c);
      }
      if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
      char what;
      if (::read(ask, &what, 1) != 1) return 0;
      int32_t err = 0;
      if (what == 'o') {
        lock = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock < 0) err = errno;
      } else if (what == 'l') {
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) err = errno;
      } else {
        reply = what == 'k' ? "ok\n" : "bye\n";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
        ::umask(0);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 8) != 0)
          err = errno;
      }
      if (::write(answer, &err, sizeof err) != sizeof err) return 1;
    }
  }

  std::string lock_, socket_;
  pid_t pid_ = -1;
  int ask_ = -1, answer_ = -1;
};

class ExposureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "exposure_test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // others may reach the data folder when it lets them
    if (const char* v = std::getenv("LOCALAPPDATA")) saved_ = v;
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    saved_ ? ::setenv("LOCALAPPDATA", saved_->c_str(), 1) : ::unsetenv("LOCALAPPDATA");
    fs::remove_all(root_);
  }

  std::string dataDir() const { return root_ + "/Tavrin"; }
  std::string log() const {
    std::string s;
    EXPECT_FALSE(base::ReadFile(dataDir() + "/logs/app.log", &s));
    return s;
  }
  // The stores the test reads and writes: the page's local storage and one
  // of its IndexedDB databases in the web view's profile, and the library's
  // database, with the table each keeps its value in.
  struct Store {
    std::string path, table;
  };
  std::vector<Store> stores() const {
    const std::string w = dataDir() + "/webview/data";
    return {{w + "/localstorage/tavrin_app_0.localstorage", "ItemTable"},
            {w + "/databases/indexeddb/v1/tavrin_app_0/BA9C/IndexedDB.sqlite3", "Records"},
            {dataDir() + "/app.db", "kept"}};
  }

  // One start on the in-memory shell, quitting once its loop runs.
  base::Error startOnce() {
    app::TestSwitches t;
    t.headless = "quit";
    t.hub = hub_.URL();
    return app::run({}, t);
  }
  // The test build of the program, started headless in `mode` on the data
  // folder; its output goes to files named by `tag`.
  pid_t startProgram(const std::string& mode, const std::string& tag) {
    std::vector<std::string> env = {"LOCALAPPDATA=" + root_, std::string(app::testbuild::kHeadlessEnv) + "=" + mode,
                                    std::string(app::testbuild::kHubEnv) + "=" + hub_.URL()};
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = TAVRIN_TEST_BINARY;
    char* argv[] = {bin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = root_ + "/" + tag + ".out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  static int waitProgram(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A data folder of an earlier start, with the stored values.
  void earlierStart() {
    fs::remove_all(dataDir());
    ASSERT_FALSE(startOnce());
    for (const Store& s : stores()) {
      ASSERT_FALSE(base::MkdirAll(base::DirName(s.path), 0755));
      ASSERT_EQ(store(s.path, s.table, kBefore), "") << s.path;
    }
  }
  std::vector<std::string> storePaths() const {
    std::vector<std::string> paths;
    for (const Store& s : stores()) paths.push_back(s.path);
    return paths;
  }
  // After the start that took back what `keeper` holds: the values stay,
  // what the other user writes through it is not what the page reads, what
  // the page stores is not where they can read it, and the start after
  // copies nothing again.
  void expectTakenBack(Keeper& keeper) {
    for (const Store& s : stores()) EXPECT_EQ(stored(s.path, s.table), kBefore) << s.path;
    EXPECT_NE(log().find("msg=\"папка данных: то, что могли открыть другие, взято назад"), std::string::npos) << log();
    EXPECT_EQ(keeper.Rewrite(), "");
    for (const Store& s : stores()) EXPECT_EQ(stored(s.path, s.table), kBefore) << s.path;
    for (const Store& s : stores()) ASSERT_EQ(store(s.path, s.table, kAfter), "") << s.path;
    EXPECT_EQ(keeper.Leaks(), "");
    const auto before = inodes();
    ASSERT_FALSE(startOnce());
    for (const Store& s : stores()) {
      EXPECT_EQ(stored(s.path, s.table), kAfter) << s.path;
      EXPECT_EQ(inodes()[s.path], before.at(s.path)) << s.path << " copied again";
    }
  }

  // Everything below the data folder as "chmod -R a+rwX" leaves it.
  void openToAll() {
    ASSERT_EQ(::chmod(dataDir().c_str(), 0777), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dataDir())) {
      struct stat st;
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        ASSERT_EQ(::chmod(entry.path().c_str(), S_ISDIR(st.st_mode) ? 0777 : (st.st_mode | 0666) & 07777), 0);
      }
    }
  }
  // The inode of every regular file below the data folder.
  std::map<std::string, ino_t> inodes() const {
    std::map<std::string, ino_t> out;
    for (const auto& entry : fs::recursive_directory_iterator(dataDir())) {
      struct stat st;
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[entry.path()] = st.st_ino;
    }
    return out;
  }

  devhub::hub::Server hub_;
  std::string root_;
  std::optional<std::string> saved_;
};

// Another user opened, while the data folder was open to all (chmod -R
// a+rwX), read-write and read-only descriptors of the page's local storage,
// of an IndexedDB database and of the library's database, and descriptors of
// their folders, and keeps them across the start. However the folder was
// closed meanwhile (by the start itself; by a second launch beside the
// running instance; by a start that ended right after it closed the folder;
// by an earlier version, which left no record), the start that takes the
// lock gives those files new inodes: what the other user writes then is not
// what the page reads, and what the page stores after the start cannot be
// read through what they keep; the stored values stay; and the start after
// copies nothing again.
TEST_F(ExposureTest, WhatAnotherUserKeptOpenReachesNothingThePageUses) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can keep anything open";
  pid_t first = -1;  // the running instance of the second launch's row
  // How many starts got as far as their services (the library's database
  // open): the hub's status is logged once they run.
  auto running = [&] {
    const std::string text = log(), line = "msg=\"связь с hub\"";
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  };
  struct {
    const char* name;
    std::function<void()> before;   // with the data folder as a start left it, before it is opened to all
    std::function<void()> between;  // once the other user holds their descriptors
  } cases[] = {
      {"the start finds the data folder open", [] {}, [] {}},
      {"a second launch beside the running instance closed it",
       [&] {
         // The running instance, until a second launch brings it forward.
         const size_t earlier = running();
         first = startProgram("wait", "first");
         ASSERT_GT(first, 0);
         ASSERT_TRUE(testsupport::WaitUntil([&] { return running() > earlier; }));
       },
       [&] {
         EXPECT_EQ(waitProgram(startProgram("quit", "second")), 0);
         EXPECT_EQ(waitProgram(first), 0);
         struct stat st;
         ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0700u) << "the second launch did not close it";
       }},
      {"a start that ended right after it closed the data folder", [] {},
       [&] {
         std::vector<app::SetAside> out;
         ASSERT_FALSE(app::closeDataDir(dataDir(), &out));
       }},
      {"an earlier version closed it, with no record of it",
       [&] { ASSERT_EQ(::unlink((dataDir() + "/" + app::kRenewedMark).c_str()), 0); },
       [&] { ASSERT_EQ(::chmod(dataDir().c_str(), 0700), 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    earlierStart();
    c.before();
    openToAll();
    Keeper keeper(storePaths());
    ASSERT_EQ(keeper.Start(), "");
    c.between();

    ASSERT_FALSE(startOnce());
    expectTakenBack(keeper);
  }
}

// A data folder closed to others by its mode but open to one of them by a
// named entry of its access list (its mask lets the entry write) is open to
// them: what they kept open from then is taken back as well.
TEST_F(ExposureTest, ADataFolderOpenByItsAccessListIsTakenBackToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can keep anything open";
  earlierStart();
  openToAll();
  const std::string text = "u::rwx,u:" + std::to_string(testsupport::UnprivilegedUser().uid) + ":rwx,g::---,m::rwx,o::---";
  acl_t acl = ::acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr);
  const int set = ::acl_set_file(dataDir().c_str(), ACL_TYPE_ACCESS, acl);
  const int err = errno;
  ::acl_free(acl);
  if (set != 0 && err == ENOTSUP) GTEST_SKIP() << "the file system keeps no access lists";
  ASSERT_EQ(set, 0) << std::strerror(err);
  struct stat st;
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0770u) << "the mask stands in the group's bits";
  Keeper keeper(storePaths());
  ASSERT_EQ(keeper.Start(), "");

  ASSERT_FALSE(startOnce());
  expectTakenBack(keeper);
}

// What another user left where the mark goes while the data folder was
// open (a folder of theirs that cannot be removed) is set aside, and the
// mark is written: the start after copies nothing.
TEST_F(ExposureTest, WhatAnotherUserLeftWhereTheMarkGoesGivesWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can leave anything";
  earlierStart();
  openToAll();
  const std::string mark = dataDir() + "/" + app::kRenewedMark;
  ASSERT_EQ(testsupport::RunUnprivileged([&] {
              return ::unlink(mark.c_str()) == 0 && ::mkdir(mark.c_str(), 0755) == 0 &&
                             !base::WriteFileAtomic(mark + "/theirs", "x")
                         ? 0
                         : 1;
            }),
            0);
  Keeper keeper(storePaths());
  ASSERT_EQ(keeper.Start(), "");

  ASSERT_FALSE(startOnce());
  struct stat st;
  ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_NE(log().find("level=WARN msg=\"папка данных: чужое отложено, вместо него будет новое\" path=" + mark + ".bad"),
            std::string::npos)
      << log();
  expectTakenBack(keeper);
}

// Under umask 000 the web view makes its folders and files open to all; in a
// data folder closed all along, with the record of the last work there, no
// other user reaches them, and an ordinary start narrows them in place, as
// before: it copies nothing.
TEST_F(ExposureTest, AnOrdinaryStartUnderUmask000CopiesNothing) {
  ASSERT_FALSE(startOnce());
  for (const Store& s : stores()) {
    ASSERT_FALSE(base::MkdirAll(base::DirName(s.path), 0755));
    ASSERT_EQ(store(s.path, s.table, kBefore), "") << s.path;
  }
  // The web view's folders and files as it makes them under umask 000 (the
  // program makes its own files 0600 whatever the umask).
  for (const auto& entry : fs::recursive_directory_iterator(dataDir() + "/webview")) {
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666), 0);
  }
  const auto before = inodes();
  const mode_t umask = ::umask(0);
  base::Error e = startOnce();
  ::umask(umask);
  ASSERT_FALSE(e) << e.Message();
  const auto after = inodes();
  for (const auto& [path, ino] : before) {
    ASSERT_TRUE(after.contains(path)) << path;
    EXPECT_EQ(after.at(path), ino) << path << " was copied";
  }
  for (const Store& s : stores()) EXPECT_EQ(stored(s.path, s.table), kBefore) << s.path;
  EXPECT_EQ(log().find("взято назад"), std::string::npos) << log();
  struct stat st;
  ASSERT_EQ(::stat(stores()[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "narrowed in place";
}

// A copy that cannot be made (no room left) removes its temporary file and
// keeps the file as it was, saying so, and the record stays: the next start,
// with room again, gives the file its new inode.
TEST_F(ExposureTest, AFileThatCannotBeCopiedStaysAndTheNextStartCopiesIt) {
  const std::string d = dataDir(), storage = stores()[0].path, folder = base::DirName(storage);
  ASSERT_TRUE(fs::create_directory(d));
  // The start's preparation of the data folder, with its log outside it.
  auto prepare = [&]() -> std::string {
    std::vector<app::SetAside> out;
    app::Tidied t;
    base::Logger log;
    std::shared_ptr<base::FdSink> sink;
    fs::remove_all(root_ + "/log");
    if (base::Error e = app::closeDataDir(d, &out)) return "closeDataDir: " + e.Message();
    if (base::Error e = app::tidyDataDir(d, &out, &t)) return "tidyDataDir: " + e.Message();
    if (base::Error e = app::openLog(root_ + "/log", &log, &sink)) return "openLog: " + e.Message();
    app::logDataDir(log, out, t);
    sink->Close();
    std::string text;
    EXPECT_FALSE(base::ReadFile(root_ + "/log/app.log", &text));
    return text;
  };
  const std::string why = testsupport::InPrivateMounts([&] {
    ASSERT_EQ(::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
    prepare();
    ASSERT_FALSE(base::MkdirAll(folder, 0755));
    ASSERT_EQ(store(storage, "ItemTable", std::string(300000, 'x')), "");
    ASSERT_EQ(store(storage, "ItemTable", kBefore), "");
    // A file the walk comes to after it (its folder's name sorts after
    // "localstorage"), in a folder as open.
    const std::string later = dataDir() + "/webview/data/storage";
    ASSERT_FALSE(base::MkdirAll(later, 0777));
    ASSERT_EQ(::chmod(later.c_str(), 0777), 0);
    ASSERT_FALSE(base::WriteFileAtomic(later + "/origin", "origin", 0666));
    struct stat was;
    ASSERT_EQ(::stat(storage.c_str(), &was), 0);
    ASSERT_GT(was.st_size, 300000);
    // The rest of the room taken but for less than the file.
    struct statvfs fsInfo;
    ASSERT_EQ(::statvfs(d.c_str(), &fsInfo), 0);
    const off_t room = static_cast<off_t>(fsInfo.f_bavail) * static_cast<off_t>(fsInfo.f_frsize);
    const std::string filler(static_cast<size_t>(room - 100000), 'f');
    ASSERT_FALSE(base::WriteFileAtomic(d + "/logs-fill", filler));
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(storage.c_str(), 0666), 0);

    const std::string full = prepare();
    struct stat now;
    const std::string kept = "level=ERROR msg=\"папка данных: файл, который могли открыть другие, не заменён копией\" ";
    EXPECT_NE(full.find(kept + "path=" + storage + " err=\"write " + folder + "/" + app::kRenewingPrefix),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("no space left on device"), std::string::npos) << full;
    EXPECT_NE(full.find("следующий запуск повторит это"), std::string::npos) << full;
    EXPECT_NE(full.find("level=ERROR msg=\"папка данных: места на диске нет, остальные файлы не заменены копиями\" count=1\n"),
              std::string::npos)
        << full;
    ASSERT_EQ(::stat(later.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0700u) << "the folders are closed all the same";
    ASSERT_EQ(::stat(storage.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(stored(storage, "ItemTable"), kBefore);
    for (const auto& entry : fs::recursive_directory_iterator(d)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(app::kRenewingPrefix)) << entry.path();
    }
    EXPECT_EQ(base::QueryFile(d + "/" + app::kRenewedMark), base::FileState::Missing);

    ASSERT_EQ(::unlink((d + "/logs-fill").c_str()), 0);
    const std::string roomy = prepare();
    ASSERT_EQ(::stat(storage.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, was.st_ino) << roomy;
    EXPECT_EQ(stored(storage, "ItemTable"), kBefore);
    EXPECT_EQ(base::QueryFile(d + "/" + app::kRenewedMark), base::FileState::Exists);
    EXPECT_EQ(::umount(d.c_str()), 0);
  });
  if (!why.empty()) GTEST_SKIP() << "no private mount namespace for a small file system: " << why;
}

// Another user who keeps a read-write descriptor of the page's local storage
// made it vast and sparse: its copy keeps the holes, so it takes no room
// (and no time) but what the file holds, and it is taken back all the same.
TEST_F(ExposureTest, AVastSparseFileIsCopiedWithItsHoles) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can keep anything open";
  earlierStart();
  openToAll();
  const std::string storage = stores()[0].path;
  Keeper keeper({storage});
  ASSERT_EQ(keeper.Start(), "");
  ASSERT_EQ(keeper.Grow(), "");
  struct stat was;
  ASSERT_EQ(::stat(storage.c_str(), &was), 0);
  ASSERT_EQ(was.st_size, kVast);
  if (static_cast<off_t>(was.st_blocks) * 512 >= (off_t{1} << 20))
    GTEST_SKIP() << "the file system keeps no holes";

  ASSERT_FALSE(startOnce());
  struct stat now;
  ASSERT_EQ(::stat(storage.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_size, kVast);
  EXPECT_LT(static_cast<off_t>(now.st_blocks) * 512, off_t{1} << 20) << "the holes were filled";
  EXPECT_EQ(stored(storage, "ItemTable"), kBefore);
  expectTakenBack(keeper);
}

// Another user goes on writing through the read-write descriptors they kept,
// all through the start: however often a copy sees the file change, the
// start takes back the files all the same (the last copy, which holds what
// the file held, as nothing of the program writes it then). What they write
// after it reaches nothing the page or the library reads.
TEST_F(ExposureTest, FilesAnotherUserKeepsWritingAreTakenBackToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can keep anything open";
  earlierStart();
  // Files of some size (what a value of 2 MB left), so that each copy takes
  // long enough for a write of theirs to fall into it.
  for (const Store& s : stores()) {
    ASSERT_EQ(store(s.path, s.table, std::string(2 << 20, 'x')), "") << s.path;
    ASSERT_EQ(store(s.path, s.table, kBefore), "") << s.path;
  }
  openToAll();
  Keeper keeper(storePaths());
  ASSERT_EQ(keeper.Start(), "");
  keeper.Churn();
  base::Error e = startOnce();
  keeper.Still();
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(base::QueryFile(dataDir() + "/" + app::kRenewedMark), base::FileState::Exists) << log();
  expectTakenBack(keeper);
}

// A network cache as big as the look keeps, beside as many hub images as
// fill the rest of the walk's bound (a library browsed for long), in a data
// folder that was open to others: the page's files, which sort after the
// cache, are taken back all the same, and the work ends, recorded: the start
// after does not copy it all again.
TEST_F(ExposureTest, ABigCacheBesideManyImagesLeavesNoFileOfThePageBehind) {
  earlierStart();
  const std::string records = dataDir() + "/webview/" + app::kNetworkCache + "/Version 16/Records/x/Resource",
                    media = dataDir() + "/media";
  ASSERT_FALSE(base::MkdirAll(records, 0700));
  ASSERT_FALSE(base::MkdirAll(media, 0700));
  // The look counts the cache's four folders too.
  for (int n = 0; n < app::kMaxProfileEntries - 10; n++)
    testsupport::WriteFile(records + "/" + std::to_string(n), "r");
  for (int n = 0; n <= app::kMaxRenewEntries - app::kMaxProfileEntries + 10; n++)
    testsupport::WriteFile(media + "/" + std::to_string(n) + ".jpg", "m");
  ASSERT_EQ(::chmod(dataDir().c_str(), 0777), 0);
  const auto before = inodes();

  ASSERT_FALSE(startOnce());
  EXPECT_EQ(base::QueryFile(dataDir() + "/" + app::kRenewedMark), base::FileState::Exists) << log();
  const auto after = inodes();
  for (const Store& s : stores()) {
    EXPECT_NE(after.at(s.path), before.at(s.path)) << s.path << " kept its inode";
    EXPECT_EQ(stored(s.path, s.table), kBefore) << s.path;
  }
}

// Another user who could write in a folder of the web view's profile while
// the data folder was open left tens of thousands of files of theirs there
// (empty ones, which cost them nothing). The start sets each aside and goes
// on: it is not held up by their number (the test build of the program,
// waited for only against a hang).
TEST_F(ExposureTest, TensOfThousandsOfEntriesOfAnotherUserHoldUpNoStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can leave anything";
  constexpr int kTheirs = 50000;
  earlierStart();
  const std::string storage = dataDir() + "/webview/data/storage";
  ASSERT_FALSE(base::MkdirAll(storage, 0777));
  openToAll();
  ASSERT_EQ(testsupport::RunUnprivileged([&] {
              for (int n = 0; n < kTheirs; n++) {
                const int fd = ::open((storage + "/" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0 || ::close(fd) != 0) return 1;
              }
              return 0;
            }),
            0);

  const pid_t pid = startProgram("quit", "start");
  ASSERT_GT(pid, 0);
  int status = 0;
  const bool ended = testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitProgram(pid);
  }
  ASSERT_TRUE(ended) << "the start did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  int left = 0;
  for (const auto& entry : fs::directory_iterator(storage)) left += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 0) << "of theirs stay in the profile";
  for (const Store& s : stores()) EXPECT_EQ(stored(s.path, s.table), kBefore) << s.path;
}

// Another user opened the single-instance lock's file while the data folder
// was open to all and keeps it. The start that takes back what they could
// open gives the lock's file a new inode too: once it has ended, the lock
// they take through what they keep holds off no later start.
TEST_F(ExposureTest, ALockTakenThroughAKeptDescriptorHoldsOffNoLaterStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can keep anything open";
  earlierStart();
  openToAll();
  const std::string lock = app::Instance::LockPath(dataDir());
  LockKeeper keeper(lock, app::Instance::SocketPath(dataDir()));
  ASSERT_EQ(keeper.Start(), "");

  ASSERT_FALSE(startOnce());
  ASSERT_EQ(keeper.Lock(), 0);
  base::Error e = startOnce();
  EXPECT_FALSE(e) << e.Message();
  struct stat st;
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0)
      << base::OctalMode(st.st_mode);
}

// Another user who took the lock through a descriptor kept from then, before
// any start took it back, and listens where the instance's socket goes,
// answering as a running instance would, is not taken for one: the start
// neither ends as a second launch that was shown nor waits for them to end,
// and what it says names them.
TEST_F(ExposureTest, AnotherUsersListenerIsNoRunningInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no other user can keep anything open";
  const testsupport::Unprivileged u = testsupport::UnprivilegedUser();
  const passwd* pw = ::getpwuid(u.uid);
  const std::string owner = pw ? pw->pw_name : std::to_string(u.uid);
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "it answers that it showed its window" : "it answers that it is ending");
    earlierStart();
    openToAll();
    const std::string lock = app::Instance::LockPath(dataDir()), socket = app::Instance::SocketPath(dataDir());
    LockKeeper keeper(lock, socket);
    ASSERT_EQ(keeper.Start(), "");
    ASSERT_EQ(keeper.Lock(), 0);
    ASSERT_EQ(keeper.Listen(shown), 0);

    auto start = std::async(std::launch::async, [&] { return startOnce(); });
    const bool ended = start.wait_for(testsupport::kHangGuard) == std::future_status::ready;
    if (!ended) keeper.End();  // the start waits for the lock they hold
    base::Error e = start.get();
    ASSERT_TRUE(ended) << "the start waited for the other user to end";
    ASSERT_TRUE(e) << "the start ended as a second launch that was shown";
    EXPECT_TRUE(base::Is(e, app::ErrNoLock)) << e.Message();
    EXPECT_NE(e.Message().find(socket + " слушает процесс другого пользователя (владелец " + owner + ")"),
              std::string::npos)
        << e.Message();
  }
}

}  // namespace
