// AppService: the one object the window shell binds to the page. Its public
// face is the page methods it answers itself, the page's operations (called
// by id, see methods.h), and the few calls the shell and the start-up make;
// its private part holds the state and the inner steps of every area of the
// application. The page methods that an area object answers alone (streams,
// the vote site, the player, publishing, self-update) are that object's own
// methods, bound to it in the method table (methods.cpp).
//
// Page methods run on the shell's worker threads, several at a time. A
// failing method answers a short page code ("signed_out"), or a code, ": "
// and a detail; SaveSettings and OpenInBrowser answer their own texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/firstanswers.h"
#include "app/launch.h"
#include "app/library.h"
#include "app/manifests.h"
#include "app/traystate.h"
#include "client/games/library.h"
#include "client/games/move.h"
#include "client/selfupdate/selfupdate.h"
#include "client/streampics/streampics.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/sync.h"
#include "platform/shell/shell.h"

// The areas the service holds; their headers come with the files that use
// them.
namespace account {
class Manager;
struct Snapshot;
struct Target;
}  // namespace account
namespace apitypes {
struct AdminProjects;
struct AdminProjectUpdate;
struct AdminSummary;
struct AppRelease;
struct AppReleases;
struct AuditPage;
struct BackupStatus;
struct ExecChanges;
struct InviteCreated;
struct ManagedProjects;
struct Members;
struct Node;
struct NodeCreate;
struct NodeInstall;
struct NodeList;
struct NodeUpdate;
struct PackageCreate;
struct PackageUpdate;
struct PageUpdate;
struct ProjectBlock;
struct ProjectDecision;
struct ProjectStats;
struct Projects;
struct Publications;
struct Sessions;
}  // namespace apitypes
namespace hubclient {
class Client;
}
namespace hubstatus {
class Monitor;
struct Status;
}  // namespace hubstatus
namespace player {
class Player;
}
namespace publish {
class Job;
}
namespace secretstore {
class Store;
}
namespace selfupdate {
class Host;
class UpdateBox;
}  // namespace selfupdate
namespace streams {
class State;
}
namespace transfer {
class Client;
}
namespace votesite {
class State;
}
namespace workdirs {
class Store;
}
namespace guard {
class Guard;
}

namespace app {

namespace shell = platform::shell;

struct AppInfo;
struct EmailResult;
struct Method;

class AppService {
 public:
  // What only tests change in the service, given to newAppService: the test
  // build of the program sets the first two, the tests any. The program users
  // run passes none.
  struct TestHooks {
    streampics::Options pictures;    // the picture store's (picturesForTests, run.h)
    selfupdate::StepHook swapSteps;  // called between the update swap's steps
    selfupdate::StepHook callSteps;  // called before each page call, as "call:<method>"
    games::DB* reportDB = nullptr;   // the database reportJob reads when set
    // The pause between two tries of a usage event.
    base::Duration statRetryPause = std::chrono::seconds(20);
    // Gets the debug records, which the application log leaves out.
    std::function<void(const std::string& line)> debugLog;
    // The library loop's timings: the first round, the rounds after, the rest
    // after a wake-up.
    base::Duration loopFirst = std::chrono::seconds(5);
    base::Duration loopEvery = std::chrono::minutes(5);
    base::Duration loopRest = std::chrono::milliseconds(200);
    games::Env engineEnv;                                 // the library engine's environment
    games::TestHooks engine;                              // the library engine's
    std::function<void(games::MoveOptions&)> moveHook;  // sees the options of a library move
  };

  ~AppService();

  // ---- for the shell and the start-up (run.cpp) ----
  base::Error ServiceStartup(const base::Context& shellCtx);
  base::Error ServiceShutdown();
  // Waits for the background loops that ServiceStartup started (after the
  // shell's loop has returned).
  void waitLoops();
  // After the event loop: starts the supervisor when an update was installed.
  void restartAfterUpdate();
  // Hands the service the shell and its main window and builds the tray in
  // the language; before the shell's loop runs.
  void attachShell(shell::App* app, shell::Window* main, const std::string& language);
  // The page's calls as the shell takes them: the dispatcher, which first
  // sends again the events the starting page could have missed.
  shell::CallHandler pageCalls();
  // The shell's raw-message handler: the player page's request to open its
  // stream in the browser.
  void onWindowMessage(shell::WindowID from, const std::string& message, const shell::MessageOrigin& origin);
  // Brings the main window to the front (a second launch of the program).
  void focusMain();
  // The service's run: ends at shutdown (set by ServiceStartup).
  base::Context runContext() const { return runCtx; }
  const base::Logger& logger() const { return log; }

