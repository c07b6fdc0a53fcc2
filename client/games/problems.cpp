/*
 * Turns the errors of library work into Problems and carries them to and from their stored text. A
 * low-level error may first be wrapped by WithReason; diagnose then picks one code for it, takes
 * the reason through reasonOf and copies the message as the detail. Error() joins code, reason and
 * detail with ": ", and parseProblem undoes that join, so the separator and the order of the parts
 * must stay the same on both sides. The only state here is constant: the fixed errors, which are
 * matched by base::Is, and the list of reason words.
 */
#include "client/games/problems.h"

#include "client/transfer/transfer.h"
#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/unicode.h"
#include "pkg/manifest/manifest.h"
#include "platform/fs/fs.h"

namespace games {

const base::Error ErrNotFound = base::NewError("не найдено");
const base::Error ErrUnsafePath = base::NewError("путь выходит за пределы папки игры");
const base::Error ErrAlreadyInstalled = base::NewError("эта сборка уже установлена");
const base::Error ErrBusy = base::NewError("с игрой сейчас работает загрузка");
const base::Error ErrNotInstalled = base::NewError("игра ещё не установлена");
const base::Error ErrUpToDate = base::NewError("эта версия уже установлена");
const base::Error ErrNoLaunch = base::NewError("у сборки нет файла запуска");
const base::Error ErrLaunchChanged = base::NewError("файл запуска изменён: проверьте файлы игры");
const base::Error ErrLaunchCanceled = base::NewError("запуск отменён");
const base::Error ErrInvalid = base::NewError("неверные данные");
const base::Error ErrSignIn = base::NewError("нужен вход в аккаунт");
const base::Error ErrGone = base::NewError("версии больше нет в библиотеке");
const base::Error ErrSourceChanged =
    base::NewError("файл в папке с клиентом изменился после сверки");

namespace {

// parseProblem knows a reason only by this list: a word missing here would come back from the
// stored text as part of Detail, and the Problem would no longer equal the one that was stored.
constexpr std::string_view kReasons[] = {kMountUnknown, kOutsideLibrary, kFolderChanged};

// An error told by a reason: the wrapped error's text and kinds.
class reasoned : public base::ErrorNode {
 public:
  reasoned(std::string reason, base::Error err) : reason_(std::move(reason)), err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  // Hands on the wrapped error, so that diagnose can still choose the code by its kind.
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  base::Error err_;
};

}  // namespace

std::string Problem::PageDetail() const {
  if (Reason.empty()) return Detail;
  if (Detail.empty()) return Reason;
  return Reason + ": " + Detail;
}

std::string Problem::Error() const {
  const std::string d = PageDetail();
  if (d.empty()) return Code;
  return Code + ": " + d;
}

base::Error NewProblem(std::string_view code, std::string_view detail, std::string_view reason) {
  return base::MakeError<Problem>(std::string(code), std::string(detail), std::string(reason));
}

base::Error WithReason(std::string_view reason, base::Error err) {
  // A reason given to no error must not turn success into a failure.
  if (!err) return err;
  return base::MakeError<reasoned>(std::string(reason), std::move(err));
}

// A reason set by WithReason wins over the one implied by ErrMountUnknown.
std::string reasonOf(const base::Error& err) {
  if (const auto* r = base::As<reasoned>(err)) return r->reason();
  if (base::Is(err, base::ErrMountUnknown)) return std::string(kMountUnknown);
  return {};
}

// The result is already a Problem, so diagnose passes it on as it is, reason included.
base::Error OutsideLibrary(std::string_view dir, std::string_view games) {
  return NewProblem(kUnsafePath, base::Sprintf("%v: %s — папка игры вне библиотеки %s", ErrUnsafePath, dir, games),
                    kOutsideLibrary);
}

// For example, "unsafe_path: outside_library: x" is cut into "unsafe_path" and "outside_library:
// x"; the second step then leaves Reason "outside_library" and Detail "x".
Problem parseProblem(std::string_view text) {
  if (text.empty()) return Problem(std::string(kInternal), "");
  size_t cut = text.find(": ");
  if (cut == std::string_view::npos) return Problem(std::string(text), "");
  Problem p(std::string(text.substr(0, cut)), std::string(text.substr(cut + 2)));
  for (std::string_view r : kReasons) {
    const std::string_view d = p.Detail;
    // The word must end the detail or be followed by ": "; a detail such as "mount_unknown2" stays
    // whole.
    if (d == r || (d.starts_with(r) && d.substr(r.size()).starts_with(": "))) {
      p.Reason = std::string(r);
      // `d` views p.Detail, so the new string is built before the assignment replaces that text,
      // and `d` must not be read afterwards; the break sees to that.
      p.Detail = d.size() == r.size() ? std::string() : std::string(d.substr(r.size() + 2));
      break;
    }
  }
  return p;
}

bool isNoSpace(const base::Error& err) {
  if (!err) return false;
  if (platform::fs::IsDiskFull(err)) return true;
  std::string low = base::ToLower(err.Message());
  return low.find("not enough space") != std::string::npos ||
         low.find("no space left") != std::string::npos;
}

bool isBusy(const base::Error& err) { return err && platform::fs::IsBusy(err); }

// An error without a Problem gives false, so a raw error has to pass through diagnose first.
bool retryable(const base::Error& err) {
  const Problem* p = base::As<Problem>(err);
  return p && (p->Code == kNetwork || p->Code == kStorage);
}

// The first match decides, so the order of the tests matters.
base::Error diagnose(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return err;
  if (base::As<Problem>(err)) return err;
  const std::string detail = err.Message();
  const std::string reason = reasonOf(err);
  auto problem = [&](std::string_view code) { return NewProblem(code, detail, reason); };
  if (base::Is(err, ErrSignIn)) return problem(kSignIn);
  if (base::Is(err, ErrGone)) return problem(kGone);
  // A mount point inside a game folder leads elsewhere, as a link does; so
  // may a folder whose mount cannot be told.
  if (base::Is(err, ErrUnsafePath) || base::Is(err, manifest::ErrPath) || base::Is(err, base::ErrOtherFileSystem) ||
      base::Is(err, base::ErrMountUnknown))
    return problem(kUnsafePath);
  if (base::Is(err, manifest::ErrManifest)) return problem(kManifest);
  if (isNoSpace(err)) return problem(kNoSpace);
  if (isBusy(err)) return problem(kBusyCode);
  if (base::Is(err, transfer::ErrNoNode) || base::Is(err, transfer::ErrHashMismatch) ||
      base::Is(err, transfer::ErrGrantExpired))
    return problem(kStorage);
  // Comes after the narrower tests: a full disk reported inside a PathError has to give
  // "no_space", not "disk".
  if (base::As<base::PathError>(err)) return problem(kDisk);
  return problem(kInternal);
}

}  // namespace games
