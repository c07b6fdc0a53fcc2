// The game library's fixed errors and its job problems.
//
// A Problem is the library's account of why a job or a file operation failed:
// a short machine code that the page translates and retry decisions are made
// on, and a detail text for people. Where the code covers causes that call
// for different advice, a reason word tells which. Its text is the code
// alone, or the code, ": " and the detail, the reason and ": " at the
// detail's head; failed jobs keep that text in the database and parseProblem
// turns it back into the same Problem.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace games {

// Fixed errors of the library engine; callers test them with base::Is.
extern const base::Error ErrNotFound;          // "не найдено"
extern const base::Error ErrUnsafePath;        // "путь выходит за пределы папки игры"
extern const base::Error ErrAlreadyInstalled;  // "эта сборка уже установлена"
extern const base::Error ErrBusy;              // "с игрой сейчас работает загрузка"
extern const base::Error ErrNotInstalled;      // "игра ещё не установлена"
extern const base::Error ErrUpToDate;          // "эта версия уже установлена"
extern const base::Error ErrNoLaunch;          // "у сборки нет файла запуска"
extern const base::Error ErrLaunchChanged;     // "файл запуска изменён: проверьте файлы игры"
extern const base::Error ErrLaunchCanceled;    // "запуск отменён"
extern const base::Error ErrInvalid;           // "неверные данные"
extern const base::Error ErrSignIn;            // "нужен вход в аккаунт"
extern const base::Error ErrGone;              // "версии больше нет в библиотеке"
extern const base::Error ErrSourceChanged;     // "файл в папке с клиентом изменился после сверки"

// Problem codes.
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kStorage = "storage";
inline constexpr std::string_view kDisk = "disk";
inline constexpr std::string_view kNoSpace = "no_space";
inline constexpr std::string_view kBusyCode = "busy";
inline constexpr std::string_view kSignIn = "sign_in";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kUnsafePath = "unsafe_path";
inline constexpr std::string_view kManifest = "manifest";
inline constexpr std::string_view kMoveTarget = "move_target";
inline constexpr std::string_view kReadOnly = "read_only";  // a folder that cannot be written
inline constexpr std::string_view kNotFolder = "not_folder";  // a file where a folder should be
inline constexpr std::string_view kLinkNotFolder = "link_not_folder";  // a link there that leads to no folder

// Reasons of "unsafe_path" whose advice is not a link's or a mount's (remove
// it, unmount it, and try again).
inline constexpr std::string_view kMountUnknown = "mount_unknown";      // the system tells no folder's mount
inline constexpr std::string_view kOutsideLibrary = "outside_library";  // a game folder not in the library
inline constexpr std::string_view kFolderChanged = "folder_changed";    // a folder changed under a move

class Problem : public base::ErrorNode {
 public:
  Problem() = default;
  Problem(std::string code, std::string detail, std::string reason = {})
      : Code(std::move(code)), Reason(std::move(reason)), Detail(std::move(detail)) {}

  // The code alone when there is nothing to add, else code ": " PageDetail().
  std::string Error() const;
  std::string Message() const override { return Error(); }
  // What follows the code: the detail, with the reason and ": " before it.
  std::string PageDetail() const;

  friend bool operator==(const Problem& a, const Problem& b) {
    return a.Code == b.Code && a.Reason == b.Reason && a.Detail == b.Detail;
  }

  std::string Code;
  std::string Reason;  // one of the reasons above, or empty
  std::string Detail;
};

// A Problem as an error.
base::Error NewProblem(std::string_view code, std::string_view detail = {}, std::string_view reason = {});
inline base::Error ToError(const Problem& p) { return NewProblem(p.Code, p.Detail, p.Reason); }

// `err` with the reason its refusal is to be told by; its text and its kinds
// stay those of `err`. diagnose and the move's classification put it in the
// Problem they make; so do they ErrMountUnknown's.
base::Error WithReason(std::string_view reason, base::Error err);
// The reason an error carries (WithReason, ErrMountUnknown), or empty.
std::string reasonOf(const base::Error& err);

// The refusal of a game whose folder `dir` is not in the library's folder of
// games `games`: "unsafe_path" with its reason, naming both.
base::Error OutsideLibrary(std::string_view dir, std::string_view games);

// The Problem of a stored text: empty gives "internal"; otherwise the text is
// cut at the first ": " into code and detail, and a reason above at the
// detail's head (alone, or before ": ") is taken out of it.
Problem parseProblem(std::string_view text);

// Classifies an error: none stays none; a cancelled or expired context and an
// error that already holds a Problem are returned unchanged; anything else
// becomes a Problem whose detail is the error's whole text, with the reason
// the error carries.
base::Error diagnose(const base::Error& err);

// The volume or the quota is full: ENOSPC or EDQUOT in the chain, or a text
// saying so.
bool isNoSpace(const base::Error& err);
// A file is in use by another program.
bool isBusy(const base::Error& err);
// The error holds a Problem with the code "network" or "storage".
bool retryable(const base::Error& err);

}  // namespace games
