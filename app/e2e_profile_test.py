#!/usr/bin/env python3
"""The page's stored data across starts of the real application: the dev hub,
then the `tavrin` binary with the embedded page (its local storage in the web
view's profile below the data folder), driven over the app's test control
socket. Run by run_e2e_gui_test.sh (TAVRIN_E2E_SCRIPT=e2e_profile_test.py) on
a private X server and session bus.

    e2e_profile_test.py TAVRIN DEVHUB ARTIFACTS_DIR

Two roads, each with a data folder of its own:
- a running instance stores a value, its web view's network cache grows past
  what the start looks through, a second launch is made beside it, the
  running one stores again, and the next start reads that write (its
  network cache set aside, the page's data kept);
- the same under umask 000 (the web view makes its folders open to all),
  and a third start that still reads the value;
- with TAVRIN_E2E_ROAD=held, that road alone (a test of its own, skipped,
  77, without root or an immutable attribute): another user's link (made
  by a child dropped to nobody) in a folder of the profile whose entries
  cannot be renamed (immutable): the start runs the web view without the
  profile, says so in the log, and the page's write reaches neither the
  profile nor the other user's folder; once the folder can be changed, the
  next start sets the link aside and reads what was stored before.
"""
import glob
import json
import os
import pwd
import subprocess
import sys
import tempfile

from e2e_gui_test import HANG_GUARD, clean_up, fail, request, stop_app, wait_for
from e2e_library_test import start_devhub

KEY = "e2e-kept"
MAX_PROFILE_ENTRIES = 20000  # app::kMaxProfileEntries


def env_for(data, url, ctl):
    env = dict(os.environ, LOCALAPPDATA=data, TAVRIN_TEST_HUB=url, TAVRIN_TEST_CONTROL=ctl)
    env.pop("TAVRIN_HEADLESS", None)
    return env


def start(tavrin, work, procs, data, url, tag):
    """Starts the app on the data folder; the process and its control socket."""
    ctl = os.path.join(work, tag + ".sock")
    out = open(os.path.join(work, "tavrin.out"), "a")
    app = subprocess.Popen([tavrin], env=env_for(data, url, ctl), stdout=out, stderr=subprocess.STDOUT)
    procs.append(app)
    wait_for(f"{tag}: control socket", lambda: app.poll() is None and os.path.exists(ctl))
    wait_for(f"{tag}: the page", lambda: request(ctl, "eval", "!!window.tavrin && document.readyState === 'complete'"))
    return app, ctl


