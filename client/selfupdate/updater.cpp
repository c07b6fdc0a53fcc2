#include "client/selfupdate/updater.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/hubclient/hubclient.h"
#include "client/transfer/transfer.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/io.h"
#include "pkg/base/unicode.h"
#include "pkg/cas/cas.h"

namespace selfupdate {

const base::Error ErrDisabled = base::NewError("эта сборка приложения не обновляется сама");
const base::Error ErrUntrusted = base::NewError("обновление не прошло проверку");
const base::Error ErrUnavailable = base::NewError("файл обновления сейчас недоступен");
const base::Error ErrNotWritable = base::NewError("папка приложения недоступна для записи");
const base::Error ErrSharedFolder = base::NewError("папка приложения открыта для записи другим пользователям");

namespace {

template <class... A>
base::Error untrusted(std::string_view format, const A&... args) {
  return base::Errorf("%w: %s", ErrUntrusted, base::Sprintf(format, args...));
}

class clientHub : public Hub {
 public:
  explicit clientHub(std::shared_ptr<hubclient::Client> c) : c_(std::move(c)) {}
  base::Error AppUpdate(const base::Context& ctx, const std::string& token, const std::string& os,
                        const std::string& arch, const std::string& version, apitypes::AppUpdate* out) override {
    return c_->AppUpdate(ctx, token, os, arch, version, out);
  }

 private:
  std::shared_ptr<hubclient::Client> c_;
};

class nodeFetcher : public Fetcher {
 public:
  explicit nodeFetcher(transfer::Client c) : c_(std::move(c)) {}
  base::Error Download(const base::Context& ctx, const std::vector<apitypes::NodeAddr>& nodes,
                       const std::string& grant, const std::string& sha256, int64_t size, const std::string& dest,
                       std::function<void(int)> progress) override {
    return c_.Download(ctx, nodes, grant, sha256, size, dest, std::move(progress), nullptr);
  }

 private:
  transfer::Client c_;
};

std::string folderOf(const std::string& p) {
  size_t i = p.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

// A new file can be made and removed in the executable's folder.
base::Error writable(const std::string& dir) {
  std::string tmpl = dir + "/.tavrin-update-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::PathErr("open", tmpl, errno);
  ::close(fd);
  if (::unlink(tmpl.c_str()) != 0) return base::PathErr("remove", tmpl, errno);
  return {};
}

// Nobody but this user (or root) can put anything in the folder: it is
// theirs, and no one else may write in it. A sticky bit is no way out: it
// keeps others from removing this user's files, but not from making the
// update's own names (the lock, ".new", ".old") first, which this user then
// can neither use nor remove, and every update would fail at them. A folder
// that cannot be looked at is left to the probe.
base::Error ownFolder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return base::Errorf("%w: %s принадлежит другому пользователю", ErrSharedFolder, dir);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return base::Errorf("%w: %s (права %s)", ErrSharedFolder, dir, base::OctalMode(st.st_mode));
  return {};
}

// Removes a file; a missing one is no error.
base::Error removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", path, errno);
  return {};
}

}  // namespace

std::shared_ptr<Hub> HubOf(std::shared_ptr<hubclient::Client> c) { return std::make_shared<clientHub>(std::move(c)); }
std::shared_ptr<Fetcher> FetcherOf(const transfer::Client& c) { return std::make_shared<nodeFetcher>(c); }

std::string Offer::Note(const std::string& lang) const {
  release::Manifest m;
  m.Notes = Notes;
  return m.Note(lang);
}

Updater::Updater(std::shared_ptr<Hub> hub, std::shared_ptr<Fetcher> xfer, Config cfg)
    : cfg_(std::move(cfg)), hub_(std::move(hub)), xfer_(std::move(xfer)), paths_(PathsFor(cfg_.Exe)) {
  if (release::ParseVersion(cfg_.Version, nullptr) || cfg_.Keys.empty() || cfg_.Exe.empty()) return;
  release::Verifier v;
  if (release::NewVerifier(cfg_.Keys, &v)) return;
  verifier_ = std::move(v);
}

