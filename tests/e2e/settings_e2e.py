#!/usr/bin/env python3
"""The settings page of the real program against the simulated daemon: an edit is saved
automatically and moves the daemon's revision; the CDN benchmark shows its progress and
stores its result; the upstream DNS view saves its own draft and its test answers per server.

Run inside an X server and a D-Bus session (ctest does). Artefacts go to --artifacts.
"""

import os
import sys
import time

from control_e2e import admin_request, count, restart_daemon, run_page_suite, show_page
from frontend_e2e import check, wait_for


def click_button(d, text, scope="document"):
    """Clicks the first enabled button whose text is exactly `text`."""
    found = d.script(
        f"const b = [...{scope}.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0]"
        " && !x.disabled); if (b) b.click(); return !!b;", text)
    check(found, f"no enabled button {text!r}")


def text_of(d, selector):
    return d.script("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;", selector)


def config(d):
    r = d.call("GetConfig", "auto")
    check(r["ok"] and r["value"]["ok"], f"GetConfig: {r}")
    return r["value"]["config"]


def type_into(d, selector, value):
    d.script("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
             "e.dispatchEvent(new Event('input', {bubbles: true})); return 1;", selector, value)


def check_auto_save(d, artifacts):
    before = config(d)
    show_page(d, "settings")
    wait_for("the settings tabs", lambda: count(d, "[role='tab']") == 4, 10, 0.1)
    click_button(d, "网络", "document.querySelector('[role=tablist]')")
    wait_for("the takeover card", lambda: count(d, "#settings-takeover") == 1, 10, 0.1)
    d.script("document.querySelector('#settings-takeover button').click(); return 1;")
    wait_for("the hosts detail view", lambda: count(d, "#hosts-retention") == 1, 10, 0.1)
    wanted = before["settings"]["hosts"]["backupRetention"] % 100 + 1
    type_into(d, "#hosts-retention", str(wanted))
    saved = wait_for("the page to report the save",
                     lambda: (lambda t: t if t and t.startswith("设置已保存") else None)(
                         text_of(d, "[data-test='settings-status']")), 15, 0.1)
    after = config(d)
    check(after["revision"] > before["revision"], f"revision {before['revision']} -> {after['revision']}")
    check(after["settings"]["hosts"]["backupRetention"] == wanted, f"saved value {after['settings']['hosts']}")
    # Nothing else in the document changed on the way through the page.
    b, a = dict(before["settings"]), dict(after["settings"])
    b.pop("hosts"), a.pop("hosts")
    check(a == b, "the rest of the document is unchanged")
    d.screenshot(os.path.join(artifacts, "settings-saved.png"))
    print(f"ok: an edit is saved automatically ({saved}); revision {before['revision']} -> {after['revision']}")

    # An invalid value is refused on the page and never reaches the daemon.
    type_into(d, "#hosts-retention", "0")
    wait_for("the validation message", lambda: text_of(d, "[data-test='settings-status']") ==
             "hosts 备份保留数量必须在 1 到 100 之间", 10, 0.1)
    time.sleep(1)
    check(config(d)["revision"] == after["revision"], "an invalid value moved the revision")
    type_into(d, "#hosts-retention", str(wanted))
    print("ok: an invalid value stays on the page")
    click_button(d, "← 返回")


def check_dns_test(d, artifacts):
    d.script("[...document.querySelectorAll('#settings-takeover button')][1].click(); return 1;")
    wait_for("the DNS detail view", lambda: count(d, "#upstream-enabled") == 1, 10, 0.1)
    click_button(d, "上游 DNS 设置")
    wait_for("the upstream DNS view", lambda: count(d, "[data-settings-section='dns-upstream']") == 1, 10, 0.1)
    # The upstream view saves through its own draft: the daemon's revision moves and its
    # switch, which this view does not edit, stays as it was.
    before = config(d)
    upstream = before["settings"]["dns"]["upstream"]
    wanted = upstream.get("timeoutSeconds", 5) % 60 + 1
    type_into(d, "#upstream-timeout", str(wanted))
    wait_for("the upstream save", lambda: (text_of(d, "[data-test='upstream-state']") or "").startswith("已保存 · 设置已保存"),
             15, 0.1)
    after = config(d)
    check(after["revision"] > before["revision"], f"upstream revision {before['revision']} -> {after['revision']}")
    got = after["settings"]["dns"]["upstream"]
    check(got["timeoutSeconds"] == wanted and got.get("enabled") == upstream.get("enabled"), f"saved upstream {got}")
    click_button(d, "测试配置")
    rows = wait_for("DNS test results", lambda: d.script(
        "return [...document.querySelectorAll('[data-test=dns-results] li')].map((l) => l.textContent);"), 30, 0.2)
    check(any("主要上游" in r and ("收到响应" in r or "NXDOMAIN" in r) for r in rows), f"DNS test rows: {rows}")
    d.screenshot(os.path.join(artifacts, "settings-dns-test.png"))
    click_button(d, "关闭", "document.querySelector('[role=dialog]')")
    click_button(d, "← 返回")
    click_button(d, "← 返回")
    print(f"ok: the DNS upstream test answers per server ({len(rows)} lines)")


