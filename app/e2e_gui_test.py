#!/usr/bin/env python3
"""The real application end to end: the dev hub, then the `tavrin` binary
with the embedded page, driven through the app's test control socket
(TAVRIN_TEST_CONTROL of the test build, see platform/shell/testcontrol.h). Run by run_e2e_gui_test.sh
on a private X server and session bus.

    e2e_gui_test.py TAVRIN DEVHUB ARTIFACTS_DIR

Checks: the page boots on the real back end (no preview), the hub indicator
shows online, a language switch from the page (SetLanguage) reaches the tray's
menu. Keeps a picture of the window (e2e-main.png) and of the screen
(e2e-screen.png). Prints the time to the page's first screen.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# How long any wait of these runs lasts before it is called a hang. A wait is
# a guard, not a speed expectation: each ends on its condition, and the guard
# is sized for a machine ten times slower than a busy one, where the sanitized
# app alone takes half a minute to start.
HANG_GUARD = 300


def fail(msg):
    print("FAIL:", msg, flush=True)
    sys.exit(1)


def request(sock_path, cmd, arg=""):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(HANG_GUARD)
    s.connect(sock_path)
    s.sendall((cmd + "\n" + arg).encode())
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    status, _, body = data.decode().partition("\n")
    if status != "ok":
        raise RuntimeError(body or "no answer")
    return json.loads(body) if body else None


def stop_app(app):
    """Stops the app with SIGTERM; it must end with 0 (within the hang guard)."""
    app.send_signal(signal.SIGTERM)
    try:
        rc = app.wait(HANG_GUARD)
    except subprocess.TimeoutExpired:
        fail("the app did not stop on SIGTERM")
    if rc != 0:
        fail(f"the app exited with {rc}")


def clean_up(procs, work, artifacts, prefix):
    """Kills what still runs, keeps the app's output and the dev hub's log
    as artifacts (prefix + name) and removes the work folder."""
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    for name in ("tavrin.out", "devhub.log"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            shutil.copy(path, os.path.join(artifacts, prefix + name))
    shutil.rmtree(work, ignore_errors=True)


def wait_for(what, f, timeout=HANG_GUARD):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            last = f()
            if last:
                return last
        except (OSError, RuntimeError, ValueError) as e:
            last = e
        time.sleep(0.2)
    fail(f"{what}: not reached in {timeout} s (last: {last!r})")


def main():
    tavrin, devhub, artifacts = sys.argv[1:4]
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-")
    procs = []
    try:
        hub_log = open(os.path.join(work, "devhub.log"), "w+")
        hub = subprocess.Popen([devhub, "--port=0", "--data=" + os.path.join(work, "node")], stdout=hub_log,
                               stderr=subprocess.STDOUT)
        procs.append(hub)

        def hub_url():
            hub_log.seek(0)
            m = re.search(r"^dev hub: (http://127\.0\.0\.1:\d+)$", hub_log.read(), re.M)
            return m and m.group(1)

        url = wait_for("dev hub address", hub_url)

        ctl = os.path.join(work, "ctl.sock")
        env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "data"), TAVRIN_TEST_HUB=url, TAVRIN_TEST_CONTROL=ctl)
        env.pop("TAVRIN_HEADLESS", None)
        app_log = open(os.path.join(work, "tavrin.out"), "w")
        started = time.time()
        app = subprocess.Popen([tavrin], env=env, stdout=app_log, stderr=subprocess.STDOUT)
        procs.append(app)

        wait_for("control socket", lambda: app.poll() is None and os.path.exists(ctl))
        ev = lambda script: request(ctl, "eval", script)

        # Boot on the real back end, with the hub online.
        state = wait_for("hub indicator online", lambda: (lambda s: s if s and s.get("hub") == "online" else None)(ev(
            "({runtime: !!window.tavrin, preview: !!document.querySelector('[data-testid=preview-chip]'),"
            " hub: document.querySelector('[data-testid=hub-indicator]')?.dataset.state ?? null,"
            " first: performance.getEntriesByName('tavrin:first-screen').map(e => e.startTime)[0] ?? null,"
            " origin: performance.timeOrigin})")))
        if not state["runtime"] or state["preview"]:
            fail(f"the page runs on the preview back end: {state}")
        # The document carried the answers of the first calls.
        answers = ev("Object.keys(JSON.parse(document.getElementById('first-answers')?.textContent ?? '{}'))")
        if len(answers or []) != 10:
            fail(f"the document carried {answers} as its first answers")
        info = ev("window.__e2eInfo ?? (window.tavrin.call('Info').then(v => window.__e2eInfo = v), null)")
        info = wait_for("Info answered", lambda: ev("window.__e2eInfo ?? null"))
        if (info.get("hubUrl") or "").rstrip("/") != url:
            fail(f"the app talks to {info.get('hubUrl')}, not the dev hub {url}")
        print(f"boot: real back end {info.get('version')}, hub {url} online", flush=True)

        # The language reaches the tray.
        tray = wait_for("tray", lambda: request(ctl, "tray"))
        # The page sets its own language at boot; switch to the other one.
        lang, want = ("ru", "Открыть Tavrin") if "Open Tavrin" in tray[0]["menu"] else ("en", "Open Tavrin")
        ev(f"window.tavrin.call('SetLanguage', '{lang}'), null")
        tray = wait_for("tray in the other language",
                        lambda: (lambda t: t if t and want in t[0]["menu"] else None)(request(ctl, "tray")))
        print(f"tray after SetLanguage({lang!r}): {tray[0]}", flush=True)

        request(ctl, "shot", os.path.join(os.path.abspath(artifacts), "e2e-main.png"))
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(artifacts, "e2e-screen.png")], check=False)
        print(f"screenshot: {os.path.join(artifacts, 'e2e-main.png')}", flush=True)

        first = ev("performance.getEntriesByName('tavrin:first-screen').map(e => e.startTime)[0] ?? null")
        if first is not None:
            since_start = state["origin"] / 1000 + first / 1000 - started
            print(f"first screen: {first:.0f} ms after the page's navigation start, "
                  f"{since_start * 1000:.0f} ms after the process start", flush=True)

        stop_app(app)
        print("ok", flush=True)
    finally:
        clean_up(procs, work, artifacts, "e2e-")


if __name__ == "__main__":
    main()
