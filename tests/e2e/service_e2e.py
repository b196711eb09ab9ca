#!/usr/bin/env python3
"""The service page in the real program against the simulated daemon: the first-run tour shows and
is skipped, a rule chosen on the page reaches the daemon (its rules revision moves), and the
network service is reloaded from the page.

Run inside an X server and a D-Bus session (ctest does). Artefacts go to --artifacts.
"""

import os
import sys

from control_e2e import run_page_suite
from frontend_e2e import check, wait_for


def page_rules(d):
    return d.script("return [...document.querySelectorAll('.rule-row')].map((r) => ({"
                    " id: r.dataset.rule, checked: r.querySelector('input[type=checkbox]').checked,"
                    " enabled: !r.querySelector('input[type=checkbox]').disabled}));")


def checks(run, d, opts):
    # A fresh profile: the tour starts on its own, on Linux with the packages card.
    title = wait_for("the first-run tour", lambda: d.script(
        "const t = document.querySelector('.tour .tour-title'); return t ? t.textContent : null;"), 30, 0.2)
    check(title == "先准备 Linux 运行依赖", f"tour title: {title}")
    d.screenshot(os.path.join(opts.artifacts, "service-tour.png"))
    d.script("document.querySelector('.tour .tour-card-head button').click(); return 1;")
    wait_for("the tour to end", lambda: d.script("return !document.querySelector('.tour');"), 10, 0.2)
    stored = d.script("return localStorage.getItem('nbr-v15-onboarding');")
    check(stored == '{"version":1,"status":"skipped"}', f"stored tour state: {stored}")
    print("ok: the first-run tour starts with the Linux card and is skipped for good")

    rows = wait_for("the rule catalog", lambda: (lambda r: r if r else None)(page_rules(d)), 30, 0.2)
    chosen = [r["id"] for r in rows if r["checked"] and r["enabled"]]
    check(len(chosen) >= 2, f"the demo catalog should have two chosen rules: {rows}")
    choice = chosen[-1]

    def click(rule):
        d.script("document.querySelector(`.rule-row[data-rule='${arguments[0]}'] input[type=checkbox]`).click();"
                 " return 1;", rule)

    def saved(want):
        r = d.call("GetRules", "auto")["value"]
        return r if (choice in (r.get("enabled") or [])) == want else None

    def page_done():
        text = d.script("return document.querySelector('.catalog-message').textContent;")
        return text if not text.startswith("正在") else None

    # Off first, so that the rule can then be enabled from the page.
    click(choice)
    before = wait_for("the daemon to drop the rule", lambda: saved(False), 20, 0.2)
    wait_for("the page to show the save done", page_done, 20, 0.2)
    click(choice)
    after = wait_for("the daemon to hold the rule again", lambda: saved(True), 20, 0.2)
    check(int(after["revision"]) > int(before["revision"]),
          f"revision did not move: {before['revision']} -> {after['revision']}")
    shown = wait_for("the page to show the save done", page_done, 20, 0.2)
    print(f"ok: the catalog says {shown!r}")
    print(f"ok: rule {choice} enabled from the page; rules revision {before['revision']} -> {after['revision']}")

    view = wait_for("the network service running",
                    lambda: (lambda v: v if v["engine"] == "running" else None)(d.call("GetStatus", "auto")["value"]),
                    30, 0.2)
    button = "[aria-label='重载网络服务配置']"
    wait_for("the page's reload button", lambda: d.script(
        "const b = document.querySelector(arguments[0]); return !!b && !b.disabled;", button), 20, 0.2)
    d.script("document.querySelector(arguments[0]).click(); return 1;", button)

    def reloaded():
        v = d.call("GetStatus", "auto")["value"]
        return v if int(v["generation"]) > int(view["generation"]) and v["engine"] == "running" else None
    done = wait_for("the engine reload", reloaded, 30, 0.2)
    d.screenshot(os.path.join(opts.artifacts, "service-page.png"))
    print(f"ok: the page reloaded the network service (generation {view['generation']} -> {done['generation']})")


def main():
    return run_page_suite("service", checks, tour=True)


if __name__ == "__main__":
    sys.exit(main())