def check_cdn_benchmark(d, artifacts):
    before = config(d)
    click_button(d, "CDN", "document.querySelector('[role=tablist]')")
    wait_for("the CDN card", lambda: count(d, "#settings-cdn") == 1, 10, 0.1)
    click_button(d, "全部重新测速")
    line = wait_for("a benchmark phase on the page",
                    lambda: (lambda t: t if t and "已测" in t else None)(text_of(d, "[data-test='cdn-progress']")),
                    10, 0.05)
    message = wait_for("the benchmark to finish", lambda: text_of(d, "[data-test='cdn-message']"), 30, 0.1)
    check(message.startswith("CDN 优选完成"), f"benchmark message: {message}")
    after = config(d)
    check(after["revision"] > before["revision"], "the benchmark result was stored")
    check(after["settings"]["cdn"]["lastBenchmarkAt"] >= before["settings"]["cdn"]["lastBenchmarkAt"], "benchmark time")
    d.screenshot(os.path.join(artifacts, "settings-cdn.png"))
    print(f"ok: the CDN benchmark showed {line!r} and ended with {message!r}")


def check_daemon_killed_during_save(run, d, opts):
    """The daemon killed while it holds a save: the page says the save did not finish, the edit
    stays in its field, and it reaches the next daemon (or, when that comes back late, stays there)."""
    admin = os.path.join(run.root, "admin.sock")
    click_button(d, "网络", "document.querySelector('[role=tablist]')")
    wait_for("the takeover card", lambda: count(d, "#settings-takeover") == 1, 10, 0.1)
    d.script("document.querySelector('#settings-takeover button').click(); return 1;")
    wait_for("the hosts detail view", lambda: count(d, "#hosts-retention") == 1, 10, 0.1)
    wanted = config(d)["settings"]["hosts"]["backupRetention"] % 100 + 1
    admin_request(admin, op="addFault", fault={"route": "/v1/config", "hang": True, "times": -1})
    type_into(d, "#hosts-retention", str(wanted))
    wait_for("the save to start", lambda: text_of(d, "[data-test='settings-status']") == "正在保存设置…", 15, 0.05)
    run.daemon.kill()
    run.daemon.wait(10)
    told = wait_for("the page to say the save did not finish", lambda: (lambda t: t if t != "正在保存设置…" else None)(
        text_of(d, "[data-test='settings-status']")), 30, 0.1)
    check(not told.startswith("设置已保存"), f"the page claims a save: {told}")
    field = "return document.querySelector('#hosts-retention').value;"
    value = d.script(field)
    check(value == str(wanted), f"the edit left its field: {value!r}")
    run.daemon = restart_daemon(opts, run, os.path.join(run.root, "daemon", "run", "control.json"), admin)
    # The page retries a few times; a daemon slower to come back finds the edit kept on the page.
    wait_for("the edit to reach the new daemon or stay on the page", lambda: config(d)["settings"]["hosts"][
        "backupRetention"] == wanted or ("当前输入仍保留在页面中" in (text_of(d, "[data-test='settings-status']") or "")
                                         and d.script(field) == str(wanted)), 60, 0.5)
    print(f"ok: the daemon killed during a save: the page said {told!r}; the edit was kept")


def checks(run, d, opts):
    check_auto_save(d, opts.artifacts)
    check_dns_test(d, opts.artifacts)
    check_cdn_benchmark(d, opts.artifacts)
    check_daemon_killed_during_save(run, d, opts)


def main():
    return run_page_suite("settings", checks, daemon_args=lambda run: ["--admin-socket", os.path.join(run.root, "admin.sock")])


if __name__ == "__main__":
    sys.exit(main())