  // ---- page methods: the core ----
  AppInfo Info();
  settings::Settings Settings();
  base::Error SaveSettings(const settings::Settings& in, settings::Settings* out);
  hubstatus::Status HubStatus();
  hubstatus::Status CheckHub();
  base::Error OpenInBrowser(const std::string& link);

  // ---- page methods: the account (account.cpp) ----
  account::Snapshot Account();
  account::Snapshot RefreshAccount();
  base::Error SignIn(const std::string& provider);
  EmailResult SignInEmail(const std::string& email, const std::string& lang);
  EmailResult SubmitEmailCode(const std::string& code);
  base::Error OpenSignIn(bool inBrowser);
  base::Error CopySignInLink();
  void CancelSignIn();
  void SignOut();
  base::Error Devices(apitypes::Sessions* out);
  base::Error RevokeDevice(int64_t id);
  base::Error UnlinkIdentity(const std::string& provider);
  base::Error MyProjects(apitypes::Projects* out);

  // ---- page method: the tray (tray.cpp) ----
  void SetLanguage(const std::string& lang);

  // ---- page methods: the owner console (owner.cpp) ----
  base::Error ManagedProjects(apitypes::ManagedProjects* out);
  base::Error ManagedProject(int64_t projectID, apitypes::ProjectDetails* out);
  base::Error SaveProjectPage(int64_t projectID, const apitypes::PageUpdate& page, apitypes::ProjectDetails* out);
  base::Error RequestProjectAccess(int64_t projectID, apitypes::ProjectDetails* out);
  base::Error SubmitProject(int64_t projectID, apitypes::ProjectDetails* out);
  base::Error WithdrawProject(int64_t projectID, apitypes::ProjectDetails* out);
  base::Error PickProjectImage(int64_t projectID, const std::string& kind, PickedMedia* out);
  base::Error DeleteProjectMedia(int64_t mediaID);
  base::Error CreatePackage(int64_t projectID, const apitypes::PackageCreate& req, apitypes::Package* out);
  base::Error UpdatePackage(int64_t packageID, const apitypes::PackageUpdate& req, apitypes::Package* out);
  base::Error DeletePackage(int64_t packageID);
  base::Error PublishVersion(int64_t versionID, const std::string& changelog, apitypes::Version* out);
  base::Error SetCurrentVersion(int64_t versionID, apitypes::Package* out);
  base::Error DeleteVersion(int64_t versionID, apitypes::Package* out);
  base::Error VersionExecChanges(int64_t versionID, apitypes::ExecChanges* out);
  base::Error VersionFiles(int64_t versionID, const std::string& filter, bool execsOnly, int64_t offset,
                           int64_t limit, app::VersionFiles* out);
  base::Error ProjectMembers(int64_t projectID, apitypes::Members* out);
  base::Error InviteMember(int64_t projectID, apitypes::InviteCreated* out);
  base::Error RemoveMember(int64_t projectID, int64_t userID);
  base::Error AcceptInvite(const std::string& code, apitypes::ManagedProject* out);

  // ---- page methods: the administrator console (admin.cpp) ----
  base::Error AdminProjects(const std::string& filter, const std::string& q, int64_t offset,
                            apitypes::AdminProjects* out);
  base::Error AdminSummary(apitypes::AdminSummary* out);
  base::Error AdminSetAccess(int64_t projectID, const apitypes::AdminProjectUpdate& req,
                             apitypes::ProjectDetails* out);
  base::Error AdminReview(int64_t projectID, const apitypes::ProjectDecision& req, apitypes::ProjectDetails* out);
  base::Error AdminBlock(int64_t projectID, const apitypes::ProjectBlock& req, apitypes::ProjectDetails* out);
  base::Error AdminUnpublish(int64_t projectID, apitypes::ProjectDetails* out);
  base::Error AdminPublications(apitypes::Publications* out);
  base::Error Nodes(apitypes::NodeList* out);
  base::Error AddNode(const apitypes::NodeCreate& req, apitypes::NodeInstall* out);
  base::Error NodeInstall(int64_t nodeID, apitypes::NodeInstall* out);
  base::Error UpdateNode(int64_t nodeID, const apitypes::NodeUpdate& req, apitypes::Node* out);
  base::Error DeleteNode(int64_t nodeID, bool force);
  base::Error AuditLog(const std::string& group, const std::string& q, int64_t before, apitypes::AuditPage* out);
  base::Error Backup(apitypes::BackupStatus* out);

