#!/usr/bin/env python3
"""Records one real answer of each page method that reads or answers with a
record: the dev hub (its dev user an administrator) with its storage node,
the `tavrin` binary, signed in, every call made from its page through the
page runtime. Run by run_e2e_gui_test.sh (TAVRIN_E2E_SCRIPT=e2e_records_test.py)
on a private X server and session bus.

    e2e_records_test.py TAVRIN DEVHUB ARTIFACTS_DIR

Writes the file TAVRIN_PAGE_RECORDS names (by default
ARTIFACTS_DIR/page-records.json): an object of method name to its answer,
and under "$first" the answers the page's document carried at start (signed
out), which the unit tests compare with the calls' own.
PublishState is the state of a build folder's upload that went around the dev
hub's slow node (--slow-node), so that its summary, version and detour are
recorded too, and VersionExecChanges is that build's against the sample
client's first version; the sample client is installing meanwhile, so that
the game and job lists hold one each. A call that fails fails the run, except those this
state cannot answer (no library folder yet), which are left out. The
page's unit tests compare the preview back end's answers with it, key by key
(frontend/tests/unit/records.test.js).
"""
import json
import os
import re
import sys
import tempfile

from e2e_gui_test import clean_up, fail, request, stop_app, wait_for
from e2e_library_test import PageDriver, start_devhub, start_keyring, start_tavrin

# Runs in the page: each call in turn, later arguments taken from earlier
# answers; the result lands in window.__records.
RECORD = r"""
(async () => {
  const out = {};
  const rec = async (m, ...a) => {
    try {
      out[m] = await window.tavrin.call(m, ...a);
    } catch (e) {
      out[m] = { error: String(e?.message ?? e) };
    }
    return out[m];
  };
  for (const m of ['Info', 'Settings', 'HubStatus', 'Account', 'Devices', 'MyProjects', 'InstalledGames', 'Downloads',
                   'Library', 'LibraryChoices', 'CacheInfo', 'LibraryMove', 'PublishState', 'UpdateState', 'Nodes',
                   'AdminSummary', 'AdminPublications', 'Backup', 'Releases', 'VoteState'])
    await rec(m);
  await rec('CheckHub');
  const cat = await rec('Catalog', false);
  const project = cat?.projects?.[0];
  if (project) await rec('CatalogPage', project.id);
  await rec('ManagedProjects');
  // A client build with keep patterns of its own, so that the list has one.
  const before = await window.tavrin.call('ManagedProject', OWNED);
  const client = (before?.packages ?? []).find((p) => p.kind === 'client');
  if (client) await window.tavrin.call('UpdatePackage', client.id, { keepPatterns: ['system/*.ini'] });
  const managed = await rec('ManagedProject', OWNED);
  await rec('ProjectMembers', OWNED);
  await rec('ProjectStats', OWNED, 30);
  const pkg = (managed?.packages ?? []).find((p) => (p.versions ?? []).length > 0);
  const version = pkg?.versions?.[0];
  if (version) await rec('VersionFiles', version.id, '', false, 0, 200);
  await rec('AdminProjects', 'all', '', 0);
  await rec('Streams', false);
  await rec('Announcements', false);
  await rec('SearchProjects', (project?.name ?? 'Sample').slice(0, 4));
  await rec('AddChannel', 'https://twitch.tv/records_probe', OWNED);
  await rec('MyChannels');
  await rec('ProjectChannels', OWNED);
  await rec('AdminChannels', '');
  await rec('SiteAnnounces', false);
  await rec('SiteRating', 'month', false);
  const options = await rec('VoteOptions', 1);
  const server = options?.servers?.[0];
  if (server) await rec('Vote', server.id, 'Probe', 5);
  // The node calls that answer with records, after the node list was taken.
  await rec('AddNode', { name: 'records-probe', domain: 'records-probe.example', location: 'Lab' });
  await rec('NodeInstall', 1);
  await rec('UpdateNode', 1, { location: '127.0.0.1' });
  // The journal last, when the calls above have written to it.
  await rec('AuditLog', '', '', 0);
  window.__records = out;
})();
null
"""

OWNED_PROJECT, SAMPLE_PACKAGE = 1, 1
# What a signed-in user without a library folder cannot have.
NO_LIBRARY = {"CacheInfo"}


def library_with_a_download(page, ctl, work):
    """A library folder and the sample client installing slowly, so that the
    game and job lists hold one each while the calls are recorded."""
    lib = os.path.join(work, "games")
    os.makedirs(lib)
    request(ctl, "pick", lib)
    choice = page.call("PickLibraryDir")
    page.call("SetLibraryDir", choice["dir"])
    s = page.call("Settings")
    s["speedLimitKb"] = 64
    page.call("SaveSettings", s)
    page.call("Install", SAMPLE_PACKAGE, "")
    wait_for("a download running", lambda: (page.call("Downloads") or [{}])[0].get("state") == "running")


def writable_volumes():
    """The mount points the app offers a library on (a whole local volume
    mounted read-write from a device) that this user may write in, read as the
    app reads them; a user who may write in none is offered none."""
    out = set()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if "-" not in fields[6:]:
                continue
            dash = fields.index("-", 6)
            if len(fields) < dash + 3 or fields[3] != "/" or not fields[dash + 2].startswith("/dev/"):
                continue
            if "ro" in fields[5].split(","):
                continue
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            if os.access(point, os.W_OK):
                out.add(point)
    return out