base::Error Updater::Check(const base::Context& ctx, const std::string& token, std::optional<Offer>* out) const {
  out->reset();
  if (!Enabled()) return ErrDisabled;
  apitypes::AppUpdate answer;
  if (base::Error e = hub_->AppUpdate(ctx, token, cfg_.OS, cfg_.Arch, cfg_.Version, &answer)) return e;
  if (!answer.Release) return {};
  const apitypes::AppUpdateRelease& r = *answer.Release;
  release::Manifest m;
  if (base::Error e = verifier_->VerifyAs(release::kProductDesktop, r.Signed, &m)) return untrusted("%v", e);
  if (m.OS != cfg_.OS || m.Arch != cfg_.Arch) return untrusted("выпуск собран для другой системы: %s/%s", m.OS, m.Arch);
  if (!release::Newer(m.Version, cfg_.Version))
    return untrusted("выпуск %s не новее установленной версии %s", m.Version, cfg_.Version);
  if (r.Version != m.Version) return untrusted("hub назвал версию %s, а подписана %s", r.Version, m.Version);
  Offer o;
  o.Version = m.Version;
  o.Mandatory = r.Mandatory;
  o.Draft = r.Draft;
  o.Size = m.Size;
  o.Notes = m.Notes;
  o.sha256 = m.SHA256;
  o.grant = r.Grant;
  o.nodes = r.Nodes;
  *out = std::move(o);
  return {};
}

base::Error Updater::Download(const base::Context& ctx, const Offer& offer,
                              const std::function<void(int64_t, int64_t)>& progress,
                              const std::function<void()>& started) const {
  if (!Enabled()) return ErrDisabled;
  if (offer.nodes.empty() || offer.grant.empty()) return ErrUnavailable;
  const std::string dir = folderOf(paths_.Exe);
  if (base::Error e = ownFolder(dir)) return e;
  if (base::Error e = writable(dir)) return base::Errorf("%w: %v", ErrNotWritable, e);
  // A lock file the swap would refuse fails the update now, not after the
  // whole release has been fetched.
  if (base::Error e = CheckUpdateLock(paths_.Lock)) return e;
  // From here on the start-up clean-up leaves the neighbours alone.
  (cfg_.gate ? cfg_.gate : &Gate::Process())->BeginUpdate();
  for (const std::string& old : {paths_.New, paths_.New + ".tvnpart"})
    if (base::Error e = removeIfThere(old)) return e;
  // The file arrives in a fresh folder of this process's own (made
  // exclusively, for this user only), where nobody can have put a link or a
  // file in its way, and then takes the New name by a rename, which replaces
  // whatever has that name and never follows it.
  std::string own = dir + "/.tavrin-update-XXXXXX";
  if (!::mkdtemp(own.data())) return base::Errorf("%w: %v", ErrNotWritable, base::PathErr("mkdir", own, errno));
  const std::string dest = own + "/new";
  struct Leftovers {
    const std::string& own;
    const std::string& dest;
    ~Leftovers() {
      ::unlink((dest + ".tvnpart").c_str());
      ::unlink(dest.c_str());
      ::rmdir(own.c_str());
    }
  } leftovers{own, dest};
  int64_t total = 0;
  const int64_t size = offer.Size;
  auto each = [&](int n) {
    total += n;
    if (progress) progress(std::min(total, size), size);
  };
  if (started) started();
  base::Error e = xfer_->Download(ctx, offer.nodes, offer.grant, offer.sha256, offer.Size, dest, each);
  if (base::Is(e, transfer::ErrHashMismatch)) return untrusted("скачанный файл не совпал с подписанным хешем");
  if (base::Is(e, transfer::ErrNoNode)) return base::Errorf("%w: %v", ErrUnavailable, e);
  if (e) return e;
  if (::rename(dest.c_str(), paths_.New.c_str()) != 0)
    return base::MakeError<base::PathError>("rename", dest + " " + paths_.New, base::Errno(errno));
  return {};
}

base::Error Updater::Apply(const base::Context& ctx, const Offer& offer) const {
  std::string hash;
  int64_t n = 0;
  {
    // Hashed through its descriptor; a link in its place is not followed.
    base::File f;
    if (base::Error e = base::File::OpenFile(paths_.New, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, &f)) return e;
    struct stat st;
    if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
      n = -1;
    } else if (base::Error e = cas::HashReader(ctx, f, &hash, &n)) {
      return e;
    }
  }
  if (n != offer.Size || !base::EqualFold(hash, offer.sha256)) {
    ::unlink(paths_.New.c_str());
    return untrusted("скачанный файл изменился перед установкой");
  }
  // Held from here until the new version has started or the previous one
  // is back (see Gate).
  Gate* gate = cfg_.gate ? cfg_.gate : &Gate::Process();
  if (base::Error e = gate->HoldUpdateLock(paths_.Lock, ctx, cfg_.clock)) {
    // No update can go through such a lock file, and the next one fetches
    // its file anew: what was downloaded for this one goes.
    if (base::Is(e, ErrUpdateLockRefused)) ::unlink(paths_.New.c_str());
    return e;
  }
  base::Error unflushed;
  base::Error e = Swap(paths_, cfg_.swapHook, &unflushed);
  if (e) gate->ReleaseUpdateLock();
  if (unflushed && cfg_.log) cfg_.log->Warn("обновление: замена файла приложения может не пережить сбой питания", {{"err", unflushed}});
  return e;
}

}  // namespace selfupdate
