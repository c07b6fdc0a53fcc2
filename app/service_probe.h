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
  TAVRIN_PROBE_FIELD(log)
  TAVRIN_PROBE_FIELD(store)
  TAVRIN_PROBE_FIELD(hub)
  TAVRIN_PROBE_FIELD(xfer)
  TAVRIN_PROBE_FIELD(runCtx)
  TAVRIN_PROBE_FIELD(app)
  TAVRIN_PROBE_FIELD(main)
  TAVRIN_PROBE_FIELD(account)
  TAVRIN_PROBE_FIELD(restoring)
  TAVRIN_PROBE_FIELD(manifests)
  TAVRIN_PROBE_FIELD(statSend)
  TAVRIN_PROBE_FIELD(library)
  TAVRIN_PROBE_FIELD(player)
  TAVRIN_PROBE_FIELD(trayBox)
  TAVRIN_PROBE_FIELD(update)
  TAVRIN_PROBE_FIELD(updateKicks)
  TAVRIN_PROBE_STEP(onHubStatus)
  TAVRIN_PROBE_STEP(lang)
  TAVRIN_PROBE_STEP(openFolder)
  TAVRIN_PROBE_STEP(emit)
  TAVRIN_PROBE_STEP(restoreAccount)
  TAVRIN_PROBE_STEP(onAccount)
  TAVRIN_PROBE_STEP(accountOnHubStatus)
  TAVRIN_PROBE_STEP(openTarget)
  TAVRIN_PROBE_STEP(publishBusy)
  TAVRIN_PROBE_STEP(reportStat)
  TAVRIN_PROBE_STEP(reportJob)
  TAVRIN_PROBE_STEP(startLibrary)
  TAVRIN_PROBE_STEP(openLibrary)
  TAVRIN_PROBE_STEP(stopLibrary)
  TAVRIN_PROBE_STEP(lib)
  TAVRIN_PROBE_STEP(onLibraryEvent)
  TAVRIN_PROBE_STEP(kickLibrary)
  TAVRIN_PROBE_STEP(libraryLoop)
  TAVRIN_PROBE_STEP(recoverLibraryMove)
  TAVRIN_PROBE_STEP(movePath)
  TAVRIN_PROBE_STEP(writePendingMove)
  TAVRIN_PROBE_STEP(waitSweep)
  TAVRIN_PROBE_STEP(setupTray)
  // Spelled out: the tests pass it a braced list of jobs.
  void updateTray(const std::vector<games::JobView>& jobs) { s_.updateTray(jobs); }
  TAVRIN_PROBE_STEP(startNotifier)
  TAVRIN_PROBE_STEP(stopNotifier)
  TAVRIN_PROBE_STEP(notifyJob)
  TAVRIN_PROBE_STEP(notifyPublish)
  TAVRIN_PROBE_STEP(backgroundWork)
  TAVRIN_PROBE_STEP(withMedia)
  TAVRIN_PROBE_STEP(refreshUpdate)

#undef TAVRIN_PROBE_STEP
#undef TAVRIN_PROBE_FIELD

 private:
  AppService& s_;
};

// Found by argument-dependent lookup: probe(svc) in any test.
inline ServiceProbe probe(AppService& s) { return ServiceProbe(s); }
inline ServiceProbe probe(const std::unique_ptr<AppService>& s) { return ServiceProbe(*s); }

}  // namespace app