def send_buffer_most():
    """The most a TCP socket's send buffer grows to here (4 MB without the
    system's setting)."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            return int(f.read().split()[2])
    except (OSError, IndexError, ValueError):
        return 4 << 20


def detour_publish_state(page, ctl, work, managed):
    """Picks a new build folder for the owned client package, scans it and
    uploads it: the dev hub's slow node gets the files first, and the state
    is taken once the upload went around it (it names the node), before the
    hub holds the version as stored. The build's launch file differs from
    the first version's and it brings a new library, so that its changes
    list one of each. The state and the changes."""
    pkg = next((p for p in (managed or {}).get("packages") or [] if p.get("kind") == "client"), None)
    if not pkg:
        fail(f"no client package in {managed}")
    src = os.path.join(work, "build")
    os.makedirs(os.path.join(src, "system"), exist_ok=True)
    with open(os.path.join(src, "system", "l2.exe"), "wb") as f:
        f.write(b"MZ" + os.urandom(4096))
    with open(os.path.join(src, "system", "engine.dll"), "wb") as f:
        f.write(b"MZ" + os.urandom(2048))
    # Far more than the socket buffers on the way to the slow node hold, so
    # that its upload is still being sent when the uploader measures the
    # node's pace: the sender's buffer grows up to the system's most.
    with open(os.path.join(src, "world.dat"), "wb") as f:
        f.write(os.urandom(2 * send_buffer_most() + (8 << 20)))
    with open(os.path.join(src, "readme.txt"), "w") as f:
        f.write("a build of the records run\n")
    with open(os.path.join(src, "debug.log"), "w") as f:
        f.write("left out by the ignore list\n")
    # Empty folders nested deeper than the scan looks: the summary names one.
    os.makedirs(os.path.join(src, "old", *["d"] * 109), exist_ok=True)
    request(ctl, "pick", src)
    picked = page.call("PickPackageSource", "client")
    if not picked:
        fail("no build folder picked")
    page.call("StartPublish", OWNED_PROJECT, pkg["id"], picked)
    state = wait_for("build folder scanned", lambda: (lambda st: st if st.get("phase") in ("scanned", "failed") else None)(
        page.call("PublishState")))
    if state.get("phase") != "scanned" or not state.get("summary") or not state.get("version"):
        fail(f"the scan did not end scanned: {state}")
    changes = page.call("VersionExecChanges", state["version"]["id"])
    if changes.get("added") != ["system/engine.dll"] or changes.get("changed") != ["system/l2.exe"]:
        fail(f"the build's executables are not one new and one changed: {changes}")
    page.call("ContinuePublish")
    # Ends on the detour, or on an upload that ended without one.
    state = wait_for("upload around the slow node", lambda: (lambda st: st if st["upload"]["detour"]
                                                             or st["phase"] in ("ready", "failed") else None)(
        page.call("PublishState")))
    if state.get("phase") != "uploading" or state["upload"]["detour"] != ["slow-node"]:
        fail(f"the upload did not go around the slow node: {state}")
    page.call("CancelPublish")
    return state, changes


def main():
    tavrin, devhub, artifacts = sys.argv[1:4]
    artifacts = os.path.abspath(artifacts)
    os.makedirs(artifacts, exist_ok=True)
    out_path = os.environ.get("TAVRIN_PAGE_RECORDS") or os.path.join(artifacts, "page-records.json")
    work = tempfile.mkdtemp(prefix="tavrin-e2e-rec-")
    procs = []
    try:
        url, hub_text = start_devhub(devhub, work, procs, "--admin", "--slow-node")
        start_keyring(work, procs)
        app, ctl = start_tavrin(tavrin, work, procs, url)
        page = PageDriver(ctl, artifacts, "e2e-records-")
        first = wait_for("the document's first answers", lambda: page.ev(
            "document.getElementById('first-answers')?.textContent ?? null"))
        page.sign_in("owner@example.com", hub_text)
        library_with_a_download(page, ctl, work)
        page.ev(RECORD.replace("OWNED", str(OWNED_PROJECT)))
        records = wait_for("records", lambda: page.ev("window.__records ?? null"))
        failed = {m: r["error"] for m, r in records.items() if isinstance(r, dict) and set(r) == {"error"}}
        if set(failed) - NO_LIBRARY:
            fail(f"calls failed against the dev hub: {failed}")
        records = {m: r for m, r in records.items() if m not in failed}
        print(f"not recorded: {failed}", flush=True)
        records["PublishState"], records["VersionExecChanges"] = detour_publish_state(
            page, ctl, work, records.get("ManagedProject"))
        records["$first"] = json.loads(first)
        # A list this machine cannot fill for this user is said so, once it is
        # shown that the app's answer is true to the machine.
        if records.get("LibraryChoices") == []:
            if writable_volumes():
                fail(f"LibraryChoices is empty, though this user may write in {sorted(writable_volumes())}")
            records["$unfillable"] = {"LibraryChoices": f"no local volume here that uid {os.getuid()} may write in"}
        if len(records) - len(records.get("$unfillable", {})) < 31:
            fail(f"only {len(records)} answers recorded")
        tmp = out_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(records, f, ensure_ascii=False, indent=1, sort_keys=True)
        os.replace(tmp, out_path)
        print(f"{len(records)} answers recorded in {out_path}", flush=True)
        stop_app(app)
        print("ok", flush=True)
    finally:
        clean_up(procs, work, artifacts, "e2e-records-")


if __name__ == "__main__":
    main()
