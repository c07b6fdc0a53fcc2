#!/usr/bin/env python3
"""A start refused for its data folder, as a start from the desktop's menu meets it.

The real application (the test build, without the headless switch) on the
private X server, with a data folder in a folder others may write in: it
shows the reason in a window of its own (kept as refusal.png in the
artifacts), ends with code 1 once the window is closed, writes the same
reason to standard error and writes nothing into the folder. Without a
display it ends the same way at once.

Run by run_e2e_gui_test.sh:  e2e_refusal_test.py TAVRIN DEVHUB ARTIFACTS_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

from e2e_gui_test import HANG_GUARD, fail, wait_for


def windows_of(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Tavrin$"],
                       capture_output=True, text=True)
    return r.stdout.split()


def main():
    tavrin, _devhub, artifacts = sys.argv[1:4]
    for p in ("xdotool", "import", "identify"):
        if not shutil.which(p):
            print(f"skipped: {p} is not installed (scripts/setup-deps.sh installs it)")
            sys.exit(77)
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-refusal-")
    app = None
    try:
        shared = os.path.join(work, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        data = os.path.join(shared, "Tavrin")
        env = dict(os.environ, LOCALAPPDATA=shared)
        env.pop("TAVRIN_HEADLESS", None)
        want = ("tavrin: запуск отменён: папку данных " + data + " может подменить другой пользователь: папка " +
                shared + " открыта для записи другим пользователям без бита sticky (права 0777); задайте в "
                "LOCALAPPDATA полным путём папку, писать в которую может только этот пользователь, или закройте "
                "папку " + shared + " для записи другим (chmod go-w " + shared + ")\n")

        err_path = os.path.join(work, "tavrin.err")
        with open(err_path, "w") as err:
            app = subprocess.Popen([tavrin], env=env, stdout=subprocess.DEVNULL, stderr=err)
        def window():
            if app.poll() is not None:
                with open(err_path) as f:
                    fail(f"the program ended with {app.returncode} without a window: {f.read()!r}")
            return windows_of(app.pid)

        win = wait_for("the refusal's window", window)[0]
        shot = os.path.join(artifacts, "refusal.png")

        # A window is mapped before it is drawn: the shot is taken again
        # until its text is there (more than a few colours).
        def drawn():
            subprocess.run(["import", "-window", win, shot], check=True)
            colours = subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True)
            return colours.returncode == 0 and int(colours.stdout.strip() or 0) > 16

        wait_for(f"the refusal's window drawn in {shot}", drawn)
        print(f"refusal window {win} kept as {shot}", flush=True)

        # Closed as the user would (Escape closes a message window).
        subprocess.run(["xdotool", "windowfocus", "--sync", win, "key", "--clearmodifiers", "Escape"], check=True)
        code = app.wait(HANG_GUARD)
        with open(err_path) as f:
            got = f.read()
        if code != 1 or got != want:
            fail(f"the refused start ended with {code} and said {got!r}, not {want!r}")
        if os.listdir(shared):
            fail(f"written into {shared}: {os.listdir(shared)}")

        # Without a display: the same end, at once.
        bare = dict(env)
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            bare.pop(k, None)
        r = subprocess.run([tavrin], env=bare, capture_output=True, text=True, timeout=HANG_GUARD)
        if r.returncode != 1 or r.stderr != want:
            fail(f"without a display the start ended with {r.returncode} and said {r.stderr!r}")
        if os.listdir(shared):
            fail(f"written into {shared}: {os.listdir(shared)}")
        print("PASS: the refused start shows its reason and writes nothing", flush=True)
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
