#!/usr/bin/env python3
"""The real application's streams, sign-in and vote screens against the dev
hub, on a private X server and session bus (it starts both itself):

    e2e_streams_test.py TAVRIN DEVHUB ARTIFACTS_DIR

Checks: the sample stream's preview reaches the page through "/streampic/"
from a loopback picture host served over TLS with a certificate this test
makes (trusted only through the app's test-only settings); e-mail sign-in
with the code the dev hub prints; a vote through the vote dialog. Keeps a
picture of each screen (e2e-streams-*.png). Exits 77 (skipped) when a needed
program is missing.
"""
import http.server
import os
import re
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_gui_test import clean_up, fail, request, stop_app, wait_for  # noqa: E402

PICTURE_HOST = "static-cdn.jtvnw.net"


def reexec_in_session(script=None):
    """Runs the script (this one by default) again inside dbus-run-session
    and xvfb-run."""
    if os.environ.get("TAVRIN_GUI_INNER") == "1":
        return
    for p in ("xvfb-run", "dbus-run-session", "openssl"):
        if not shutil.which(p):
            print(f"skipped: {p} is not installed (scripts/setup-deps.sh installs it)")
            sys.exit(77)
    env = dict(os.environ, TAVRIN_GUI_INNER="1")
    args = ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp",
            sys.executable, os.path.abspath(script or __file__)] + sys.argv[1:]
    sys.exit(subprocess.call(args, env=env))


def make_certs(folder, hosts):
    """A test CA and a server certificate for the hosts, signed by it."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(folder, "srv.ext")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Tavrin test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + hosts[0])
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in hosts) + "\n")
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


def png(width, height, rgb):
    """A small PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def serve_tls(cert, key, handler):
    """A loopback HTTPS server on a free port, in a thread."""
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class PictureHost(http.server.BaseHTTPRequestHandler):
    picture = png(44, 25, (200, 60, 30))
    paths = []

    def do_GET(self):
        PictureHost.paths.append(self.headers.get("Host", "") + self.path)
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(self.picture)))
        self.end_headers()
        self.wfile.write(self.picture)

    def log_message(self, *a):
        pass


def start_app(tavrin, work, env_extra):
    """The app with its own data folder and test control socket."""
    ctl = os.path.join(work, "ctl.sock")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "data"), TAVRIN_TEST_CONTROL=ctl, **env_extra)
    env.pop("TAVRIN_HEADLESS", None)
    log = open(os.path.join(work, "tavrin.out"), "w")
    app = subprocess.Popen([tavrin], env=env, stdout=log, stderr=subprocess.STDOUT)
    wait_for("control socket", lambda: app.poll() is None and os.path.exists(ctl))
    ev = lambda script: request(ctl, "eval", script)
    wait_for("page on the real back end", lambda: ev(
        "!!window.tavrin && !!document.querySelector('[data-screen]')"
        " && !document.querySelector('[data-testid=preview-chip]')"))
    return app, ctl, ev


# Page helpers: every script answers JSON; actions answer null.
def js_click(sel):
    return f"(document.querySelector({sel!r})?.click(), !!document.querySelector({sel!r}))"


def js_type(sel, value):
    return (f"(() => {{ const e = document.querySelector({sel!r}); if (!e) return false; e.value = {value!r};"
            " e.dispatchEvent(new Event('input', {bubbles: true})); return true; })()")