  // ---- page methods: application releases (releases.cpp); a successful
  // change re-checks this application's update ----
  base::Error Releases(apitypes::AppReleases* out);
  base::Error PublishRelease(int64_t releaseID, apitypes::AppRelease* out);
  base::Error WithdrawRelease(int64_t releaseID, apitypes::AppRelease* out);
  base::Error SetReleaseMandatory(int64_t releaseID, bool mandatory, apitypes::AppRelease* out);
  base::Error DeleteRelease(int64_t releaseID);

  // ---- page method: usage statistics (stats.cpp) ----
  base::Error ProjectStats(int64_t projectID, int64_t days, apitypes::ProjectStats* out);

  // ---- page methods: the library front ----
  // The library's jobs and games (library.cpp).
  std::vector<games::JobView> Downloads();
  base::Error InstalledGames(std::vector<games::Game>* out);
  // Folder choice (libfolder.cpp).
  LibraryState Library();
  std::vector<LibraryChoice> LibraryChoices();
  LibraryChoice PickLibraryDir();
  base::Error SetLibraryDir(const std::string& dir, LibraryState* out);
  // Moving the library (libmove.cpp).
  app::LibraryMove LibraryMove();
  base::Error PlanLibraryMove(const std::string& dir, LibraryMovePlan* out);
  base::Error MoveLibrary(const std::string& dir, app::LibraryMove* out);
  app::LibraryMove CancelLibraryMove();
  // Retry and reset (libreset.cpp).
  base::Error RetryLibrary(LibraryState* out);
  base::Error ResetLibrary(const std::string& dir, LibraryState* out);
  // Catalog and install planning (catalog.cpp).
  base::Error Catalog(bool force, apitypes::Catalog* out);
  base::Error CatalogPage(int64_t projectID, apitypes::CatalogPage* out);
  std::string PickClientFolder();
  base::Error PlanInstall(int64_t packageID, const std::string& clientDir, InstallPlan* out);
  // Game operations (gameops.cpp).
  base::Error Install(int64_t packageID, const std::string& clientDir);
  base::Error InstallForReview(int64_t projectID, int64_t packageID);
  base::Error UpdateGame(int64_t gameID);
  base::Error VerifyGame(int64_t gameID);
  base::Error UninstallGame(int64_t gameID);
  base::Error PlayGame(int64_t gameID);
  base::Error OpenGameFolder(int64_t gameID);
  base::Error OpenLibraryFolder();
  base::Error PauseDownload(int64_t jobID);
  base::Error ResumeDownload(int64_t jobID);
  base::Error CancelDownload(int64_t jobID);
  base::Error CacheInfo(app::CacheInfo* out);
  base::Error ClearCache(int64_t* freed);

 private:
  // The method table binds the page methods of the area objects below
  // (streams, site, player, job, update) to them directly.
  friend const std::vector<Method>& Methods();
  friend base::Error newAppService(std::string version, std::string dataDir, base::Logger log,
                                   std::shared_ptr<settings::Store> store, std::shared_ptr<hubclient::Client> hub,
                                   std::shared_ptr<secretstore::Store> secrets, const LaunchFlags& flags,
                                   std::unique_ptr<AppService>* out, const TestHooks& hooks);
  friend shell::Handler assetChain(AppService& s, const guard::Guard& g);
  friend base::Error hubDo(AppService& s, base::Duration limit, const hubFunc& fn, errorShape shape);
  // The tests reach the internals below through ServiceProbe
  // (service_probe.h) only.
  friend class ServiceProbe;
  friend shell::CallHandler Dispatcher(AppService& s);

  AppService() = default;
  void spawn(std::function<void()> f);

  TestHooks hooks;

  // ---- the core (service.cpp, desktop.cpp) ----
  std::string version;
  std::string dataDir;
  base::Logger log;
  std::shared_ptr<settings::Store> store;
  std::shared_ptr<hubclient::Client> hub;
  std::string hubURL;
  std::unique_ptr<hubstatus::Monitor> monitor;
  std::shared_ptr<transfer::Client> xfer;
  std::shared_ptr<workdirs::Store> folders;
  base::Context runCtx = base::Context::Background();
  base::CancelFunc stop;
  std::atomic<shell::App*> app{nullptr};
  std::atomic<shell::Window*> main{nullptr};
  std::mutex logMu;
  std::string lastLogged;
  void onHubStatus(const hubstatus::Status& s);
  // For the other areas.
  base::Error openURL(const std::string& address);
  std::string lang();
  std::vector<std::string> fixedDrives();
  base::Error openFolder(const std::string& path);
  bool telegramInstalled();
  std::string pickPath(shell::PickOptions o);
  void emit(const std::string& name, const std::string& json);

