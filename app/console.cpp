// The consoles' hub calls, the picture read of the owner console and the
// consoles' page methods.
#include "app/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/methods.h"
#include "app/service.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "client/hubclient/pageerror.h"
#include "pkg/apitypes/console.h"
#include "pkg/apitypes/publish.h"
#include "pkg/apitypes/releases.h"
#include "pkg/apitypes/stats.h"
#include "pkg/apitypes/storage.h"

namespace app {

// Runs one hub call with the account's token under a time limit and turns the result into the form
// the page reads. The limit covers everything account->Do does, not just the request. The shape
// picks the mapping: node errors have their own, the others share the library's.
base::Error hubDo(AppService& s, base::Duration limit, const hubFunc& fn, errorShape shape) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Error e = s.account->Do([&](const std::string& token) { return fn(ctx, token); });
  cancel();
  // Taken from the error before mapping, since both mappings need the account's code beside the
  // error itself.
  std::string code = account::Code(e);
  return shape == errorShape::node ? hubclient::NodeError(e, code) : hubclient::LibError(e, code);
}

// Reads a whole picture into out, or returns an error and leaves out untouched. All checks are
// made on the open descriptor and not on the path, so replacing the file under that name after the
// open does not change what is read.
base::Error readImage(const std::string& path, std::string* out, const std::function<void()>& opened) {
  const base::Error bad = base::NewError("bad_image");
  const base::Error tooLarge = base::NewError("bad_image: файл больше 6 МБ");
  // Not blocking: a FIFO must not hold the call up before it is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // A symbolic link as the last part of the path fails here too, because of O_NOFOLLOW, and gets
  // the same error as a missing file.
  if (fd < 0) return bad;
  // Closes the descriptor on every return below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st{};
  // Opening succeeds for directories and FIFOs as well; this is where anything but a regular file
  // is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return bad;
  // Refuses a large file before the buffer is allocated. A file of exactly kMaxImageBytes passes.
  if (st.st_size > kMaxImageBytes) return tooLarge;
  // Optional hook, called after the checks and before the first byte is read. A file that grows at
  // this point is caught by the second size check.
  if (opened) opened();
  // One byte more than the limit tells a full file from one that is too long: a file at the limit
  // ends with got equal to kMaxImageBytes, a longer one fills the extra byte.
  std::string buf(static_cast<size_t>(kMaxImageBytes) + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    // A read interrupted by a signal is repeated and does not count as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return bad;
    if (n == 0) break;
    // A read may return less than was asked for, so the loop goes on until the end of the file or
    // a full buffer.
    got += static_cast<size_t>(n);
  }
  // The size from fstat may be out of date by now; the number of bytes really read decides.
  if (got > static_cast<size_t>(kMaxImageBytes)) return tooLarge;
  // Cuts off the unused zero bytes, so that out holds just the content of the file.
  buf.resize(got);
  *out = std::move(buf);
  return {};
}

// ---- page methods ----

void addConsoleMethods(std::vector<Method>& m) {
  // ---- owner console ----
  m.push_back(PageMethod("ManagedProjects", &AppService::ManagedProjects));
  // The string is the name the page calls the method by, so renaming the C++ method alone does not
  // change what the page uses.
  m.push_back(PageMethod("ManagedProject", &AppService::ManagedProject));
  m.push_back(PageMethod("SaveProjectPage", &AppService::SaveProjectPage));
  m.push_back(PageMethod("RequestProjectAccess", &AppService::RequestProjectAccess));
  m.push_back(PageMethod("SubmitProject", &AppService::SubmitProject));
  m.push_back(PageMethod("WithdrawProject", &AppService::WithdrawProject));
  m.push_back(PageMethod("PickProjectImage", &AppService::PickProjectImage));
  m.push_back(PageMethod("DeleteProjectMedia", &AppService::DeleteProjectMedia));
  m.push_back(PageMethod("CreatePackage", &AppService::CreatePackage));
  m.push_back(PageMethod("UpdatePackage", &AppService::UpdatePackage));
  m.push_back(PageMethod("DeletePackage", &AppService::DeletePackage));
  m.push_back(PageMethod("PublishVersion", &AppService::PublishVersion));
  m.push_back(PageMethod("SetCurrentVersion", &AppService::SetCurrentVersion));
  m.push_back(PageMethod("DeleteVersion", &AppService::DeleteVersion));
  m.push_back(PageMethod("VersionExecChanges", &AppService::VersionExecChanges));
  m.push_back(PageMethod("VersionFiles", &AppService::VersionFiles));
  m.push_back(PageMethod("ProjectMembers", &AppService::ProjectMembers));
  m.push_back(PageMethod("InviteMember", &AppService::InviteMember));
  m.push_back(PageMethod("RemoveMember", &AppService::RemoveMember));
  m.push_back(PageMethod("AcceptInvite", &AppService::AcceptInvite));
  // ---- administrator console ----
  m.push_back(PageMethod("AdminProjects", &AppService::AdminProjects));
  // The groups only order the source: all methods go into the same list under plain names.
  m.push_back(PageMethod("AdminSummary", &AppService::AdminSummary));
  m.push_back(PageMethod("AdminSetAccess", &AppService::AdminSetAccess));
  m.push_back(PageMethod("AdminReview", &AppService::AdminReview));
  m.push_back(PageMethod("AdminBlock", &AppService::AdminBlock));
  m.push_back(PageMethod("AdminUnpublish", &AppService::AdminUnpublish));
  m.push_back(PageMethod("AdminPublications", &AppService::AdminPublications));
  m.push_back(PageMethod("Nodes", &AppService::Nodes));
  m.push_back(PageMethod("AddNode", &AppService::AddNode));
  m.push_back(PageMethod("NodeInstall", &AppService::NodeInstall));
  m.push_back(PageMethod("UpdateNode", &AppService::UpdateNode));
  m.push_back(PageMethod("DeleteNode", &AppService::DeleteNode));
  m.push_back(PageMethod("AuditLog", &AppService::AuditLog));
  m.push_back(PageMethod("Backup", &AppService::Backup));
  // ---- application releases ----
  m.push_back(PageMethod("Releases", &AppService::Releases));
  m.push_back(PageMethod("PublishRelease", &AppService::PublishRelease));
  m.push_back(PageMethod("WithdrawRelease", &AppService::WithdrawRelease));
  m.push_back(PageMethod("SetReleaseMandatory", &AppService::SetReleaseMandatory));
  m.push_back(PageMethod("DeleteRelease", &AppService::DeleteRelease));
  // ---- usage statistics ----
  m.push_back(PageMethod("ProjectStats", &AppService::ProjectStats));
}

}  // namespace app
