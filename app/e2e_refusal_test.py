#!/usr/bin/env python3
"""A start refused for its data folder, or ended before its log is open, as a start from the desktop's menu meets it.

The real application (the test build, without the headless switch) on the
private X server, with a data folder in a folder others may write in, and
with one whose single-instance lock cannot be had (a folder at its name):
the reason is on standard error before its window shows, the window (read
through the accessibility bus; kept as refusal-<n>-<lang>.png in the
artifacts) is in the desktop's language, its button too, on an English
desktop and on a Russian one, with LANGUAGE before LANG and under the C
locale, standard error in the log's language; the start ends with code 1
once the window is closed, and a polite kill while it is shown leaves the
reason on standard error. Nothing is written into the folders. Without a
display it ends the same way at once.

Run by run_e2e_gui_test.sh:  e2e_refusal_test.py TAVRIN DEVHUB ARTIFACTS_DIR
"""
import ast
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from e2e_gui_test import HANG_GUARD, fail, wait_for


def windows_of(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Tavrin$"],
                       capture_output=True, text=True)
    return r.stdout.split()


def gdbus(*args):
    r = subprocess.run(["gdbus", "call", *args], capture_output=True, text=True, timeout=HANG_GUARD)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip())
    return r.stdout.strip()


def a11y_bus():
    out = gdbus("--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                "--method", "org.a11y.Bus.GetAddress")
    return ast.literal_eval(out)[0]


def texts_of(bus, pid):
    """The texts of the labels and the names of the buttons in the windows of the program `pid`, each in order, as
    the accessibility bus has them."""
    def call(dest, path, method, *args):
        return gdbus("--address", bus, "--dest", dest, "--object-path", path, "--method", method, *args)

    def children(dest, path):
        return re.findall(r"\('([^']*)', (?:objectpath )?'([^']*)'\)",
                          call(dest, path, "org.a11y.atspi.Accessible.GetChildren"))

    def text(dest, path, what):  # a string as GVariant prints it: "(<'…'>,)" or "('…',)"
        out = call(dest, path, *what)
        return ast.literal_eval(re.sub(r"^\(<?(.*?)>?,\)$", r"\1", out, flags=re.S))

    labels, buttons = [], []
    for app in children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"):
        owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                     app[0])
        if owner != f"(uint32 {pid},)":
            continue
        todo = [app]
        while todo:
            node = todo.pop(0)
            kids = children(*node)
            todo.extend(kids)
            for k in kids:
                role = text(*k, ("org.a11y.atspi.Accessible.GetRoleName",))
                if role in ("label", "push button"):
                    name = text(*k, ("org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible", "Name"))
                    (labels if role == "label" else buttons).append(name)
    return labels, buttons


def toolkit_only(text):
    """Whether `text` holds only what GTK says of a locale the machine lacks."""
    return all(re.fullmatch(r"|\(process:\d+\): Gtk-WARNING \*\*: [\d:.]+: Locale not supported by C library\.|"
                            r"\tUsing the fallback 'C' locale\.", line) for line in text.split("\n"))