  // ---- the account (account.cpp) ----
  std::unique_ptr<account::Manager> account;
  // Set at start-up while the saved session is restored, until `restored`
  // closes: a download grant asked for meanwhile waits for the restore, so
  // that a resumed job does not fail for want of a session it is about to have.
  std::atomic<bool> restoring{false};
  doneSignal restored;
  // Restores the saved session (20 s at most), then closes `restored`.
  void restoreAccount(const base::Context& ctx);
  void onAccount(const account::Snapshot& s);
  void accountOnHubStatus(const hubstatus::Status& s);
  void openTarget(const account::Target& t, bool inBrowser);

  // ---- publishing (publish.cpp); the page methods go to the job ----
  std::unique_ptr<publish::Job> job;  // built with the service, destroyed before the account
  base::CancelFunc publishStop;       // ends the publish tasks at shutdown
  void initPublish();
  // True while the publish job scans, prepares or uploads.
  bool publishBusy() const;

  // ---- consoles (console.cpp, owner.cpp, admin.cpp, releases.cpp, stats.cpp) ----
  manifestCache manifests;
  // A version's file list: from the cache (with a session) or fetched and parsed.
  base::Error manifest(int64_t versionID, std::shared_ptr<const fileList>* out);
  base::Error releaseAction(const std::function<base::Error(const base::Context&, const std::string&,
                                                            apitypes::AppRelease*)>& fn,
                            apitypes::AppRelease* out);
  // Usage statistics.
  statSender statSend;
  // Sends one event with up to three tries (network failures only, 20 s
  // apart); meant for a thread of its own.
  void reportStat(int64_t packageID, apitypes::StatKind kind);
  base::Error sendStat(const base::Context& ctx, int64_t packageID, apitypes::StatKind kind);
  // Reports a finished install or update job of the library.
  void reportJob(const games::JobView& job);
  // The usage event "launch" of a game the player started.
  void reportLaunch(int64_t packageID);
  // The library's database; null while there is none.
  games::DB* libraryDB();

  // ---- library front (library.cpp, libfolder.cpp, libmove.cpp, libreset.cpp, catalog.cpp, gameops.cpp) ----
  libraryState library;
  // Life cycle, loop, events and page codes (library.cpp).
  void startLibrary(const settings::Settings& s);
  base::Error openLibrary(const std::string& dir, const settings::Settings& s);
  void stopLibrary();
  // The open engine, or a libraryError holding the problem.
  base::Error lib(std::shared_ptr<games::Library>* out);
  void applyLibraryOptions(const settings::Settings& s);
  base::Error downloadGrant(const base::Context& ctx, games::DownloadPlan* out);
  void onLibraryEvent(const games::Event& ev);
  void kickLibrary();
  void libraryLoop(const base::Context& ctx);
  void broadcastLibrary();
  // The background catalog refresh of the loop (runs on its own task).
  void refreshCatalog(const base::Context& ctx);
  void resumeAfterSignIn();
  // Folder choice (libfolder.cpp).
  bool allowedLibraryDir(const std::string& dir);
  // The steps a change of the library folder starts with: a database, an
  // offered folder, the folder operations (taken into *placing) and no move
  // running. The page code of a refusal, or nullptr.
  const char* folderChangeRefused(const std::string& dir, std::unique_lock<std::mutex>* placing);
  // The answer of a folder change: the library's state and the page code
  // (none for nullptr).
  base::Error libraryAnswer(const char* code, LibraryState* out);
  // Moving the library (libmove.cpp).
  settings::Settings recoverLibraryMove(settings::Settings s);
  std::string settleMove(const std::string& from, const std::string& to, const std::string& fallback, bool* saved,
                         bool* durable, games::Settling when);
  // The record on the disk was written by a move of this run, not left by
  // one from before the start.
  std::atomic<bool> moveRecordOurs{false};
  std::string movePath();
  bool readPendingMove(std::string* from, std::string* to);
  base::Error writePendingMove(const std::string& from, const std::string& to);
  void clearPendingMove();
  base::Error settleEarlierMove(const std::string& current);
  void runLibraryMove(base::Context ctx, std::shared_ptr<games::Library> old, std::string from, std::string to,
                      std::shared_ptr<doneSignal> sweep, std::shared_ptr<doneSignal> done);
  void onMoveProgress(const games::MoveProgress& p);
  void emitMove(const app::LibraryMove& m);
  // Retry and reset (libreset.cpp).
  bool reopenLibrary();
  bool waitSweep(base::Duration limit);
  // Catalog and install planning (catalog.cpp).
  base::Error loadCatalog(const base::Context& ctx, bool force, std::vector<apitypes::CatalogProject>* out);
  void syncInstalled(const base::Context& ctx, const std::vector<apitypes::CatalogProject>& projects);
  base::Error catalogPackage(const base::Context& ctx, int64_t packageID, apitypes::CatalogProject* project,
                             apitypes::CatalogPackage* pkg);
  using manifestFetch =
      std::function<base::Error(const base::Context& ctx, const std::string& token, int64_t versionID, std::string* out)>;
  base::Error manifestOf(const base::Context& ctx, int64_t versionID, const manifestFetch& fetch, std::string* out);
  base::Error catalogTarget(const base::Context& ctx, const apitypes::CatalogPackage& pkg, games::Target* out);
  base::Error sourceDir(const std::string& clientDir, std::string* out);
  // Game operations (gameops.cpp).
  base::Error withGame(const std::function<base::Error(const base::Context& ctx, games::Library& engine)>& op);
  base::Error managedTarget(const base::Context& ctx, int64_t projectID, int64_t packageID,
                            apitypes::ProjectDetails* project, apitypes::Package* pkg, games::Target* target);

