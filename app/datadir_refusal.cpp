// The refusals of the start for its data folder, in both their languages.

#include <sys/stat.h>

#include <string>

#include "app/datadir.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

using namespace detail;

const base::Error ErrDataDirRefused = base::NewError("запуск отменён");

const base::Error ErrDataDirParent = base::NewError("папку данных может подменить другой пользователь");

const base::Error ErrDataDirRelative = base::NewError("папка данных задана не полным путём");

namespace detail {

// What an entry that is not a folder is, for the refusals.
RefusalText entryKind(mode_t mode) {
  if (S_ISREG(mode)) return {"файл", "the file"};
  if (S_ISFIFO(mode)) return {"именованный канал", "the named pipe"};
  if (S_ISSOCK(mode)) return {"сокет", "the socket"};
  if (S_ISCHR(mode) || S_ISBLK(mode)) return {"файл устройства", "the device file"};
  return {"запись", "the entry"};
}

}  // namespace detail

std::string DataDirRefusal::Message() const {
  return ErrDataDirRefused.Message() + ": " + cause_.ru + "; " + fix_.ru;
}

std::vector<base::Error> DataDirRefusal::Unwrap() const { return {ErrDataDirRefused, why_}; }

namespace detail {

// The refusal of the start: its cause (naming the folder), the error it
// stands for, and what the user can do about it: name a folder of their own
// through the variable the data folder comes from, or what `fix` says.
base::Error refuse(const RefusalText& cause, const base::Error& why, const RefusalText& fix) {
  const std::string local = base::Getenv("LOCALAPPDATA");
  const std::string var = !local.empty() && local[0] == '/' ? "LOCALAPPDATA" : "XDG_DATA_HOME";
  RefusalText text{"задайте в " + var + " полным путём папку, писать в которую может только этот пользователь",
                   "set " + var + " to the full path of a folder only this user can write in"};
  if (!fix.empty()) text = text + RefusalText{", ", ", "} + fix;
  return base::MakeError<DataDirRefusal>(cause, why, text);
}

// The data folder `dir` could be swapped by another user: `why` says how.
base::Error swapRefused(const std::string& dir, const RefusalText& why, const RefusalText& fix) {
  return refuse(RefusalText{"папку данных " + dir + " может подменить другой пользователь: ",
                            "another user can swap the data folder " + dir + ": "} +
                    why,
                base::Errorf("%w: %s", ErrDataDirParent, why.ru), fix);
}

}  // namespace detail

}  // namespace app
