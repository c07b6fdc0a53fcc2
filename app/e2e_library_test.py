#!/usr/bin/env python3
"""The game library in the real application, end to end: the dev hub with its
storage node, then the `tavrin` binary with the embedded page, driven through
the page (clicks on its buttons) over the app's test control socket. Run by
run_e2e_gui_test.sh (TAVRIN_E2E_SCRIPT=e2e_library_test.py) on a private X
server and session bus.

    e2e_library_test.py TAVRIN DEVHUB ARTIFACTS_DIR

The road: sign in (the page's facade: e-mail code from the dev hub's output),
a download speed limit (facade), install the sample game from the catalog
through the install dialog (library folder picked, plan, start), its progress
on the downloads page with pause and resume, a kill mid-download and a
restart that finishes it, play (the sample launch file
writes a marker file), the install and the launch counted in the dev hub's
usage statistics (read back through the page's facade, as the owner's
statistics screen reads them), update after the dev hub publishes a new version,
verify after a file was damaged, a move plan that counts the player's own
files, uninstall, move the library to another
folder and back. Pictures of the window go to ARTIFACTS_DIR (e2e-lib-*.png).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from e2e_gui_test import HANG_GUARD, clean_up, fail, request, stop_app, wait_for

SAMPLE_PROJECT, SAMPLE_PACKAGE = 1, 1


def start_keyring(work, procs):
    """The session's secret store: a throwaway keyring daemon on this bus
    with its keyrings in work, unlocked by a password on its input, so that
    saving the sign-in asks nobody. Appends the daemon to procs."""
    if not shutil.which("gnome-keyring-daemon"):
        return
    kr = {k: os.path.join(work, "keyring", k.lower()) for k in
          ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")}
    for d in kr.values():
        os.makedirs(d, mode=0o700)
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--replace", "--unlock",
                                "--components=secrets"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=dict(os.environ, **kr))
    procs.append(keyring)
    keyring.stdin.write(b"throwaway")
    keyring.stdin.close()
    if shutil.which("gdbus"):
        wait_for("keyring on the bus", lambda: subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner",
             "org.freedesktop.secrets"], capture_output=True).returncode == 0)


def start_devhub(devhub, work, procs, *flags):
    """Starts the dev hub on a free port; its address and a reader of its output."""
    hub_log = open(os.path.join(work, "devhub.log"), "w+")
    procs.append(subprocess.Popen([devhub, "--port=0", "--data=" + os.path.join(work, "node"), *flags],
                                  stdout=hub_log, stderr=subprocess.STDOUT))

    def hub_text():
        hub_log.seek(0)
        return hub_log.read()

    url = wait_for("dev hub address",
                   lambda: (lambda m: m and m.group(1))(re.search(r"^dev hub: (http://127\.0\.0\.1:\d+)$",
                                                                  hub_text(), re.M)))
    return url, hub_text


def app_log_text(work):
    """The app's log so far ("" before it has one)."""
    for root, _, files in os.walk(os.path.join(work, "data")):
        if "app.log" in files:
            with open(os.path.join(root, "app.log"), errors="replace") as f:
                return f.read()
    return ""


def start_tavrin(tavrin, work, procs, url, **extra):
    """Starts the app on the hub with its test control socket; the process and the socket."""
    ctl = os.path.join(work, "ctl.sock")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "data"), TAVRIN_TEST_HUB=url, TAVRIN_TEST_CONTROL=ctl,
               **extra)
    env.pop("TAVRIN_HEADLESS", None)
    app_log = open(os.path.join(work, "tavrin.out"), "w")
    app = subprocess.Popen([tavrin], env=env, stdout=app_log, stderr=subprocess.STDOUT)
    procs.append(app)
    wait_for("control socket", lambda: app.poll() is None and os.path.exists(ctl))
    return app, ctl


