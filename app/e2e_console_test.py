#!/usr/bin/env python3
"""The consoles in the real application, end to end: the dev hub (its dev user
an administrator) with its storage node, then the `tavrin` binary with the
embedded page, driven through the page over the app's test control socket.
Run by run_e2e_gui_test.sh (TAVRIN_E2E_SCRIPT=e2e_console_test.py) on a
private X server and session bus.

    e2e_console_test.py TAVRIN DEVHUB ARTIFACTS_DIR

The road: sign in (e-mail code from the dev hub's output); My projects; the
owner edits the sample project's page and saves it; creates a package, sets
its launch file, picks a small build folder and runs the publish wizard to the
end (scan, upload to the dev node), publishes the version and finds it the
package's current one; then, as administrator, opens the project waiting for
review from the moderation page and approves it. Pictures of the window go to
ARTIFACTS_DIR (e2e-console-*.png).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from e2e_gui_test import clean_up, fail, request, stop_app, wait_for
from e2e_library_test import PageDriver, start_devhub, start_keyring, start_tavrin

OWNED_PROJECT = 1
REVIEW_PROJECT = 2


def main():
    tavrin, devhub, artifacts = sys.argv[1:4]
    artifacts = os.path.abspath(artifacts)
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-e2e-con-")
    procs = []
    try:
        url, hub_text = start_devhub(devhub, work, procs, "--admin")
        start_keyring(work, procs)
        app, ctl = start_tavrin(tavrin, work, procs, url)
        page = PageDriver(ctl, artifacts, "e2e-console-")
        ev, click, click_when, fill, present, attr, text, call, shot = (
            page.ev, page.click, page.click_when, page.fill, page.present, page.attr, page.text, page.call, page.shot)

        def details(project):
            d = call("ManagedProject", project)
            if not isinstance(d, dict) or d.get("error"):
                fail(f"ManagedProject({project}): {d}")
            return d

        page.sign_in("owner@example.com", hub_text)
        print("signed in", flush=True)

        # My projects, the sample project's page: new text, saved, and the
        # hub's answer on a fresh read has it.
        click_when("projects page", "[data-nav=projects]")
        click_when("sample project card", f"[data-testid=project-card][data-id='{OWNED_PROJECT}']")
        wait_for("project editor", lambda: present("[data-testid=project-editor]")
                 and present("[data-testid=project-tabs]"))
        click_when("page tab", "[data-testid=project-tabs] [data-tab=page]")
        about = "Страница, изменённая тестом: <b>не разметка</b>."
        wait_for("about text typed", lambda: fill("[data-testid=page-about]", about))
        click_when("page saved", "[data-testid=page-save]")
        wait_for("saved mark", lambda: present("[data-testid=page-saved]"))
        got = details(OWNED_PROJECT).get("page", {}).get("about")
        if got != about:
            fail(f"the hub holds the page text {got!r}, not {about!r}")
        shot("page")
        # Reopening the project shows the saved text.
        click_when("back to the projects", "[data-testid=project-back]")
        click_when("sample project card again", f"[data-testid=project-card][data-id='{OWNED_PROJECT}']")
        click_when("page tab again", "[data-testid=project-tabs] [data-tab=page]")
        wait_for("saved text shown", lambda: ev(
            "document.querySelector('[data-testid=page-about]')?.value ?? null") == about)
        print("page saved and shown on reopening", flush=True)

        # A new package: created, given its launch file.
        click_when("packages tab", "[data-testid=project-tabs] [data-tab=packages]")
        known = {p["id"] for p in details(OWNED_PROJECT).get("packages") or []}
        click_when("add a package", "[data-testid=package-add]")
        title = "E2E client"
        wait_for("package title typed", lambda: fill("[data-testid=package-form-title]", title))
        click_when("package created", "[data-testid=package-form-create]")
        wait_for("package form closed", lambda: not present("[data-testid=package-form]"))
        pkg = wait_for("new package at the hub", lambda: [p for p in details(OWNED_PROJECT).get("packages") or []
                                                          if p["id"] not in known and p.get("title") == title])[0]
        build = f"[data-testid=build][data-id='{pkg['id']}']"
        wait_for("new build card", lambda: present(build))
        click_when("build settings", f"{build} [data-testid=build-settings]")
        wait_for("launch file typed", lambda: fill(f"{build} [data-testid=settings-launch]", "game.exe"))
        click_when("settings saved", f"{build} [data-testid=settings-save]")
        wait_for("settings panel closed", lambda: not present(f"{build} [data-testid=build-panel]"))
        wait_for("launch file at the hub", lambda: [p for p in details(OWNED_PROJECT).get("packages") or []
                                                    if p["id"] == pkg["id"] and p.get("launchPath") == "game.exe"])
        print(f"package {pkg['id']} created", flush=True)
        shot("package")

        # A small build folder, picked, scanned, uploaded and published.
        src = os.path.join(work, "build")
        os.makedirs(os.path.join(src, "data"))
        with open(os.path.join(src, "game.exe"), "wb") as f:
            f.write(b"MZ" + bytes(range(256)) * 64)
        with open(os.path.join(src, "data", "world.dat"), "wb") as f:
            f.write(os.urandom(200_000))
        with open(os.path.join(src, "readme.txt"), "w") as f:
            f.write("a build of the console road\n")
        with open(os.path.join(src, "debug.log"), "w") as f:
            f.write("left out by the ignore list\n")
        request(ctl, "pick", src)
        wizard = f"{build} [data-testid=publish-wizard]"
        if present(f"{build} [data-testid=build-scan]"):
            click_when("scan", f"{build} [data-testid=build-scan]")
        else:
            click_when("pick a build folder", f"{build} [data-testid=build-pick]")
        wait_for("scan summary", lambda: attr(wizard, "data-phase") == "scanned")
        if src not in text(wizard):
            fail(f"the wizard does not show the picked folder: {text(wizard)!r}")
        shot("scanned")
        click_when("upload started", f"{wizard} [data-testid=publish-start]")
        wait_for("upload done", lambda: attr(wizard, "data-phase") == "ready")
        shot("uploaded")
        click_when("publish from the wizard", f"{wizard} [data-testid=publish-version]")
        wait_for("changelog typed", lambda: fill(f"{build} [data-testid=changelog]", "first build"))
        click_when("publish confirmed", f"{build} [data-testid=publish-confirm]")
        wait_for("publish panel closed", lambda: not present(f"{build} [data-testid=build-panel]"))

        def current_version():
            for p in details(OWNED_PROJECT).get("packages") or []:
                if p["id"] == pkg["id"]:
                    return [(p, v) for v in p.get("versions") or [] if v.get("current")]
            return []

        p, v = wait_for("published version is the current one", current_version)[0]
        if p.get("currentVersionId") != v["id"] or v.get("state") != "published" or v.get("changelog") != "first build":
            fail(f"the package's current version is not the published one: {p}")
        if v.get("files") != 3:
            fail(f"the current version has {v.get('files')} files, not the 3 of the build: {v}")
        wait_for("current version on the card", lambda: present(
            f"{build} [data-testid=version][data-id='{v['id']}']") and str(v["number"]) in text(
            f"{build} [data-testid=build-current]"))
        print(f"version {v['number']} published and current", flush=True)
        shot("published")

        # The administrator: the project waiting for review, approved.
        before = details(REVIEW_PROJECT).get("project", {}).get("status")
        if before != "review":
            fail(f"the review project starts as {before!r}")
        click_when("moderation page", "[data-nav=moderation]")
        click_when("review project opened",
                   f"[data-testid=moderation] [data-testid=mod-project][data-id='{REVIEW_PROJECT}'] [data-testid=mod-open]")
        wait_for("review project in the editor", lambda: present("[data-testid=admin-panel]")
                 and "Review Project" in text("[data-testid=project-name]"))
        shot("review")
        click_when("approved", "[data-testid=admin-decisions] [data-decision=approve]")
        wait_for("the panel offers a published project's decisions",
                 lambda: not present("[data-decision=approve]") and present("[data-decision=unpublish]"))
        after = wait_for("project published at the hub", lambda: (lambda st: st if st == "published" else None)(
            details(REVIEW_PROJECT).get("project", {}).get("status")))
        print(f"review project approved: {before} -> {after}", flush=True)
        shot("approved")

        stop_app(app)
        print("ok", flush=True)
    finally:
        clean_up(procs, work, artifacts, "e2e-console-")


if __name__ == "__main__":
    main()
