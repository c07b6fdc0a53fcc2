// The console actions of the page: owner tools, builds and publishing,
// statistics, the administrator's pages and the storage nodes. They work on
// the page's state through its runners; one set per page.
import { sameId, isId } from '../format.js';
import { projectDefault } from '../defaults.js';
import { toPageError } from '../errors.js';

// A call whose answer is not needed: success alone counts.
const done = async (p) => {
  await p;
};

export function createConsoleActions({ s, facade, reloadProject, loadManaged, loadAdminSummary, runProject, runNode, runRelease }) {
  const f = () => facade();
  const openId = () => s.project.id;

  function clearProjectError() {
    s.projectError = { code: '', detail: '' };
  }
  function openProject(id, from) {
    s.project = { ...projectDefault(), id, from };
    clearProjectError();
    return reloadProject();
  }
  function closeProject() {
    s.project = projectDefault();
    clearProjectError();
  }
  // A failed load that reports through the project error and gives nothing.
  async function loadOrReport(call) {
    if (!f()) return null;
    try {
      return await call(f());
    } catch (err) {
      s.projectError = toPageError(err);
      return null;
    }
  }
  async function quiet(call, empty = null) {
    if (!f()) return empty;
    try {
      return await call(f());
    } catch {
      return empty;
    }
  }

  async function saveProjectDetails(call) {
    const id = openId();
    const ok = await runProject(async (fa) => {
      const d = await call(fa);
      if (d && sameId(d.project?.id, s.project.id) && sameId(id, s.project.id)) s.project.data = d;
    });
    if (ok) loadManaged();
    return ok;
  }
  function savePackage(call) {
    return runProject(async (fa) => {
      const p = await call(fa);
      const data = s.project.data;
      if (p && data && sameId(p.projectId, s.project.id)) {
        const i = data.packages.findIndex((x) => sameId(x.id, p.id));
        if (i >= 0) data.packages[i] = p;
      }
    });
  }
  // runAdminProject: the answer replaces the open project's details, then
  // the administrator's counters are reloaded.
  function runAdminProject(call) {
    return runProject(async (fa) => {
      const d = await call(fa);
      if (d && isId(s.project.id) && sameId(d.project?.id, s.project.id)) s.project.data = d;
      loadAdminSummary();
    });
  }

  const a = {
    clearProjectError,
    openProject,
    closeProject,
    saveProjectDetails,
    savePackage,
    runAdminProject,
    saveProjectPageNow: (pg) => saveProjectDetails((fa) => fa.saveProjectPage(openId(), pg)),
    requestAccessNow: () => saveProjectDetails((fa) => fa.requestProjectAccess(openId())),
    submitProjectNow: () => saveProjectDetails((fa) => fa.submitProject(openId())),
    withdrawProjectNow: () => saveProjectDetails((fa) => fa.withdrawProject(openId())),
    async pickProjectImageNow(kind) {
      const media = await runProject((fa) => fa.pickProjectImage(openId(), kind), { result: true });
      if (media) {
        await reloadProject();
        if (kind === 'logo') loadManaged();
      }
      return media;
    },
    async deleteMediaNow(mediaId) {
      const ok = await runProject((fa) => done(fa.deleteProjectMedia(mediaId)));
      if (ok) await reloadProject();
      return ok;
    },
    loadMembers: () => loadOrReport((fa) => fa.projectMembers(openId())),
    inviteMemberNow: () => runProject((fa) => fa.inviteMember(openId()), { result: true }),
    removeMemberNow: (userId) => runProject((fa) => done(fa.removeMember(openId(), userId))),
    async acceptInviteNow(code) {
      const p = await runProject((fa) => fa.acceptInvite(code), { result: true });
      if (p) loadManaged();
      return p;
    },
    loadProjectChannels: () => loadOrReport((fa) => fa.projectChannels(openId())),
    hideProjectChannelNow: (channelId, hide) => runProject((fa) => fa.hideProjectChannel(openId(), channelId, hide), { result: true }),

    // builds and publishing
    async createPackageNow(data) {
      const p = await runProject((fa) => fa.createPackage(openId(), data), { result: true });
      if (p) await reloadProject();
      return p;
    },
    updatePackageNow: (packageId, change) => savePackage((fa) => fa.updatePackage(packageId, change)),
    async deletePackageNow(packageId) {
      const ok = await runProject((fa) => done(fa.deletePackage(packageId)));
      if (ok) await reloadProject();
      return ok;
    },
    async publishVersionNow(versionId, changelog) {
      const ok = await runProject((fa) => done(fa.publishVersion(versionId, changelog)));
      if (ok) await reloadProject();
      return ok;
    },
    setCurrentVersionNow: (versionId) => savePackage((fa) => fa.setCurrentVersion(versionId)),
    deleteVersionNow: (versionId) => savePackage((fa) => fa.deleteVersion(versionId)),
    loadVersionFiles: (versionId, search, execOnly, offset) => quiet((fa) => fa.versionFiles(versionId, search, execOnly, offset, 200)),
    loadExecChanges: (versionId) => quiet((fa) => fa.versionExecChanges(versionId)),
    pickPackageSourceNow: (kind) => quiet(async (fa) => (await fa.pickPackageSource(kind)) ?? '', ''),
    loadPackageSource: (packageId) => quiet(async (fa) => (await fa.packageSource(packageId)) ?? '', ''),
    startPublishNow: (packageId, path) => runProject((fa) => done(fa.startPublish(openId(), packageId, path))),
    continuePublishNow: () => runProject((fa) => done(fa.continuePublish())),
    cancelPublishNow: () => quiet((fa) => fa.cancelPublish()),

    // statistics
    loadStats: (days) => quiet((fa) => fa.projectStats(openId(), days)),

    // administrator
    async loadAdminProjects(filter, search, offset) {
      const r = await loadOrReport((fa) => fa.adminProjects(filter, search, offset));
      if (r) s.adminSummary = { review: r.review ?? 0, requests: r.requests ?? 0 };
      return r;
    },
    loadPublications: () => loadOrReport((fa) => fa.adminPublications()),
    setAccessNow: (projectId, change) => runAdminProject((fa) => fa.adminSetAccess(projectId, change)),
    reviewNow: (projectId, decision) => runAdminProject((fa) => fa.adminReview(projectId, decision)),
    blockNow: (projectId, block) => runAdminProject((fa) => fa.adminBlock(projectId, block)),
    unpublishNow: (projectId) => runAdminProject((fa) => fa.adminUnpublish(projectId)),
    loadAdminChannels: (search) => loadOrReport((fa) => fa.adminChannels(search)),
    adminHideChannelNow: (channelId, hide, note) => runProject((fa) => fa.adminHideChannel(channelId, hide, note), { result: true }),
    async loadAuditPage(group, search, before) {
      if (!f()) return { page: null, error: 'internal' };
      try {
        return { page: await f().auditLog(group, search, before), error: '' };
      } catch (err) {
        return { page: null, error: toPageError(err).code };
      }
    },

    // storage nodes and releases
    clearNodeError: () => {
      s.nodeError = { code: '', detail: '' };
    },
    addNodeNow: (data) => runNode((fa) => fa.addNode(data), { result: true }),
    nodeInstallNow: (nodeId) => runNode((fa) => fa.nodeInstall(nodeId), { result: true }),
    updateNodeNow: (nodeId, change) => runNode((fa) => done(fa.updateNode(nodeId, change))),
    deleteNodeNow: (nodeId, force) => runNode((fa) => done(fa.deleteNode(nodeId, force))),
    clearReleaseError: () => {
      s.releaseError = { code: '', detail: '' };
    },
    publishReleaseNow: (id) => runRelease((fa) => done(fa.publishRelease(id))),
    withdrawReleaseNow: (id) => runRelease((fa) => done(fa.withdrawRelease(id))),
    deleteReleaseNow: (id) => runRelease((fa) => done(fa.deleteRelease(id))),
    setReleaseMandatoryNow: (id, mandatory) => runRelease((fa) => done(fa.setReleaseMandatory(id, mandatory))),
  };
  return a;
}
