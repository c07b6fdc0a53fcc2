// The log of what the start did in the data folder.

#include <cstdint>

#include "app/datadir.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"

namespace app {

using namespace detail;

// Turns the finished results of the start's work on the data folder into log lines and changes
// nothing itself. Each set-aside record is taken in order: first what became of an earlier
// set-aside in its way, then the outcome of the record's own path. After the records come the
// totals from the look through the web view's profile, and logRenewed is called last.
void logDataDir(const base::Logger& log, const std::vector<SetAside>& setAside, const Tidied& t) {
  for (const SetAside& a : setAside) {
    if (!a.removed.empty())
      log.Warn("папка данных: прежнее отложенное удалено, чтобы отложить новое", {{"path", a.removed}});
    // At most one of these three is logged. With `err` set the middle one is skipped even if `to`
    // is filled, since it says the new one was put beside the old.
    if (!a.earlier.empty() && !a.earlierTo.empty())
      log.Warn("папка данных: прежнее отложенное не удалено, оно перенесено", {{"path", a.earlier}, {"to", a.earlierTo},
                                                                             {"err", a.earlierErr}});
    else if (!a.earlier.empty() && !a.to.empty() && !a.err)
      log.Warn("папка данных: прежнее отложенное не удалено, новое отложено рядом",
               {{"path", a.earlier}, {"to", a.to}, {"err", a.earlierErr}});
    else if (!a.earlier.empty())  // no name was free, or nothing went beside it
      log.Warn("папка данных: прежнее отложенное не удалено и не перенесено", {{"path", a.earlier}, {"err", a.earlierErr}});
    if (a.path.empty()) continue;  // only what gave way
    // A database file that could not be moved goes on to the `err` branch below, so no line
    // promises a new database in its place.
    if (a.database != SetAside::Database::no && !a.err) {
      log.Warn(a.database == SetAside::Database::kept
                   ? "папка данных: чужой файл при базе отложен, база остаётся прежней"
               : a.theirs ? "папка данных: чужой файл базы отложен, будет создана новая база"
                          : "папка данных: файл базы отложен вместе с чужими, будет создана новая база",
               {{"path", a.to}, {"why", a.why}});
      // Without this a kept database would also get the general line below, which says a new one
      // will replace it.
      continue;
    }
    // `err` is tested first because every later text says the move was made; those give `to`, this
    // one `path`, where the thing still is.
    if (a.err)
      log.Err(a.theirs ? "папка данных: чужое не убрано с дороги" : "папка данных: не убрано с дороги",
              {{"path", a.path}, {"why", a.why}, {"err", a.err}});
    else if (base::Is(a.why, ErrNotLookedThrough))
      log.Warn("папка данных: не просмотренная до конца папка отложена, вместо неё будет новая",
               {{"path", a.to}, {"why", a.why}});
    else if (base::Is(a.why, base::ErrOpenToOthers))
      log.Warn("папка данных: открытая другим папка отложена, вместо неё будет новая",
               {{"path", a.to}, {"why", a.why}});
    else if (!a.theirs && base::Is(a.why, base::ErrLinkRefused))
      log.Warn("папка данных: ссылка отложена, веб-вид их не делает", {{"path", a.to}, {"why", a.why}});
    else
      log.Warn("папка данных: чужое отложено, вместо него будет новое", {{"path", a.to}, {"why", a.why}});
  }
  // One line stands for the whole list: 40 folders give count 40 and the first path. The emptiness
  // check is needed because front() on an empty vector is undefined.
  if (!t.narrowed.empty())
    log.Info("папка данных: папки профиля веб-вида закрыты для записи другим",
             {{"count", static_cast<int64_t>(t.narrowed.size())}, {"path", t.narrowed.front()}});
  // narrowFile adds a file only after its mode has changed: 0664 becomes 0644, or 0600 if the file
  // has a second name.
  if (!t.narrowedFiles.empty())
    log.Info("папка данных: файлы профиля веб-вида закрыты для записи другим",
             {{"count", static_cast<int64_t>(t.narrowedFiles.size())}, {"path", t.narrowedFiles.front()}});
  // A folder can be counted here and in `narrowed` too: mode 0070 lacks the owner's rights and
  // lets the group write, and becomes 0750.
  if (!t.opened.empty())
    log.Warn("папка данных: папкам профиля веб-вида возвращены права владельца, чтобы их просмотреть",
             {{"count", static_cast<int64_t>(t.opened.size())}, {"path", t.opened.front()}});
  // Only the first failure's error is kept, set along with the first path, so `path` and `err`
  // speak of the same entry.
  if (!t.unchanged.empty())
    log.Warn("папка данных: права своих папок и файлов профиля веб-вида не изменить, они оставлены как есть "
             "(папка данных закрыта для других)",
             {{"count", static_cast<int64_t>(t.unchanged.size())}, {"path", t.unchanged.front()},
              {"err", t.unchangedErr}});
  if (!t.passedOver.empty())
    log.Warn("папка данных: чужое под именем отложенного оставлено на месте, веб-вид таких имён не использует",
             {{"count", static_cast<int64_t>(t.passedOver.size())}, {"path", t.passedOver.front()}});
  if (t.withoutProfile)
    log.Err("папка данных: профиль веб-вида в этот запуск не используется, данные страницы не сохранятся",
            {{"err", t.withoutProfile}});
  logRenewed(log, t.renewed);
}

}  // namespace app
