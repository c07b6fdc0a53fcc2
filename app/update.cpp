// Self-update in the application: the update box with the service as its
// host (the update strip's page methods are the box's own), the wake-ups of
// the update loop and the hand-over to the supervisor after the event loop.
#include <unistd.h>

#include <string>
#include <utility>

#include "app/run.h"
#include "app/service.h"
#include "client/account/account.h"
#include "client/hubclient/hubclient.h"
#include "client/selfupdate/box.h"

namespace app {

// What the update box asks of the service.
class AppService::updateHostOf : public selfupdate::Host {
 public:
  explicit updateHostOf(AppService& s) : s_(s) {}
  void Emit(const std::string& event, const std::string& json) override { s_.emit(event, json); }
  std::string Lang() override { return s_.lang(); }
  bool PublishBusy() override { return s_.publishBusy(); }
  void Quit() override { s_.quit(); }
  base::Error DoOptional(const std::function<base::Error(const std::string& token)>& f) override {
    return s_.account->DoOptional(f);
  }
  base::Context RunContext() override { return s_.runCtx; }

 private:
  AppService& s_;
};

void AppService::startUpdate(const LaunchFlags& flags, selfupdate::StepHook swapHook) {
  updateHost = std::make_unique<updateHostOf>(*this);
  selfupdate::BoxConfig cfg;
  cfg.version = version;
  cfg.keys = releaseKeys;
  cfg.swapHook = std::move(swapHook);
  selfupdate::BoxOptions opts;
  opts.log = log;
  update = std::make_unique<selfupdate::UpdateBox>(*updateHost, selfupdate::HubOf(hub), selfupdate::FetcherOf(*xfer),
                                                   flags, std::move(cfg), std::move(opts));
}

void AppService::updateLoop(const base::Context& ctx) { update->UpdateLoop(ctx); }

void AppService::kickUpdate() {
  updateKicks.fetch_add(1);
  update->KickUpdate();
}

void AppService::refreshUpdate() { update->RefreshUpdate(); }

void AppService::restartAfterUpdate() {
  std::string cur, next;
  bool restart = false;
  update->UpdateRestart(&cur, &next, &restart);
  if (!restart) return;
  if (base::Error e = selfupdate::StartSupervisor(update->paths(), ::getpid(), cur, next, update->UpdateLockFd()))
    log.Err("обновление: сторож не запущен, новая версия откроется при следующем запуске", {{"err", e}});
}

}  // namespace app