class PageDriver:
    """The page of the app's main window, driven over the test control socket."""

    def __init__(self, ctl, artifacts, prefix):
        self.ctl, self.artifacts, self.prefix, self.calls = ctl, artifacts, prefix, 0

    def ev(self, script):
        return request(self.ctl, "eval", script)

    def click(self, sel):
        """Clicks the first element matching sel when it is there and enabled."""
        return self.ev(f"(() => {{ const e = document.querySelector({json.dumps(sel)});"
                       f" if (!e || e.disabled) return false; e.click(); return true; }})()")

    def click_when(self, what, sel, timeout=HANG_GUARD):
        wait_for(what, lambda: self.click(sel), timeout)

    def fill(self, sel, text):
        """Types text into the input or text area sel, as the page sees typing."""
        return self.ev(f"(() => {{ const e = document.querySelector({json.dumps(sel)}); if (!e || e.disabled) return false;"
                       f" e.value = {json.dumps(text)}; e.dispatchEvent(new Event('input', {{bubbles: true}})); return true; }})()")

    def present(self, sel):
        return self.ev(f"!!document.querySelector({json.dumps(sel)})")

    def attr(self, sel, name):
        return self.ev(f"document.querySelector({json.dumps(sel)})?.getAttribute({json.dumps(name)}) ?? null")

    def text(self, sel):
        return self.ev(f"document.querySelector({json.dumps(sel)})?.textContent ?? ''")

    def call(self, name, *args, timeout=HANG_GUARD):
        """A back-end call through the page's runtime; its answer."""
        self.calls += 1
        key = f"c{self.calls}"
        self.ev(f"(window.__e2e ??= {{}}, window.tavrin.call({json.dumps(name)}, ...{json.dumps(list(args))})"
                f".then(v => window.__e2e.{key} = {{ok: true, v}}, e => window.__e2e.{key} = {{ok: false, e: String(e?.message ?? e)}}), null)")
        r = wait_for(f"{name} answered", lambda: self.ev(f"window.__e2e.{key} ?? null"), timeout)
        if not r["ok"]:
            fail(f"{name}{tuple(args)} failed: {r['e']}")
        return r.get("v")

    def shot(self, name):
        request(self.ctl, "shot", os.path.join(self.artifacts, f"{self.prefix}{name}.png"))

    def sign_in(self, email, hub_text):
        """Boots on the real back end with the hub online, then signs in with
        the e-mail code the dev hub prints (through the page's facade)."""
        wait_for("hub indicator online",
                 lambda: self.ev("document.querySelector('[data-testid=hub-indicator]')?.dataset.state ?? null")
                 == "online" and not self.present("[data-testid=preview-chip]"))
        r = self.call("SignInEmail", email, "en")
        if r.get("error"):
            fail(f"SignInEmail: {r}")
        code = wait_for("sign-in code", lambda: (lambda m: m and m.group(1))(
            re.search(r"the sign-in code for " + re.escape(email) + r" is (\d+)", hub_text())))
        r = self.call("SubmitEmailCode", code)
        if r.get("error"):
            fail(f"SubmitEmailCode: {r}")
        wait_for("signed in", lambda: (self.call("Account") or {}).get("status") == "signedIn")


