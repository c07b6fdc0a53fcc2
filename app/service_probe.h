// ServiceProbe: the tests' one way into AppService's private part. It names
// each inner field and step the tests reach (a field by a call that gives
// it, a step by one that runs it); the program itself never includes this.
//
//   probe(f.svc).library().db ...; probe(f.svc).kickLibrary();
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "app/service.h"

namespace app {

class ServiceProbe {
 public:
  explicit ServiceProbe(AppService& s) : s_(s) {}

#define TAVRIN_PROBE_FIELD(name) \
  auto& name() { return s_.name; }
#define TAVRIN_PROBE_STEP(name)                   \
  template <class... A>                           \
  decltype(auto) name(A&&... a) {                 \
    return s_.name(std::forward<A>(a)...);        \
  }

  TAVRIN_PROBE_FIELD(hooks)
  TAVRIN_PROBE_FIELD(version)
  TAVRIN_PROBE_FIELD(dataDir)
  TAVRIN_PROBE_FIELD(log)
  TAVRIN_PROBE_FIELD(store)
  TAVRIN_PROBE_FIELD(hub)
  TAVRIN_PROBE_FIELD(hubURL)
  TAVRIN_PROBE_FIELD(monitor)
  TAVRIN_PROBE_FIELD(xfer)
  TAVRIN_PROBE_FIELD(folders)
  TAVRIN_PROBE_FIELD(runCtx)
  TAVRIN_PROBE_FIELD(stop)
  TAVRIN_PROBE_FIELD(app)
  TAVRIN_PROBE_FIELD(main)
  TAVRIN_PROBE_FIELD(logMu)
  TAVRIN_PROBE_FIELD(lastLogged)
  TAVRIN_PROBE_FIELD(account)
  TAVRIN_PROBE_FIELD(restoring)
  TAVRIN_PROBE_FIELD(restored)
  TAVRIN_PROBE_FIELD(job)
  TAVRIN_PROBE_FIELD(publishStop)
  TAVRIN_PROBE_FIELD(manifests)
  TAVRIN_PROBE_FIELD(statSend)
  TAVRIN_PROBE_FIELD(library)
  TAVRIN_PROBE_FIELD(streams)
  TAVRIN_PROBE_FIELD(site)
  TAVRIN_PROBE_FIELD(player)
  TAVRIN_PROBE_FIELD(trayBox)
  TAVRIN_PROBE_FIELD(pageStart)
  TAVRIN_PROBE_FIELD(updateHost)
  TAVRIN_PROBE_FIELD(update)
  TAVRIN_PROBE_FIELD(updateKicks)
  TAVRIN_PROBE_FIELD(refreshing_)
  TAVRIN_PROBE_FIELD(tasks_)
  TAVRIN_PROBE_FIELD(loops_)
  TAVRIN_PROBE_STEP(spawn)
  TAVRIN_PROBE_STEP(onHubStatus)
  TAVRIN_PROBE_STEP(openURL)
  TAVRIN_PROBE_STEP(lang)
  TAVRIN_PROBE_STEP(fixedDrives)
  TAVRIN_PROBE_STEP(openFolder)
  TAVRIN_PROBE_STEP(telegramInstalled)
  TAVRIN_PROBE_STEP(pickPath)
  TAVRIN_PROBE_STEP(emit)
  TAVRIN_PROBE_STEP(restoreAccount)
  TAVRIN_PROBE_STEP(onAccount)
  TAVRIN_PROBE_STEP(accountOnHubStatus)
  TAVRIN_PROBE_STEP(openTarget)
  TAVRIN_PROBE_STEP(initPublish)
  TAVRIN_PROBE_STEP(publishBusy)
  TAVRIN_PROBE_STEP(manifest)
  TAVRIN_PROBE_STEP(releaseAction)
  TAVRIN_PROBE_STEP(reportStat)
  TAVRIN_PROBE_STEP(sendStat)
  TAVRIN_PROBE_STEP(reportJob)
  TAVRIN_PROBE_STEP(reportLaunch)
  TAVRIN_PROBE_STEP(libraryDB)
  TAVRIN_PROBE_STEP(startLibrary)
  TAVRIN_PROBE_STEP(openLibrary)
  TAVRIN_PROBE_STEP(stopLibrary)
  TAVRIN_PROBE_STEP(lib)
  TAVRIN_PROBE_STEP(applyLibraryOptions)
  TAVRIN_PROBE_STEP(downloadGrant)
  TAVRIN_PROBE_STEP(onLibraryEvent)
  TAVRIN_PROBE_STEP(kickLibrary)
  TAVRIN_PROBE_STEP(libraryLoop)
  TAVRIN_PROBE_STEP(broadcastLibrary)
  TAVRIN_PROBE_STEP(refreshCatalog)
  TAVRIN_PROBE_STEP(resumeAfterSignIn)
  TAVRIN_PROBE_STEP(allowedLibraryDir)
  TAVRIN_PROBE_STEP(folderChangeRefused)
  TAVRIN_PROBE_STEP(libraryAnswer)
  TAVRIN_PROBE_STEP(recoverLibraryMove)
  TAVRIN_PROBE_STEP(settleMove)
  TAVRIN_PROBE_STEP(movePath)
  TAVRIN_PROBE_STEP(readPendingMove)
  TAVRIN_PROBE_STEP(writePendingMove)
  TAVRIN_PROBE_STEP(clearPendingMove)
  TAVRIN_PROBE_STEP(settleEarlierMove)
  TAVRIN_PROBE_STEP(runLibraryMove)
  TAVRIN_PROBE_STEP(onMoveProgress)
  TAVRIN_PROBE_STEP(emitMove)
  TAVRIN_PROBE_STEP(reopenLibrary)
  TAVRIN_PROBE_STEP(waitSweep)
  TAVRIN_PROBE_STEP(loadCatalog)
  TAVRIN_PROBE_STEP(syncInstalled)
  TAVRIN_PROBE_STEP(catalogPackage)
  TAVRIN_PROBE_STEP(manifestOf)
  TAVRIN_PROBE_STEP(catalogTarget)
  TAVRIN_PROBE_STEP(sourceDir)
  TAVRIN_PROBE_STEP(withGame)
  TAVRIN_PROBE_STEP(managedTarget)
  TAVRIN_PROBE_STEP(applyPlayerOptions)
  TAVRIN_PROBE_STEP(setupTray)
  // Spelled out: the tests pass it a braced list of jobs.
  void updateTray(const std::vector<games::JobView>& jobs) { s_.updateTray(jobs); }
  TAVRIN_PROBE_STEP(openSection)
  TAVRIN_PROBE_STEP(quit)
  TAVRIN_PROBE_STEP(startNotifier)
  TAVRIN_PROBE_STEP(stopNotifier)
  TAVRIN_PROBE_STEP(notify)
  TAVRIN_PROBE_STEP(notifyJob)
  TAVRIN_PROBE_STEP(notifyPublish)
  TAVRIN_PROBE_STEP(text)
  TAVRIN_PROBE_STEP(trayMenu)
  TAVRIN_PROBE_STEP(backgroundWork)
  TAVRIN_PROBE_STEP(withMedia)
  TAVRIN_PROBE_STEP(withPageDocument)
  TAVRIN_PROBE_STEP(media)
  TAVRIN_PROBE_STEP(startUpdate)
  TAVRIN_PROBE_STEP(updateLoop)
  TAVRIN_PROBE_STEP(kickUpdate)
  TAVRIN_PROBE_STEP(refreshUpdate)

#undef TAVRIN_PROBE_STEP
#undef TAVRIN_PROBE_FIELD

  using manifestFetch = AppService::manifestFetch;

 private:
  AppService& s_;
};

// Found by argument-dependent lookup: probe(svc) in any test.
inline ServiceProbe probe(AppService& s) { return ServiceProbe(s); }
inline ServiceProbe probe(const std::unique_ptr<AppService>& s) { return ServiceProbe(*s); }

}  // namespace app
