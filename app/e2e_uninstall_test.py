#!/usr/bin/env python3
"""An uninstall that stops part-way, in the real application: the dev hub,
then the `tavrin` binary with the embedded page, driven through the page over
the app's test control socket. Run by run_e2e_gui_test.sh
(TAVRIN_E2E_SCRIPT=e2e_uninstall_test.py) on a private X server and session
bus.

    e2e_uninstall_test.py TAVRIN DEVHUB ARTIFACTS_DIR

The road: sign in, install the sample client, mount a small file system
inside its folder (in a mount namespace of this script's own, which the app
started from it shares), uninstall it from its card: the uninstall stops at
the mount, the alert says so once with the folder, the card offers "Remove
the leftovers". The app is stopped and started again: the card still offers
it, with why, and not Play. The mount is taken off, "Remove the leftovers"
removes the game whole and the focus stays in the library. Exits 77
(skipped) when no mount namespace of its own can be had (unshare needs
CAP_SYS_ADMIN). Pictures of the window go to ARTIFACTS_DIR (e2e-uninst-*.png).
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile

from e2e_gui_test import HANG_GUARD, clean_up, fail, request, stop_app, wait_for
from e2e_library_test import PageDriver, start_devhub, start_keyring, start_tavrin

SAMPLE_PACKAGE = 1
CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18
MNT_DETACH = 2

libc = ctypes.CDLL(None, use_errno=True)


def private_mounts():
    """Puts this process (and what it starts from now on) into a mount
    namespace of its own whose mounts reach no one else; "" or why not."""
    if libc.unshare(CLONE_NEWNS) != 0:
        return "unshare(CLONE_NEWNS): " + os.strerror(ctypes.get_errno())
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return "mount --make-rprivate /: " + os.strerror(ctypes.get_errno())
    return ""


def mount_tmpfs(at):
    if libc.mount(b"tmpfs", at.encode(), b"tmpfs", 0, b"size=1m") != 0:
        fail(f"mount tmpfs at {at}: " + os.strerror(ctypes.get_errno()))


def unmount(at):
    if libc.umount2(at.encode(), MNT_DETACH) != 0:
        fail(f"umount {at}: " + os.strerror(ctypes.get_errno()))


def main():
    tavrin, devhub, artifacts = sys.argv[1:4]
    artifacts = os.path.abspath(artifacts)
    os.makedirs(artifacts, exist_ok=True)
    why = private_mounts()
    if why:
        print("skipped: no mount namespace of its own: " + why, flush=True)
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-uninst-")
    procs = []
    try:
        url, hub_text = start_devhub(devhub, work, procs)
        start_keyring(work, procs)
        app, ctl = start_tavrin(tavrin, work, procs, url, LANGUAGE="en_US", LANG="en_US.UTF-8")
        page = PageDriver(ctl, artifacts, "e2e-uninst-")
        page.sign_in("player@example.com", hub_text)

        # The sample client installed into a library of the test's folder.
        lib = os.path.join(work, "games")
        os.makedirs(lib)
        request(ctl, "pick", lib)
        page.call("SetLibraryDir", page.call("PickLibraryDir")["dir"])
        page.call("Install", SAMPLE_PACKAGE, "")
        games = lambda: page.call("InstalledGames") or []
        g = wait_for("game installed", lambda: not page.call("Downloads") and [x for x in games() if x.get("versionId")])[0]
        card = f"[data-testid=game-card][data-game='{g['id']}']"
        print(f"installed into {g['dir']}", flush=True)

        # A drive mounted inside the game folder stops the uninstall there.
        mnt = os.path.join(g["dir"], "saves", "cloud")
        os.makedirs(mnt, exist_ok=True)
        mount_tmpfs(mnt)
        with open(os.path.join(mnt, "keep.txt"), "w") as f:
            f.write("keep")
        page.click_when("library page", "[data-nav=library]")
        page.click_when("game settings", f"{card} [data-testid=game-settings]")
        page.click_when("uninstall", f"{card} [data-testid=game-uninstall]")
        page.click_when("uninstall confirmed", "[data-testid=uninstall-yes]")
        wait_for("the uninstall stopped", lambda: page.present("[data-testid=library-error]")
                 and page.attr(f"{card} [data-testid=game-action]", "data-action") == "broken")
        alert = page.text("[role=alert][data-testid=library-error]")
        if not alert.startswith("Uninstall stopped. ") or ("Folder: " + mnt) not in alert:
            fail(f"the alert says {alert!r}")
        if page.present(f"{card} [data-testid=game-uninstall-stopped]"):
            fail("the reason stands on the card as well as in the alert")
        if open(os.path.join(mnt, "keep.txt")).read() != "keep":
            fail("the uninstall went into the mounted drive")
        page.shot("stopped")
        print(f"stopped at the mount: {alert}", flush=True)

        # Started again: the engine's record tells the stop, with why.
        stop_app(app)
        if os.path.exists(ctl):
            os.remove(ctl)
        app, ctl = start_tavrin(tavrin, work, procs, url, LANGUAGE="en_US", LANG="en_US.UTF-8")
        page = PageDriver(ctl, artifacts, "e2e-uninst-")
        page.click_when("library page after the restart", "[data-nav=library]")
        wait_for("the card after the restart", lambda: page.present(f"{card} [data-testid=game-action]"))
        action = page.attr(f"{card} [data-testid=game-action]", "data-action")
        if action != "broken":
            fail(f"after the restart the card's button is {action!r}, not Remove the leftovers")
        label = page.text(f"{card} [data-testid=game-action]").strip()
        if label != "Remove the leftovers":
            fail(f"after the restart the card's button reads {label!r}")
        note = page.text(f"{card} [data-testid=game-uninstall-stopped]")
        if not note.startswith("Uninstall stopped. ") or ("Folder: " + mnt) not in note:
            fail(f"after the restart the card says {note!r}")
        page.shot("restarted")
        print(f"after the restart: {label}; {note}", flush=True)

        # The drive off, the leftovers go whole; the focus stays in the library.
        # Pressed with the keyboard, as a person would: a real key event into
        # the window that has the X input focus.
        unmount(mnt)
        leftovers = f"{card} [data-testid=game-action][data-action=broken]"
        page.ev(f"(() => {{ document.querySelector({json.dumps(leftovers)}).focus(); return true; }})()")
        wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)],
                              capture_output=True, text=True).stdout.split()
        if not wins:
            fail("no visible window of the app for the key press")
        subprocess.run(["xdotool", "windowfocus", "--sync", wins[0]], check=True, timeout=HANG_GUARD)
        wait_for("remove the leftovers focused in a focused window", lambda: page.ev(
            f"document.hasFocus() && document.activeElement === document.querySelector({json.dumps(leftovers)})"))
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=HANG_GUARD)
        wait_for("game gone", lambda: not games() and not page.present(card))
        if os.path.exists(g["dir"]):
            fail(f"the game folder {g['dir']} is still there")
        # No card left: the focus goes to the block below, not to the page's body.
        wait_for("the focus in the library", lambda: page.ev(
            "!!document.activeElement?.closest('[data-testid=library-all]')"))
        page.shot("removed")
        print("the leftovers removed; the focus in the library", flush=True)
        stop_app(app)
        print("ok", flush=True)
    finally:
        clean_up(procs, work, artifacts, "e2e-uninst-")


if __name__ == "__main__":
    main()
