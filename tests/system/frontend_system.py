#!/usr/bin/env python3
"""The real program inside the test systemd, as the user it serves: it starts, takes over the
backend (upgrading an old service through polkit) and its page ends with the status online, the
own version and the service installed. Driven through WebKitWebDriver like the end-to-end suites.

Runs as that user under xvfb-run and dbus-run-session (backend_scenarios.sh starts it).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))

from control_e2e import show_page, status_line  # noqa: E402
from frontend_e2e import Failure, Run, check, wait_for, wait_ready  # noqa: E402
from settings_e2e import click_button, text_of  # noqa: E402


def service_section(d):
    show_page(d, "settings")
    wait_for("the settings tabs", lambda: d.script("return document.querySelectorAll('[role=tab]').length") == 4,
             10, 0.1)
    click_button(d, "系统", "document.querySelector('[role=tablist]')")
    wait_for("the service section", lambda: text_of(d, "[data-test='service-state']"), 10, 0.1)


def button_enabled(d, label):
    return d.script("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0]"
                    " && !b.disabled);", label)


def check_restart(d, artifacts):
    """The page's restart goes through pkexec and the service comes back online."""
    service_section(d)
    click_button(d, "强制重启后台服务")
    wait_for("the restart to start", lambda: not button_enabled(d, "强制重启后台服务"), 10, 0.05)
    wait_for("the restart to finish", lambda: button_enabled(d, "强制重启后台服务"), 120, 0.2)
    view = wait_for("the service online again", lambda: (lambda v: v if v.get("serviceState") == "online" and
                    v.get("connection") == "online" else None)(d.call("GetStatus", "auto")["value"]), 60, 0.5)
    check(text_of(d, "[data-test='service-state']") == "后台服务在线", "the section says the service is online")
    errors = d.script("return [...document.querySelectorAll('.toast.tone-error')].map((t) => t.textContent);")
    check(not errors, f"the restart reported {errors}")
    d.screenshot(os.path.join(artifacts, "system-settings-restart.png"))
    print(f"ok: restart from the settings page, service {view['serviceState']}")


def check_terminal_fallback(d, artifacts):
    """Without an authorisation agent a reset is refused; the page says so and offers the terminal
    commands exactly when the status allows them."""
    service_section(d)
    view = d.call("GetStatus", "auto")["value"]
    click_button(d, "重置服务安装")
    wait_for("the confirmation", lambda: d.script("return !!document.querySelector('[role=dialog]')"), 10, 0.1)
    click_button(d, "重置", "document.querySelector('[role=dialog]')")
    toasts = wait_for("the refusal on the page", lambda: d.script(
        "return [...document.querySelectorAll('.toast.tone-error .toast-message')].map((t) => t.textContent);"), 120, 0.1)
    check(any("图形 polkit 授权不可用" in t for t in toasts), f"refusal: {toasts}")
    offered = d.script("return !!document.querySelector('[data-test=terminal-fallback]')")
    check(offered == view["serviceCanUninstallTerminal"],
          f"terminal commands offered {offered}, status allows {view['serviceCanUninstallTerminal']}")
    if offered:
        click_button(d, "复制终端卸载命令")
        command = wait_for("the command on the page", lambda: text_of(d, "[data-test='terminal-command']"), 20, 0.1)
        check("uninstall" in command, f"terminal command: {command}")
    d.screenshot(os.path.join(artifacts, "system-settings-terminal.png"))
    print(f"ok: no agent: the reset is refused ({toasts[0]}); terminal commands offered: {offered}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--page-check", choices=["none", "restart", "terminal"], default="none")
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    run = Run(opts.frontend, opts.artifacts)
    # The user's own folders: the service the installer set up wrote the user's token there.
    home = os.path.expanduser("~")
    run.env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                    "XDG_DATA_HOME": os.path.join(home, ".local", "share")})
    try:
        run.start_driver()
        d = run.session()
        wait_ready(d, "main-1")
        # The handoff stops the old network service, upgrades the service and starts it again.
        wait_for("the frame to show the daemon online",
                 lambda: (lambda s: s if s["online"] else None)(status_line(d)), 120, 0.5)
        view = wait_for("the own version with the service installed",
                        lambda: (lambda v: v if v.get("daemonVersion") == "15.0.9" and v.get("serviceInstalled")
                                 else None)(d.call("GetStatus", "auto")["value"]), 120, 0.5)
        check(view["connection"] == "online", f"status: {view}")
        print(f"ok: page online with {view['daemonVersion']}, service {view['serviceState']}, "
              f"installed {view['serviceInstalledVersion']}")
        d.screenshot(os.path.join(opts.artifacts, "system-frontend-online.png"))
        if opts.page_check == "restart":
            check_restart(d, opts.artifacts)
        elif opts.page_check == "terminal":
            check_terminal_fallback(d, opts.artifacts)
        run.quit_program()
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        run.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