def main():
    tavrin, _devhub, artifacts = sys.argv[1:4]
    for p in ("xdotool", "import", "identify", "gdbus", "dbus-update-activation-environment"):
        if not shutil.which(p):
            print(f"skipped: {p} is not installed (scripts/setup-deps.sh installs it)")
            sys.exit(77)
    if not os.path.exists("/usr/share/dbus-1/services/org.a11y.Bus.service"):
        print("skipped: the accessibility bus (at-spi2-core) is not installed (scripts/setup-deps.sh installs it)")
        sys.exit(77)
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-refusal-")
    app = None
    try:
        # The accessibility bus this session starts keeps its socket in a
        # folder of this run's, not one other sessions share.
        runtime = os.path.join(work, "run")
        os.mkdir(runtime, 0o700)
        subprocess.run(["dbus-update-activation-environment", "XDG_RUNTIME_DIR=" + runtime], check=True)
        shared = os.path.join(work, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        data = os.path.join(shared, "Tavrin")
        env = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
        env.update(LOCALAPPDATA=shared, LANG="C.UTF-8")
        env.pop("TAVRIN_HEADLESS", None)
        want = ("tavrin: запуск отменён: папку данных " + data + " может подменить другой пользователь: папка " +
                shared + " открыта для записи другим пользователям без бита sticky (права 0777); задайте в "
                "LOCALAPPDATA полным путём папку, писать в которую может только этот пользователь, или закройте "
                "папку " + shared + " для записи другим (chmod go-w " + shared + ")\n")
        buttons = {"en": ["Close"], "ru": ["Закрыть"]}
        windows = {
            "en": ["Tavrin start cancelled",
                   "Reason: another user can swap the data folder " + data + ": the folder " + shared +
                   " is open for writing to other users without the sticky bit (mode 0777).\n\nWhat to do: set "
                   "LOCALAPPDATA to the full path of a folder only this user can write in, or close the folder " +
                   shared + " to writing by others (chmod go-w " + shared + ")."],
            "ru": ["Запуск Tavrin отменён",
                   "Причина: папку данных " + data + " может подменить другой пользователь: папка " + shared +
                   " открыта для записи другим пользователям без бита sticky (права 0777).\n\nЧто сделать: задайте "
                   "в LOCALAPPDATA полным путём папку, писать в которую может только этот пользователь, или "
                   "закройте папку " + shared + " для записи другим (chmod go-w " + shared + ")."],
        }

        # An error that ends the start before its log is open without being a
        # refusal of the data folder (here the single-instance lock cannot be
        # had: a folder stands at its name) is told the same way: the window
        # says what failed and gives the error as standard error has it.
        closed = os.path.join(work, "closed")
        locked = os.path.join(closed, "Tavrin")
        os.makedirs(os.path.join(locked, "instance.lock"))
        os.chmod(closed, 0o700)
        bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = subprocess.run([tavrin], env=dict(bare, LOCALAPPDATA=closed), capture_output=True, text=True,
                           timeout=HANG_GUARD)
        lock_said = r.stderr
        if r.returncode != 1 or not re.fullmatch("tavrin: запуск отменён: блокировка единственного экземпляра не "
                                                 "взята: .* " + re.escape(locked + "/instance.lock") + ": .*\n",
                                                 lock_said):
            fail(f"with a folder at the lock the start ended with {r.returncode} and said {lock_said!r}")
        message = lock_said[len("tavrin: "):].rstrip("\n")
        cases = {
            "swap": (shared, want, windows),
            "lock": (closed, lock_said, {
                "en": ["Tavrin start cancelled",
                       "Reason: Tavrin could not be started as the one instance for the data folder " + locked +
                       ".\n\nDetails: " + message + "."],
                "ru": ["Запуск Tavrin отменён",
                       "Причина: Tavrin не запустить единственным экземпляром для папки данных " + locked +
                       ".\n\nПодробности: " + message + "."],
            }),
        }
        left = {shared: [], closed: ["Tavrin"], locked: ["instance.lock"]}

        # The desktop's language, and how the window ends: closed as the user
        # would (Escape closes a message window), or a polite kill. Its button
        # says its word in the window's language, whichever language the
        # toolkit's own would take (LANGUAGE, which it follows, counts not
        # under the C locale, as gettext has it).
        rows = (
            ({"LANG": "en_US.UTF-8"}, "en", "close", "swap"),
            ({"LANG": "ru_RU.UTF-8"}, "ru", "kill", "swap"),
            ({"LANGUAGE": "en_US:ru", "LANG": "ru_RU.UTF-8"}, "en", "close", "swap"),
            ({"LANGUAGE": "ru", "LANG": "C"}, "en", "close", "swap"),
            ({"LANG": "en_US.UTF-8"}, "en", "close", "lock"),
            ({"LANG": "ru_RU.UTF-8"}, "ru", "close", "lock"),
        )
        for n, (locale_env, lang, end, case) in enumerate(rows):
            local, want, windows = cases[case]
            locale = " ".join(f"{k}={v}" for k, v in locale_env.items()) + " (" + case + ")"
            err_path = os.path.join(work, f"tavrin-{n}-{lang}.err")
            with open(err_path, "w") as err:
                app = subprocess.Popen([tavrin], env=dict(env, LOCALAPPDATA=local, **locale_env),
                                       stdout=subprocess.DEVNULL, stderr=err)

            def said():
                with open(err_path) as f:
                    return f.read()

            def window():
                if app.poll() is not None:
                    fail(f"{locale}: the program ended with {app.returncode} without a window: {said()!r}")
                return windows_of(app.pid)

            win = wait_for(f"{locale}: the refusal's window", window)[0]
            shot = os.path.join(artifacts, f"refusal-{n}-{lang}.png")

            # A window is mapped before it is drawn: the shot is taken again
            # until its text is there (more than a few colours).
            def drawn():
                subprocess.run(["import", "-window", win, shot], check=True)
                colours = subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True)
                return colours.returncode == 0 and int(colours.stdout.strip() or 0) > 16

            wait_for(f"{locale}: the refusal's window drawn in {shot}", drawn)
            print(f"{locale}: refusal window {win} kept as {shot}", flush=True)
            # What the toolkit itself says about the locale may follow: the
            # reason comes first, while the window is shown.
            if not said().startswith(want):
                fail(f"{locale}: while the window is shown standard error says {said()!r}, not {want!r} first")
            bus = a11y_bus()
            def shown():  # its headline and its text, and its button
                labels, pressed = texts_of(bus, app.pid)
                return (labels, pressed) if len(labels) >= 2 and pressed else None

            labels, pressed = wait_for(f"{locale}: the window's texts on the accessibility bus {bus}", shown)
            print(f"{locale}: its texts read on {bus}", flush=True)
            if labels != windows[lang]:
                fail(f"{locale}: the window says {labels!r}, not {windows[lang]!r}")
            if pressed != buttons[lang]:
                fail(f"{locale}: the window's button says {pressed!r}, not {buttons[lang]!r}")

            if end == "close":
                subprocess.run(["xdotool", "windowfocus", "--sync", win, "key", "--clearmodifiers", "Escape"],
                               check=True)
                code = app.wait(HANG_GUARD)
                if code != 1:
                    fail(f"{locale}: the refused start ended with {code}: {said()!r}")
            else:
                app.send_signal(signal.SIGTERM)
                code = app.wait(HANG_GUARD)
                if code not in (1, -signal.SIGTERM):
                    fail(f"{locale}: the refused start ended with {code} when killed: {said()!r}")
            got = said()
            if not got.startswith(want) or not toolkit_only(got[len(want):]):
                fail(f"{locale}: the refused start said {got!r}, not {want!r} alone")
            for folder, names in left.items():
                if sorted(os.listdir(folder)) != names:
                    fail(f"written into {folder}: {os.listdir(folder)}")

        # Without a display: the same end, at once.
        want = cases["swap"][1]
        r = subprocess.run([tavrin], env=bare, capture_output=True, text=True, timeout=HANG_GUARD)
        if r.returncode != 1 or r.stderr != want:
            fail(f"without a display the start ended with {r.returncode} and said {r.stderr!r}, not {want!r}")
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