def main():
    reexec_in_session()
    tavrin, devhub, artifacts = sys.argv[1:4]
    artifacts = os.path.abspath(artifacts)
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-streams-")
    procs = []
    shot = lambda ctl, name: request(ctl, "shot", os.path.join(artifacts, f"e2e-streams-{name}.png"))
    try:
        ca, cert, key = make_certs(work, [PICTURE_HOST])
        pics = serve_tls(cert, key, PictureHost)
        pic_port = pics.server_address[1]

        hub_log = open(os.path.join(work, "devhub.log"), "w+")
        hub = subprocess.Popen([devhub, "--port=0", "--data=" + os.path.join(work, "node")], stdout=hub_log,
                               stderr=subprocess.STDOUT)
        procs.append(hub)

        def hub_text():
            hub_log.seek(0)
            return hub_log.read()

        url = wait_for("dev hub address",
                       lambda: (m := re.search(r"^dev hub: (http://127\.0\.0\.1:\d+)$", hub_text(), re.M)) and m.group(1))
        app, ctl, ev = start_app(tavrin, work, {
            "TAVRIN_TEST_HUB": url,
            "TAVRIN_TEST_PICTURES": f"{PICTURE_HOST}:443:127.0.0.1:{pic_port}",
            "TAVRIN_TEST_CA": ca,
        })
        procs.append(app)

        # The streams page: the sample stream's preview through "/streampic/".
        ev(js_click("[data-nav=streams]"))
        wait_for("stream card", lambda: ev("!!document.querySelector('[data-testid=stream-card]')"))
        src = ev("document.querySelector('[data-testid=stream-card] .scard__pic img')?.getAttribute('src') ?? null")
        if not src or not re.fullmatch(r"/streampic/[0-9a-f]{32}\?t=\d+", src):
            fail(f"the preview is not a /streampic/ address: {src!r}")
        size = wait_for("preview drawn", lambda: ev(
            "(i => i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null)"
            "(document.querySelector('[data-testid=stream-card] .scard__pic img'))"))
        if size != [44, 25]:
            fail(f"the preview is not the picture host's picture: {size}")
        if not any(p.startswith(PICTURE_HOST) for p in PictureHost.paths):
            fail(f"the picture host saw no request for {PICTURE_HOST}: {PictureHost.paths}")
        print(f"preview: {src} drawn {size[0]}x{size[1]}; picture host requests: {PictureHost.paths}", flush=True)
        shot(ctl, "streams")

        # E-mail sign-in with the code the dev hub prints.
        ev(js_click("[data-nav=profile]"))
        wait_for("sign-in panel", lambda: ev("!!document.querySelector('[data-provider=email]:not([disabled])')"))
        ev(js_click("[data-provider=email]"))
        wait_for("address field", lambda: ev(js_type("[data-testid=email-address]", "player@example.com")))
        wait_for("send enabled", lambda: ev("!document.querySelector('[data-testid=email-send]').disabled"))
        ev(js_click("[data-testid=email-send]"))
        code = wait_for("printed code", lambda: (m := re.search(
            r"the sign-in code for player@example\.com is (\d{6})", hub_text())) and m.group(1))
        wait_for("code step", lambda: ev(
            "document.querySelector('[data-testid=email-signin]')?.dataset.step === 'code'"))
        shot(ctl, "code")
        ev(js_type("[data-testid=email-code]", code))
        wait_for("account page", lambda: ev("!!document.querySelector('[data-testid=account]')"))
        print(f"signed in with the printed code {code}", flush=True)
        wait_for("devices", lambda: ev("!!document.querySelector('[data-testid=devices] .irow')"))
        shot(ctl, "account")

        # A vote from the rating page.
        ev(js_click("[data-nav=rating]"))
        wait_for("rating row", lambda: ev(
            "!!document.querySelector('[data-testid=rating-table] [data-testid=vote-button]')"))
        ev(js_click("[data-testid=rating-table] [data-testid=vote-button]"))
        step = lambda: ev("document.querySelector('[data-testid=vote-dialog]')?.dataset.step ?? null")
        wait_for("name step", lambda: step() == "nick")
        ev(js_type("[data-testid=vote-nick]", "Hero"))
        ev(js_click("[data-testid=vote-nick-next]"))
        wait_for("stars step", lambda: step() == "stars")
        ev(js_click("[data-stars='5']"))
        wait_for("vote done", lambda: step() == "done")
        shot(ctl, "vote-done")
        ev(js_click("[data-testid=vote-dialog] .btn--primary"))
        wait_for("the server marked as voted", lambda: ev("!!document.querySelector('.vote--mine')"))
        shot(ctl, "rating")
        print("voted: the server shows the user's vote", flush=True)

        stop_app(app)
        print("ok", flush=True)
    finally:
        clean_up(procs, work, artifacts, "e2e-streams-")


if __name__ == "__main__":
    main()