def main():
    tavrin, devhub, artifacts = sys.argv[1:4]
    artifacts = os.path.abspath(artifacts)
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-lib-")
    procs = []
    try:
        url, hub_text = start_devhub(devhub, work, procs)
        start_keyring(work, procs)
        marker = os.path.join(work, "played.txt")
        # The first choice of a library folder is held on its way, so that its
        # answer comes after the window dropped the focus of the button that
        # was turned off.
        held = os.path.join(work, "held-call")
        app, ctl = start_tavrin(tavrin, work, procs, url, TAVRIN_SAMPLE_MARKER=marker,
                                TAVRIN_TEST_STOP_AT="call:SetLibraryDir", TAVRIN_TEST_STOP_MARK=held)
        page = PageDriver(ctl, artifacts, "e2e-lib-")
        ev, click, click_when, present, attr, call, shot = (page.ev, page.click, page.click_when, page.present,
                                                            page.attr, page.call, page.shot)

        def games():
            return call("InstalledGames") or []

        def usage():
            """The sample client's all-time counts in the dev hub's statistics."""
            stats = call("ProjectStats", SAMPLE_PROJECT, 30)
            for p in stats.get("packages") or []:
                if p.get("packageId") == SAMPLE_PACKAGE:
                    return p["allTime"]
            fail(f"the sample client is not in the project's statistics: {stats}")

        def counted(what, **want):
            """Waits until the sample client's counts are `want`."""
            def check():
                c = usage()
                if any(c.get(k) != v for k, v in want.items()):
                    raise ValueError(f"the hub counts {c}, not {want}")
                return True
            wait_for(what, check)

        # Boot on the real back end, sign in with the e-mail code (the page's facade).
        page.sign_in("player@example.com", hub_text)
        # A speed limit, so that the download lasts long enough to pause it.
        s = call("Settings")
        s["speedLimitKb"] = 256
        s = call("SaveSettings", s)
        if s.get("speedLimitKb") != 256:
            fail(f"the speed limit was not saved: {s}")
        print("signed in; download limit 256 KB/s", flush=True)
        used = usage()

        # The catalog, the project's page and the install dialog.
        click_when("library page", "[data-nav=library]")
        click_when("sample project in the catalog", "[data-testid=project-tile] button")
        click_when("install button", f"[data-testid=project-package][data-package='{SAMPLE_PACKAGE}'] "
                                     "[data-testid=game-action][data-action=install]")
        wait_for("install dialog at its folder step", lambda: present("[data-testid=install-choices]"))
        lib_a, lib_b = os.path.join(work, "games-a"), os.path.join(work, "games-b")
        os.makedirs(lib_a)
        os.makedirs(lib_b)
        # A file offered as the library folder is refused. Its refusal comes
        # after the confirm button was turned off and the window dropped its
        # focus: the focus goes to "another folder", not to the close button,
        # whose Enter would end the install.
        not_folder = os.path.join(work, "games.txt")
        with open(not_folder, "w") as f:
            f.write("not a folder\n")
        request(ctl, "pick", not_folder)
        click_when("other folder", "[data-testid=install-other]")
        wait_for("file offered",
                 lambda: ev("document.querySelector('[data-testid=install-choices]')?.textContent ?? ''").find(not_folder) >= 0)
        # Pressed with the keyboard, as a person would: real key events
        # into the window that has the X input focus.
        ev("(() => { document.querySelector('[data-testid=install-confirm]').focus(); return true; })()")
        wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)],
                              capture_output=True, text=True).stdout.split()
        if not wins:
            fail("no visible window of the app for the key press")
        subprocess.run(["xdotool", "windowfocus", "--sync", wins[0]], check=True, timeout=HANG_GUARD)
        wait_for("confirm focused in a focused window", lambda: ev(
            "document.hasFocus() && document.activeElement?.dataset?.testid === 'install-confirm'"))
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=HANG_GUARD)
        wait_for("the folder's check held", lambda: os.path.exists(held))
        wait_for("the focus dropped while the check runs", lambda: ev(
            "document.activeElement === document.body || document.activeElement === null"))
        os.remove(held)
        wait_for("file refused", lambda: present("[data-testid=install-refused]"))
        wait_for("focus placed after the refusal", lambda: ev(
            "(() => { const a = document.activeElement; return !!a && a !== document.body && !a.disabled; })()"))
        focused = ev("document.activeElement?.dataset?.testid ?? document.activeElement?.tagName ?? ''")
        if focused != "install-other":
            fail(f"after the refused folder the focus is on {focused}, not on install-other")
        shot("refused")
        print("refused file as the library folder; focus on install-other", flush=True)

        request(ctl, "pick", lib_a)
        click_when("other folder", "[data-testid=install-other]")
        wait_for("picked folder offered",
                 lambda: ev("document.querySelector('[data-testid=install-choices]')?.textContent ?? ''").find(lib_a) >= 0)
        shot("folder")
        click_when("folder confirmed", "[data-testid=install-confirm]")
        wait_for("install plan", lambda: present("[data-testid=install-plan]"))
        wait_for("start enabled", lambda: ev(
            "(() => { const b = document.querySelector('[data-testid=install-start]'); return !!b && !b.disabled; })()"))
        shot("plan")
        click("[data-testid=install-start]")

        # Progress on the downloads page, pause and resume.
        wait_for("downloads page", lambda: present("[data-testid=downloads]"))
        wait_for("download running", lambda: attr("[data-testid=job]", "data-state") == "running"
                 and present("[data-testid=job-facts]"))
        wait_for("some progress", lambda: (call("Downloads") or [{}])[0].get("bytes", 0) > 0)
        click_when("pause", "[data-testid=job-pause]")
        wait_for("paused", lambda: attr("[data-testid=job]", "data-state") == "paused")
        job = (call("Downloads") or [{}])[0]
        if not 0 < job.get("bytes", 0) < job.get("bytesTotal", 0):
            fail(f"the pause did not stop the download midway: {job}")
        print(f"paused at {job['bytes']} of {job['bytesTotal']} bytes", flush=True)
        shot("paused")
        click_when("resume", "[data-testid=job-resume]")
        wait_for("running again", lambda: attr("[data-testid=job]", "data-state") in ("running", None))
        shot("downloading")

        # Killed mid-download and started again: the job resumes with the
        # restored session, and no "download stopped" notice comes first.
        wait_for("download still running", lambda: (call("Downloads") or [{}])[0].get("state") == "running")
        app.kill()
        app.wait()
        os.remove(ctl)
        first_log = app_log_text(work)
        app, ctl = start_tavrin(tavrin, work, procs, url, TAVRIN_SAMPLE_MARKER=marker)
        page = PageDriver(ctl, artifacts, "e2e-lib-")
        ev, click, click_when, present, attr, call, shot = (page.ev, page.click, page.click_when, page.present,
                                                            page.attr, page.call, page.shot)
        wait_for("page after the restart", lambda: present("[data-nav=library]"))
        click_when("downloads page", "[data-nav=downloads]")
        wait_for("install finished", lambda: present("[data-testid=downloads-empty]"))
        second_run = app_log_text(work)[len(first_log):]
        if "sign_in" in second_run:
            fail("after the restart the resumed job failed for want of a session:\n" + second_run)
        print("killed mid-download; the restarted app finished it", flush=True)
        g = wait_for("game installed", lambda: [x for x in games() if x.get("versionId")])[0]
        print(f"installed version {g['versionNumber']} into {g['dir']}", flush=True)
        shot("installed")

        # Play: the launch file notes its start.
        click_when("library page", "[data-nav=library]")
        if present("[data-testid=library-project]"):
            click_when("back to the catalog", "[data-testid=library-back]")
        click_when("play", "[data-testid=game-card] [data-testid=game-action][data-action=play]")
        played = wait_for("marker file", lambda: os.path.exists(marker) and open(marker).read().strip())
        if played != "played -sample":
            fail(f"the launch file wrote {played!r}")
        print(f"played: {played!r}", flush=True)
        counted("install and launch counted by the hub", installs=used["installs"] + 1,
                launches=used["launches"] + 1, updates=used["updates"])
        print("the hub counted the install and the launch", flush=True)

        # Update after the dev hub publishes a new version.
        req = urllib.request.Request(url + "/devhub/sample/publish", data=b"", method="POST")
        published = json.loads(urllib.request.urlopen(req, timeout=HANG_GUARD).read())
        click_when("catalog refresh", "[data-testid=library-refresh]")
        click_when("update", "[data-testid=game-card] [data-testid=game-action][data-action=update]")
        wait_for("updated", lambda: [x for x in games() if x.get("versionId") == published["id"]])
        wait_for("no job left", lambda: not call("Downloads"))
        readme = open(os.path.join(g["dir"], "readme.txt")).read()
        if f"version {published['number']}" not in readme:
            fail(f"the update did not reach the files: {readme!r}")
        print(f"updated to version {published['number']}", flush=True)
        counted("update counted by the hub", installs=used["installs"] + 1, launches=used["launches"] + 1,
                updates=used["updates"] + 1)
        shot("updated")

        # Verify after a file was damaged.
        damaged = os.path.join(g["dir"], "data", "world-2.dat")
        good = open(damaged, "rb").read()
        os.remove(damaged)
        with open(damaged, "wb") as f:
            f.write(b"broken")
        wait_for("play button", lambda: present("[data-testid=game-card] [data-action=play]"))
        click_when("game settings", "[data-testid=game-card] [data-testid=game-settings]")
        click_when("verify", "[data-testid=game-card] [data-testid=game-verify]")
        wait_for("file repaired", lambda: open(damaged, "rb").read() == good)
        wait_for("no job left", lambda: not call("Downloads"))
        print("verify repaired the damaged file", flush=True)

        # The move plan counts the player's own files in the game folder
        # (a plan is made for a folder the picker chose).
        request(ctl, "pick", lib_b)
        plan_dir = call("PickLibraryDir")["dir"]
        before = call("PlanLibraryMove", plan_dir)["bytes"]
        own = os.path.join(g["dir"], "saves", "player-own.sav")
        os.makedirs(os.path.dirname(own), exist_ok=True)
        with open(own, "wb") as f:
            f.write(os.urandom(3 << 20))
        after = call("PlanLibraryMove", plan_dir)["bytes"]
        if after - before != 3 << 20:
            fail(f"the move plan counts {after - before} bytes of a player's file of {3 << 20}")
        os.remove(own)
        print(f"the move plan counts the player's files ({before} + {3 << 20} bytes)", flush=True)

        # Uninstall.
        if not present("[data-testid=game-card] [data-testid=game-uninstall]"):
            click_when("game settings", "[data-testid=game-card] [data-testid=game-settings]")
        click_when("uninstall", "[data-testid=game-card] [data-testid=game-uninstall]")
        click_when("uninstall confirmed", "[data-testid=uninstall-yes]")
        wait_for("game gone", lambda: not games() and not present("[data-testid=game-card]"))
        if os.path.exists(g["dir"]):
            fail(f"the game folder {g['dir']} is still there")
        print("uninstalled", flush=True)

        # Move the library to another folder and back (the settings screen).
        click_when("settings page", "[data-nav=settings]")
        for target in (lib_b, lib_a):
            request(ctl, "pick", target)
            click_when("move button", "[data-testid=move-button]")
            click_when("move start", "[data-testid=move-start]")
            wait_for("move done", lambda: attr("[data-testid=move-result]", "data-result") == "done")
            shot("moved-" + os.path.basename(target))
            state = call("Library")
            if not state.get("ready") or os.path.commonpath([state.get("dir") or "/", target]) != target:
                fail(f"after the move to {target} the library is {state}")
            print(f"moved the library to {state['dir']}", flush=True)
            click_when("move result closed", "[data-testid=move-close]")

        stop_app(app)
        print("ok", flush=True)
    finally:
        clean_up(procs, work, artifacts, "e2e-lib-")


if __name__ == "__main__":
    main()
