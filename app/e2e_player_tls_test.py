#!/usr/bin/env python3
"""The player window in the real application, with the hub over TLS:

    e2e_player_tls_test.py TAVRIN DEVHUB ARTIFACTS_DIR

The dev hub runs behind a loopback TLS front with a certificate this test
makes; the app trusts it only through its test-only settings (the hub
client's CA file and the web views' certificate for 127.0.0.1). The default
browser is a recorder (a desktop entry in a private XDG folder). Checks: the
stream card opens the player window on the hub's "/embed/" page with
app=1; a bridge call from the player window is refused (no bridge there, and a
call posted as a raw message does nothing); the page's "tavrin:open-stream"
opens the recorded browser on the stream's link and the player window
closes. Starts its own X server and session bus; exits 77 (skipped) when a
needed program is missing.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_gui_test import HANG_GUARD, clean_up, fail, request, wait_for  # noqa: E402
from e2e_streams_test import make_certs, reexec_in_session, serve_tls, start_app, stop_app, js_click  # noqa: E402

STREAM_LINK = "https://www.twitch.tv/sample"


def tls_front(cert, key, backend_port):
    """A loopback https server that hands every request to the dev hub."""

    class Front(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def relay(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            conn = http.client.HTTPConnection("127.0.0.1", backend_port, timeout=HANG_GUARD)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            conn.request(self.command, self.path, body=body or None, headers=headers)
            r = conn.getresponse()
            data = r.read()
            self.send_response(r.status)
            for k, v in r.getheaders():
                if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            conn.close()

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = relay

        def log_message(self, *a):
            pass

    return serve_tls(cert, key, Front)


def recorder_browser(work):
    """XDG folders whose default https handler appends its address to a file."""
    opened = os.path.join(work, "opened.txt")
    script = os.path.join(work, "browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    data, config = os.path.join(work, "xdg-data"), os.path.join(work, "xdg-config")
    os.makedirs(os.path.join(data, "applications"))
    os.makedirs(config)
    with open(os.path.join(data, "applications", "test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script + " %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
                "x-scheme-handler/http=test-browser.desktop\n")
    return opened, {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config}


def main():
    reexec_in_session(__file__)
    tavrin, devhub, artifacts = sys.argv[1:4]
    artifacts = os.path.abspath(artifacts)
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-player-")
    procs = []
    try:
        ca, cert, key = make_certs(work, ["127.0.0.1"])
        hub_log = open(os.path.join(work, "devhub.log"), "w+")
        hub = subprocess.Popen([devhub, "--port=0", "--data=" + os.path.join(work, "node")], stdout=hub_log,
                               stderr=subprocess.STDOUT)
        procs.append(hub)

        def hub_port():
            hub_log.seek(0)
            m = re.search(r"^dev hub: http://127\.0\.0\.1:(\d+)$", hub_log.read(), re.M)
            return m and int(m.group(1))

        front = tls_front(cert, key, wait_for("dev hub address", hub_port))
        url = f"https://127.0.0.1:{front.server_address[1]}"
        opened, xdg = recorder_browser(work)
        app, ctl, ev = start_app(tavrin, work, dict(xdg, TAVRIN_TEST_HUB=url, TAVRIN_TEST_CA=ca,
                                                    TAVRIN_TEST_TLS_CERT="127.0.0.1=" + cert))
        procs.append(app)
        info = ev("window.__i ?? (window.tavrin.call('Info').then(v => window.__i = v), null)")
        info = wait_for("Info", lambda: ev("window.__i ?? null"))
        if (info.get("hubUrl") or "").rstrip("/") != url:
            fail(f"the app talks to {info.get('hubUrl')}, not the TLS hub {url}")
        wait_for("hub online over TLS", lambda: ev(
            "document.querySelector('[data-testid=hub-indicator]')?.dataset.state === 'online'"))

        # The stream card opens the player window on the hub's player page.
        ev(js_click("[data-nav=streams]"))
        wait_for("stream card", lambda: ev("!!document.querySelector('[data-testid=stream-watch]')"))
        main_id = request(ctl, "windows")[0]["id"]
        ev(js_click("[data-testid=stream-watch]"))
        player = wait_for("player window", lambda: next(
            (w for w in request(ctl, "windows") if w["id"] != main_id and w["uri"].startswith(url + "/embed/1")), None))
        if "app=1" not in player["uri"] or not re.search(r"[?&]lang=(en|ru)(&|$)", player["uri"]):
            fail(f"the player address lacks app=1 or lang: {player['uri']}")
        pev = lambda script: request(ctl, "evalin", f"{player['id']}\n{script}")
        wait_for("player page loaded", lambda: pev(
            "document.readyState === 'complete' && !!document.getElementById('open') && !document.getElementById('open').hidden"))
        print(f"player window {player['id']}: {player['uri']}", flush=True)
        request(ctl, "shot", os.path.join(artifacts, "e2e-player-main.png"))

        # No bridge in the player window; a call posted as a raw message is ignored.
        refused = pev("(() => { try { window.webkit.messageHandlers.bridge.postMessage("
                      "JSON.stringify({id: 3523739303, args: ['https://evil.example/']})); return 'sent'; }"
                      " catch (e) { return 'refused'; } })()")
        if refused != "refused" or pev("typeof window.tavrin") != "undefined":
            fail(f"the player window reaches the bridge: {refused}")
        pev("window.webkit.messageHandlers.message.postMessage("
            "JSON.stringify({id: 3523739303, args: ['https://evil.example/']})), null")
        time.sleep(1.0)
        if os.path.exists(opened):
            fail(f"a bridge call from the player opened the browser: {open(opened).read()!r}")
        if not any(w["id"] == player["id"] for w in request(ctl, "windows")):
            fail("the player window closed on a foreign message")
        print("bridge call from the player window: refused", flush=True)

        # The page's request opens the recorded browser and closes the player.
        pev("document.getElementById('open').click(), null")
        got = wait_for("recorded browser", lambda: os.path.exists(opened) and open(opened).read().split())
        if got != [STREAM_LINK]:
            fail(f"the browser opened {got}, not {STREAM_LINK}")
        wait_for("player closed", lambda: all(w["id"] != player["id"] for w in request(ctl, "windows")))
        print(f"tavrin:open-stream: browser opened {got[0]}, player window closed", flush=True)

        stop_app(app)
        print("ok", flush=True)
    finally:
        clean_up(procs, work, artifacts, "e2e-player-")


if __name__ == "__main__":
    main()
