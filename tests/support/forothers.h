// A program of the build for a test to run as another user. The build tree
// may lie below a folder closed to others (a checkout in root's home, 0700),
// where a child dropped to another user cannot even start it: its exec
// fails. The program goes, as a second name or a copy, into a folder of its
// own below the temporary folder, which every folder on the way lets others
// pass; the files the sanitizers' options of this process name (their
// suppressions) go along, and the options the program is given name those.
// The runtime libraries it loads live in the system's folders.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class ProgramForOthers {
 public:
  explicit ProgramForOthers(const std::string& program) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "tavrin-others-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error_ = "mkdtemp " + tmpl + ": " + std::strerror(errno);
      return;
    }
    folder_ = tmpl;
    path_ = folder_ + "/" + fs::path(program).filename().string();
    if (::chmod(folder_.c_str(), 0755) != 0) {
      error_ = "chmod " + folder_ + ": " + std::strerror(errno);
      return;
    }
    // The way to it lets others through (a temporary folder below a closed one would not).
    for (fs::path at = fs::path(folder_).parent_path();; at = at.parent_path()) {
      struct stat st;
      if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
        error_ = at.string() + ": другим пользователям не пройти, задайте TMPDIR, открытую для них";
        return;
      }
      if (at == at.parent_path()) break;
    }
    if (!place(program, path_, 0755)) return;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* v = std::getenv(name);
      if (!v) continue;
      // name=value options, ':' between them; a suppressions file goes along.
      std::string opts, in = v;
      for (size_t at = 0; at <= in.size();) {
        size_t end = in.find(':', at);
        if (end == std::string::npos) end = in.size();
        std::string opt = in.substr(at, end - at);
        at = end + 1;
        const std::string key = "suppressions=";
        if (opt.starts_with(key) && opt.size() > key.size()) {
          const std::string copy = folder_ + "/" + name + ".supp";
          if (!place(opt.substr(key.size()), copy, 0644)) return;
          opt = key + copy;
        }
        if (!opts.empty()) opts += ":";
        opts += opt;
      }
      env_.push_back(std::string(name) + "=" + opts);
    }
  }
  ~ProgramForOthers() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  ProgramForOthers(const ProgramForOthers&) = delete;
  ProgramForOthers& operator=(const ProgramForOthers&) = delete;

  // "" once the program is ready to run, else why it is not.
  const std::string& error() const { return error_; }
  // Where it is.
  const std::string& path() const { return path_; }
  // `env` with the sanitizers' options of this process, naming the copies.
  std::vector<std::string> Env(std::vector<std::string> env) const {
    env.insert(env.end(), env_.begin(), env_.end());
    return env;
  }
  // In a child that runs as the other user: runs the program with `args`
  // (after its name) and the environment Env(env), from its own folder (the
  // test's working folder may be closed to the user). Returns 127 when
  // the exec fails.
  int Exec(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
    std::vector<std::string> all = Env(env), argv{path_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : all) e.push_back(s.data());
    e.push_back(nullptr);
    if (::chdir(folder_.c_str()) != 0) return 127;
    ::execve(path_.c_str(), a.data(), e.data());
    return 127;
  }

 private:
  // A second name of `from` at `to` when its mode lets others read it (and
  // run it, by `mode`) and no one but its owner write in it, else a copy of
  // it given `mode`: a second name in the temporary folder would let the
  // group or others reach a file they may write in (built under a loose
  // umask), which the build tree closed to them kept from them.
  bool place(const std::string& from, const std::string& to, mode_t mode) {
    struct stat st;
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::stat(to.c_str(), &st) == 0 && (st.st_mode & mode) == mode && !(st.st_mode & (S_IWGRP | S_IWOTH)))
        return true;
      ::unlink(to.c_str());  // the file's own mode is not changed for this
    }
    std::error_code ec;
    if (!std::filesystem::copy_file(from, to, ec)) {
      error_ = "copy " + from + " to " + to + ": " + ec.message();
      return false;
    }
    if (::chmod(to.c_str(), mode) != 0) {
      error_ = "chmod " + to + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  std::string folder_, path_, error_;
  std::vector<std::string> env_;
};

}  // namespace testsupport