def second_launch(tavrin, work, data, url, tag):
    """A second launch beside the running instance: it must end with 0 and
    never get as far as its own window."""
    ctl = os.path.join(work, tag + ".sock")
    try:
        r = subprocess.run([tavrin], env=env_for(data, url, ctl), capture_output=True, timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        fail(f"{tag}: the second launch did not end")
    if r.returncode != 0 or os.path.exists(ctl):
        fail(f"{tag}: the second launch ended with {r.returncode}, its own window: {os.path.exists(ctl)}, "
             f"stderr {r.stderr.decode(errors='replace')!r}")


def store(ctl, value):
    request(ctl, "eval", f"localStorage.setItem({json.dumps(KEY)}, {json.dumps(value)}), null")


def read(ctl):
    return request(ctl, "eval", f"localStorage.getItem({json.dumps(KEY)})")


def on_disk(data, value):
    """Whether the web view has written the value (UTF-16, as its local
    storage keeps text) into some file of the data folder, wherever that is."""
    want = value.encode("utf-16-le")
    for root, _, files in os.walk(data):
        for f in files:
            try:
                with open(os.path.join(root, f), "rb") as fh:
                    if want in fh.read():
                        return True
            except OSError:
                pass
    return False


def write_and_wait(ctl, data, value, tag):
    store(ctl, value)
    if read(ctl) != value:
        fail(f"{tag}: the page does not read back what it stored")
    wait_for(f"{tag}: {value!r} written by the web view", lambda: on_disk(data, value))


def app_log(data):
    with open(os.path.join(data, "Tavrin", "logs", "app.log"), errors="replace") as f:
        return f.read()


def grow_cache(data):
    """More entries in the web view's network cache than the start looks
    through, as a cache kept for months would hold: files of the user's own
    where the web view keeps its records."""
    versions = glob.glob(os.path.join(data, "Tavrin", "webview", "cache", "WebKitCache", "Version *"))
    if not versions:
        fail("the web view made no network cache: " + repr(os.listdir(os.path.join(data, "Tavrin", "webview"))))
    records = os.path.join(versions[0], "Records", "e2e", "Resource")
    os.makedirs(records, exist_ok=True)
    for n in range(MAX_PROFILE_ENTRIES + 1):
        with open(os.path.join(records, f"{n:040x}"), "w") as f:
            f.write("r")


def loose_folders(data):
    """The folders of the web view's profile that others may write in."""
    return [root for root, _, _ in os.walk(os.path.join(data, "Tavrin", "webview")) if os.stat(root).st_mode & 0o022]


def road(tavrin, work, procs, url, name, umask):
    data = os.path.join(work, name)
    os.umask(umask)
    try:
        first, ctl = start(tavrin, work, procs, data, url, name + "-first")
        write_and_wait(ctl, data, "value-one", name)
        if umask == 0 and not loose_folders(data):
            fail(f"{name}: under umask 000 the web view made no folder open to others")
        if umask != 0:
            grow_cache(data)
        second_launch(tavrin, work, data, url, name + "-second")
        write_and_wait(ctl, data, "value-two", name)
        stop_app(first)
        starts = 3 if umask == 0 else 2
        for n in range(2, starts + 1):
            app, ctl = start(tavrin, work, procs, data, url, f"{name}-start{n}")
            got = read(ctl)
            stop_app(app)
            if got != "value-two":
                fail(f"{name}: start {n} reads {got!r}, not the running instance's last write value-two\n"
                     + app_log(data)[-3000:])
            print(f"{name}: start {n} reads {got!r}", flush=True)
        log = app_log(data)
        for line in log.splitlines():
            if "папка данных" in line:
                print(f"{name}: {line}", flush=True)
        if umask == 0:
            if "отложен" in log or os.path.exists(os.path.join(data, "Tavrin", "webview.bad")):
                fail(f"{name}: something was set aside under umask 000\n{log}")
            if "папки профиля веб-вида закрыты для записи другим" not in log:
                fail(f"{name}: no start narrowed the web view's folders\n{log}")
        else:
            kept = os.path.join(data, "Tavrin", "webview.bad", "cache", "WebKitCache")
            if not os.path.isdir(kept) or "path=" + kept + " " not in log:
                fail(f"{name}: the overgrown network cache was not set aside as {kept}\n{log}")
    finally:
        os.umask(0o022)


def as_nobody(f):
    """Runs f in a child dropped to nobody; whether it succeeded."""
    pw = pwd.getpwnam("nobody")
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(pw.pw_gid)
            os.setuid(pw.pw_uid)
            f()
            os._exit(0)
        except BaseException:
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0


def why_not_held():
    """Why the held road cannot run here, or None: it needs root (another
    user plants the link) and a temporary folder that takes chattr +i."""
    if os.geteuid() != 0:
        return "without root no other user can plant anything"
    probe = tempfile.mkdtemp(prefix="tavrin-e2e-profile-probe-")
    try:
        if subprocess.run(["chattr", "+i", probe], capture_output=True).returncode != 0:
            return "no immutable attribute here"
        if subprocess.run(["chattr", "-i", probe], capture_output=True).returncode != 0:
            return "the immutable attribute does not come off again"
    except FileNotFoundError:
        return "chattr is not installed"
    finally:
        try:
            os.rmdir(probe)
        except OSError:
            pass
    return None


def without_profile(tavrin, work, procs, url):
    name = "noprofile"
    data = os.path.join(work, name)
    first, ctl = start(tavrin, work, procs, data, url, name + "-first")
    write_and_wait(ctl, data, "value-one", name)
    stop_app(first)
    theirs = os.path.join(work, name + "-theirs")
    held = os.path.join(data, "Tavrin", "webview", "data", "held")
    os.makedirs(theirs)
    os.makedirs(held)
    os.chmod(theirs, 0o777)
    # Made where nobody can reach (the work folder is closed to others), then
    # moved into the profile, as if left there while it was open.
    staging = tempfile.mkdtemp(prefix="tavrin-e2e-profile-nobody-")
    os.chmod(staging, 0o777)
    made = as_nobody(lambda: os.symlink(theirs, os.path.join(staging, "link")))
    if made:
        os.rename(os.path.join(staging, "link"), os.path.join(held, "link"))
    os.rmdir(staging)
    if not made:
        fail(f"{name}: nobody could not make the link")
    if subprocess.run(["chattr", "+i", held]).returncode != 0:
        fail(f"{name}: chattr +i {held} failed")
    try:
        app, ctl = start(tavrin, work, procs, data, url, name + "-held")
        got = read(ctl)
        store(ctl, "value-two")
        if read(ctl) != "value-two":
            fail(f"{name}: the page does not read back what it stored")
        stop_app(app)
    finally:
        subprocess.run(["chattr", "-i", held])
    log = app_log(data)
    if got is not None:
        fail(f"{name}: the start without the profile read {got!r}\n{log}")
    if on_disk(data, "value-two") or on_disk(theirs, "value-two") or os.listdir(theirs):
        fail(f"{name}: the page's write went to disk though the profile was not used")
    for line in ("msg=\"папка данных: чужое не убрано с дороги\" path=" + os.path.join(held, "link"),
                 "msg=\"папка данных: профиль веб-вида в этот запуск не используется, данные страницы не сохранятся\""):
        if line not in log:
            fail(f"{name}: the log does not say {line!r}\n{log}")
    app, ctl = start(tavrin, work, procs, data, url, name + "-after")
    got = read(ctl)
    stop_app(app)
    if got != "value-one":
        fail(f"{name}: the start after reads {got!r}, not value-one\n" + app_log(data)[-3000:])
    if os.path.lexists(os.path.join(held, "link")):
        fail(f"{name}: their link is still where the web view uses it")
    print(f"{name}: the held start read {None!r}, the start after {got!r}", flush=True)


def main():
    tavrin, devhub, artifacts = sys.argv[1:4]
    held = os.environ.get("TAVRIN_E2E_ROAD") == "held"
    if held and (why := why_not_held()):
        print(f"skipped: {why}", flush=True)
        sys.exit(77)
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-profile-")
    procs = []
    try:
        url, _ = start_devhub(devhub, work, procs)
        if held:
            without_profile(tavrin, work, procs, url)
        else:
            road(tavrin, work, procs, url, "bound", 0o022)
            road(tavrin, work, procs, url, "umask000", 0o000)
        print("ok", flush=True)
    finally:
        clean_up(procs, work, artifacts, "e2e-profile-held-" if held else "e2e-profile-")


if __name__ == "__main__":
    main()
