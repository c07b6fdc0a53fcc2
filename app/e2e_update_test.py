#!/usr/bin/env python3
"""Self-update of the real application through its page, end to end: the dev
hub offers a signed release of a newer test build (signed with the test key
that the test builds trust, from the seed given here); the page shows the
update strip, its dialog installs the release, and the application restarts
into the new version, which shows that it was updated. Run by
run_e2e_update_test.sh on a private X server and session bus.

    e2e_update_test.py TAVRIN_TESTCUR TAVRIN_NEXT NEXT_VERSION SEED DEVHUB ARTIFACTS_DIR

Keeps pictures of the strip (e2e-update-strip.png), the dialog
(e2e-update-dialog.png) and the updated start (e2e-update-done.png).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_gui_test import HANG_GUARD, fail, request, wait_for  # noqa: E402


def processes_of(path):
    """The ids of the processes whose executable is path."""
    want = os.path.realpath(path)
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/exe") == want:
                out.append(int(name))
        except OSError:
            pass
    return out


def ended(pid):
    """True once the process is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2:].startswith("Z")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def main():
    cur, nxt, next_version, seed, devhub, artifacts = sys.argv[1:7]
    artifacts = os.path.abspath(artifacts)
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-update-")
    app_dir = os.path.join(work, "app")
    os.makedirs(app_dir)
    app = os.path.join(app_dir, "tavrin")
    shutil.copyfile(cur, app)
    os.chmod(app, 0o755)
    data = os.path.join(work, "data")
    update_log = os.path.join(data, "Tavrin", "logs", "update.log")
    app_log = os.path.join(data, "Tavrin", "logs", "app.log")
    procs = []
    try:
        hub_log = open(os.path.join(work, "devhub.log"), "w+")
        hub_env = dict(os.environ, TAVRIN_DEVHUB_RELEASE=nxt, TAVRIN_DEVHUB_RELEASE_VERSION=next_version,
                       TAVRIN_DEVHUB_RELEASE_SEED=seed)
        hub = subprocess.Popen([devhub, "--port=0", "--data=" + os.path.join(work, "node")], env=hub_env,
                               stdout=hub_log, stderr=subprocess.STDOUT)
        procs.append(hub)

        def hub_ready():
            hub_log.seek(0)
            text = hub_log.read()
            m = re.search(r"^dev hub: (http://127\.0\.0\.1:\d+)$", text, re.M)
            return m and "offers the application release " + next_version in text and m.group(1)

        url = wait_for("dev hub offering the release", hub_ready)

        ctl = os.path.join(work, "ctl.sock")
        env = dict(os.environ, LOCALAPPDATA=data, TAVRIN_TEST_HUB=url, TAVRIN_TEST_CONTROL=ctl)
        for name in ("TAVRIN_HEADLESS", "TAVRIN_TEST_STOP_AT", "TAVRIN_TEST_STOP_MARK"):
            env.pop(name, None)
        out = open(os.path.join(work, "tavrin.out"), "w")
        old = subprocess.Popen([app], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=app_dir)
        procs.append(old)
        ev = lambda script: request(ctl, "eval", script)

        def info(version):
            # Info of the page that answers on the control socket, once it is version's.
            got = ev("window.__e2eInfo ?? (window.tavrin.call('Info').then(v => window.__e2eInfo = v), null)")
            return got if got and got.get("version") == version else None

        wait_for("control socket", lambda: old.poll() is None and os.path.exists(ctl))
        current = wait_for("the running version", lambda: ev(
            "window.__e2eInfo ?? (window.tavrin.call('Info').then(v => window.__e2eInfo = v), null)"))
        current = current["version"]
        print(f"running {current}; the dev hub offers {next_version}", flush=True)

        # The strip offers the new version (the first check runs a few seconds after the start).
        strip = wait_for("update strip", lambda: ev(
            "(() => { const s = document.querySelector('[data-testid=update-offer]');"
            " return s && s.textContent.includes('" + next_version + "') ? s.textContent : null })()"))
        print(f"strip: {' '.join(strip.split())}", flush=True)
        request(ctl, "shot", os.path.join(artifacts, "e2e-update-strip.png"))

        # Its "what's new" button opens the dialog.
        ev("document.querySelector('[data-testid=update-offer] .actions button').click(), null")
        dialog = wait_for("update dialog", lambda: ev(
            "(() => { const d = document.querySelector('[data-testid=update-dialog]');"
            " return d && document.querySelector('[data-testid=update-install]') ? d.textContent : null })()"))
        if next_version not in dialog or current not in dialog:
            fail(f"the dialog names neither {next_version} nor {current}: {dialog!r}")
        print(f"dialog: {' '.join(dialog.split())}", flush=True)
        request(ctl, "shot", os.path.join(artifacts, "e2e-update-dialog.png"))

        # The dialog installs it: the application downloads, swaps and quits.
        ev("document.querySelector('[data-testid=update-install]').click(), null")
        try:
            rc = old.wait(HANG_GUARD)
        except subprocess.TimeoutExpired:
            fail("the application did not quit for the update\n" + read(app_log))
        if rc != 0:
            fail(f"the application exited with {rc} for the update\n" + read(app_log))
        print("the old version quit for the restart", flush=True)

        # The supervisor starts the new version, which says it was updated.
        wait_for("the new version's page", lambda: info(next_version))
        note = wait_for("updated note", lambda: ev(
            "(() => { const n = document.querySelector('[data-testid=update-note]');"
            " return n && n.textContent.includes('" + next_version + "') ? n.textContent : null })()"))
        print(f"after the restart: {' '.join(note.split())}", flush=True)
        request(ctl, "shot", os.path.join(artifacts, "e2e-update-done.png"))

        with open(app, "rb") as a, open(nxt, "rb") as b:
            if a.read() != b.read():
                fail("the executable is not the offered release")
        log = read(update_log)
        for line in (f" сторож обновления: {current} → {next_version}\n",
                     f" версия {next_version} запущена, наблюдение 25s\n"):
            if line not in log:
                fail(f"update.log lacks {line!r}:\n{log}")

        # End the new version (not our child: the supervisor started it) and
        # the supervisor with it.
        started = processes_of(app)
        supervisors = processes_of(os.path.join(app_dir, "tavrin.old"))
        if len(started) != 1:
            fail(f"processes of the new version: {started}")
        os.kill(started[0], signal.SIGTERM)
        wait_for("the new version to end", lambda: ended(started[0]))
        for pid in supervisors:
            wait_for("the supervisor to end", lambda: ended(pid))
        log = read(update_log)
        if f" версия {next_version} закрыта без ошибки\n" not in log and f" версия {next_version} работает\n" not in log:
            fail(f"the supervisor did not keep the new version:\n{log}")
        print("ok", flush=True)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for path in (app, os.path.join(app_dir, "tavrin.old")):
            for pid in processes_of(path):
                os.kill(pid, signal.SIGKILL)
        for name, path in (("tavrin.out", os.path.join(work, "tavrin.out")),
                           ("devhub.log", os.path.join(work, "devhub.log")),
                           ("app.log", app_log), ("update.log", update_log)):
            if os.path.exists(path):
                shutil.copy(path, os.path.join(artifacts, "e2e-update-" + name))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