  // ---- streams, the vote site and the player (streams.cpp); the page
  // methods go to these three, the player also gets the saved option and the
  // shell's raw window messages ----
  std::unique_ptr<streams::State> streams;
  std::unique_ptr<votesite::State> site;
  std::unique_ptr<player::Player> player;
  // Sets the open player window's always-on-top from the saved settings.
  void applyPlayerOptions(const settings::Settings& s);

  // ---- tray and notifications (tray.cpp) ----
  trayState trayBox;
  void setupTray(const std::string& language);
  void updateTray(const std::vector<games::JobView>& jobs);
  void openSection(const std::string& section);
  void quit();
  void startNotifier();
  void stopNotifier();
  void notify(const std::string& id, const std::string& title, const std::string& body);
  void notifyJob(bool succeeded, const games::JobView& job);
  void notifyPublish(const std::string& stage);
  std::string text(const std::string& key);
  std::vector<shell::MenuItem> trayMenu();
  // True while work runs that closing the main window must not end.
  bool backgroundWork();

  // ---- the asset chain (media.cpp, firstanswers.cpp) ----
  shell::Handler withMedia(shell::Handler next);
  // The page's document with the answers of its first calls (firstanswers.h).
  shell::Handler withPageDocument(shell::Handler next);
  startEvents pageStart;
  base::Error media(const base::Context& ctx, const std::string& name, const std::string& hash, std::string* out);

  // ---- self-update (update.cpp); the page methods go to the box ----
  std::unique_ptr<selfupdate::Host> updateHost;
  std::unique_ptr<selfupdate::UpdateBox> update;
  std::atomic<int> updateKicks{0};  // wake-ups sent to the update loop
  class updateHostOf;  // what the update box asks of the service
  void startUpdate(const LaunchFlags& flags, selfupdate::StepHook swapHook);
  void updateLoop(const base::Context& ctx);
  void kickUpdate();
  // Checks for a release now, in the background (release administration).
  void refreshUpdate();

  // ---- tasks (service.cpp) ----
  std::atomic<bool> refreshing_{false};  // a refresh started by the hub status runs
  base::TaskSet tasks_;
  std::vector<std::thread> loops_;
};

// The page's asset chain, outermost first: the guard, "/streampic/",
// "/hubmedia/", the page files.
shell::Handler assetChain(AppService& s, const guard::Guard& g);

// Builds the service; starts no thread.
base::Error newAppService(std::string version, std::string dataDir, base::Logger log,
                          std::shared_ptr<settings::Store> store, std::shared_ptr<hubclient::Client> hub,
                          std::shared_ptr<secretstore::Store> secrets, const LaunchFlags& flags,
                          std::unique_ptr<AppService>* out, const AppService::TestHooks& hooks = {});

}  // namespace app
