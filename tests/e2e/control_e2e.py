#!/usr/bin/env python3
"""The real program against the simulated daemon: the frame shows the live status, the
network service starts, stops and reloads through the program's bound methods, and a backend
handoff at start-up tells the page how it ended.

Run inside an X server and a D-Bus session (ctest does). Artefacts go to --artifacts.
"""

import json
import os
import socket
import subprocess
import sys
import time

from frontend_e2e import Failure, Run, check, on_wayland, suite_options, wait_for, wait_ready


def start_daemon(simdaemon, root, log, extra=()):
    run_dir = os.path.join(root, "daemon", "run")
    token = os.path.join(root, "daemon", "config", "control.token")
    proc = subprocess.Popen([simdaemon, "--runtime-dir", run_dir, "--credential-file", token,
                             "--ipc", os.path.join(run_dir, "control.sock"), "--allowed-uid", str(os.getuid()),
                             "--tcp=true", "--tcp-address", "127.0.0.1:0",
                             "--data-dir", os.path.join(root, "daemon", "data"), "--start-service", *extra],
                            stdout=log, stderr=subprocess.STDOUT)
    descriptor = os.path.join(run_dir, "control.json")
    wait_for("the simulated daemon's descriptor", lambda: os.path.exists(descriptor), 15)
    return proc, descriptor, token


def run_page_suite(name, checks, tour=False, daemon_args=None, prepare=None, wait_online=True):
    """Runs `checks(run, d, opts)` in the real program against the simulated daemon (`run.daemon`),
    once the frame shows the daemon online (unless `wait_online` is off); a failure is reported
    with a screenshot and everything is stopped. `daemon_args(run)` gives the daemon's extra
    arguments and `prepare(run)` runs before the program starts. Returns the process exit status."""
    opts = suite_options("frontend", "simdaemon")
    run = Run(opts.frontend, opts.artifacts)
    daemon = None
    try:
        daemon, descriptor, token = start_daemon(opts.simdaemon, run.root, run.log,
                                                 daemon_args(run) if daemon_args else ())
        run.daemon = daemon
        if prepare:
            prepare(run)
        run.env["NBR_CONTROL_DESCRIPTOR"] = descriptor
        run.env["NBR_CONTROL_TOKEN"] = token
        run.start_driver()
        d = run.session()
        wait_ready(d, "main-1", tour=tour)
        if wait_online:
            wait_for("the frame to show the daemon online",
                     lambda: (lambda s: s if s["online"] else None)(status_line(d)), 30, 0.2)
        checks(run, d, opts)
        run.quit_program()
    except Failure as e:
        run.report_failure(e, f"{name}-failure.png")
        return 1
    finally:
        run.close()
        if daemon and daemon.poll() is None:
            daemon.terminate()
            daemon.wait(10)
    print(f"all {name} end-to-end checks passed")
    return 0


def status_line(d):
    return d.script("const t = document.querySelector('.statusbar .status-text');"
                    "const dot = document.querySelector('.statusbar .status-dot');"
                    "return {text: t ? t.textContent : null, online: !!dot && dot.classList.contains('online')};")


def run_action(d, action):
    r = d.call("RunEngineAction", "auto", action, f"engine-{action}-e2e{time.monotonic_ns()}")
    check(r["ok"], f"{action}: bridge error {r.get('error')}")
    result = r["value"]
    check(result["ok"], f"{action}: {result.get('errorCode')} {result.get('message')}")
    op_id = result["operationId"]

    def finished():
        o = d.call("GetEngineOperation", "auto", op_id)["value"]
        return o if o["operation"]["state"] != "running" else None
    done = wait_for(f"{action} to finish", finished, 30, 0.2)
    check(done["operation"]["state"] == "succeeded", f"{action} ended {done['operation']}")
    return done


def show_page(d, page):
    d.script("document.querySelector(`[data-page='${arguments[0]}']`).click(); return 1;", page)


def count(d, selector):
    return d.script("return document.querySelectorAll(arguments[0]).length;", selector)


def newest_log_text(d):
    return d.script("const rows = document.querySelectorAll('.log-row');"
                    "return rows.length ? rows[rows.length - 1].textContent : '';")


def check_live_pages(d, artifacts, suffix):
    show_page(d, "logs")
    wait_for("log rows from the daemon", lambda: count(d, ".log-row") > 0, 30, 0.2)
    first = newest_log_text(d)
    wait_for("newer log rows", lambda: newest_log_text(d) != first, 30, 0.2)
    time.sleep(0.5)
    d.screenshot(os.path.join(artifacts, f"control-logs{suffix}.png"))
    show_page(d, "connections")
    wait_for("session rows from the daemon", lambda: count(d, CONNECTION_ROWS) > 0, 30, 0.2)
    time.sleep(0.5)  # the page's slide-in
    d.screenshot(os.path.join(artifacts, f"control-connections{suffix}.png"))
    show_page(d, "service")


CONNECTION_ROWS = ".conn-table [role='rowgroup'] [role='row']"


def engine_state(d):
    return d.call("GetStatus", "auto")["value"]["engine"]


def check_exports_and_login_entry(d, run, save_dir):
    """The exports through the program's save hook (automation mode writes into a folder instead of
    showing the dialog) and the login entry in the test's XDG home."""
    cert = d.call("ExportRootCertificate", "auto")["value"]
    check(cert["ok"] and cert["savedPath"].startswith(save_dir + "/") and "dataBase64" not in cert, f"certificate: {cert}")
    check(cert["message"] == "根证书已保存到 " + cert["savedPath"], f"certificate message: {cert['message']}")
    with open(cert["savedPath"], "rb") as f:
        check(f.read().startswith(b"-----BEGIN CERTIFICATE-----"), "the saved certificate is the decoded PEM")
    check(os.stat(cert["savedPath"]).st_mode & 0o777 == 0o644, "certificate mode")
    diag = d.call("ExportDiagnostics", "auto")["value"]
    check(diag["ok"] and diag["savedPath"].endswith(".zip"), f"diagnostics: {diag}")
    with open(diag["savedPath"], "rb") as f:
        check(f.read(2) == b"PK", "the saved bundle is the decoded zip")
    check(os.stat(diag["savedPath"]).st_mode & 0o777 == 0o600, "diagnostics mode")
    print("ok: the root certificate and the diagnostics bundle are saved through the program")

    entry = os.path.join(run.env["XDG_CONFIG_HOME"], "autostart", "nimbarra-v15.desktop")
    r = d.call("SetUIStartup", True, True, 30)["value"]
    check(r["success"] and r["state"] == "enabled" and r["startupHidden"], f"SetUIStartup: {r}")
    with open(entry) as f:
        text = f.read()
    check(f'Exec="{run.frontend}" --startup-hidden\n' in text and "X-NBR-Managed=NBR-V15-UI-AUTOSTART\n" in text,
          f"login entry: {text}")
    status = d.call("GetUIStartupStatus")["value"]
    check(status["state"] == "enabled" and status["startupHidden"], f"GetUIStartupStatus: {status}")
    r = d.call("SetUIStartup", False, False, 0)["value"]
    check(r["success"] and r["state"] == "disabled" and not os.path.exists(entry), f"disable: {r}")
    print("ok: the login entry is written, reported and removed through the program")


ENGINE_BUTTONS = {
    "stop": "[...document.querySelectorAll('.page-actions button')].find((b) => b.textContent.trim() === '停止服务')",
    "start": "[...document.querySelectorAll('.page-actions button')].find((b) => b.textContent.trim() === '启动服务')",
    "reload": "document.querySelector(\"button[aria-label='重载网络服务配置']\")",
}


def engine_button_enabled(d, action):
    return d.script(f"const b = {ENGINE_BUTTONS[action]}; return !!b && !b.disabled;")


def restart_daemon(opts, run, descriptor, admin):
    """A daemon in place of a killed one, and the frame showing it online."""
    for stale in (descriptor, admin):
        if os.path.exists(stale):
            os.unlink(stale)
    daemon, _, _ = start_daemon(opts.simdaemon, run.root, run.log, ["--admin-socket", admin])
    wait_for("the admin socket", lambda: os.path.exists(admin), 15)
    return daemon


def check_daemon_killed_during_operations(d, run, opts, daemon, descriptor, admin):
    """The daemon killed while each engine operation runs: the page says it cannot know how it
    ended, and once a daemon is back the page no longer waits for that operation."""
    for action in ("stop", "start", "reload"):
        if action == "start":
            run_action(d, "stop")
        admin_request(admin, op="setEngineOutcome", durationMs=600000)
        show_page(d, "service")
        wait_for(f"the {action} button", lambda: engine_button_enabled(d, action), 30, 0.1)
        d.script(f"{ENGINE_BUTTONS[action]}.click(); return 1;")
        wait_for(f"the daemon to run the {action}",
                 lambda: d.call("GetStatus", "auto")["value"].get("currentOperation"), 15, 0.1)
        daemon.kill()
        daemon.wait(10)
        report = wait_for("the page to report the lost operation", lambda: d.script(
            "const r = document.querySelector('[role=dialog]'); return r ? r.textContent : null;"), 30, 0.2)
        check("服务操作" in report, f"{action}: the page's report: {report}")
        d.script("[...document.querySelectorAll('[role=dialog] button')].find((b) =>"
                 " b.textContent.trim() === '知道了').click(); return 1;")
        daemon = restart_daemon(opts, run, descriptor, admin)
        run.daemon = daemon
        # The page no longer holds the operation: the new daemon's engine runs, and can be stopped
        # (the page's refresh button spares the wait for its next status poll).
        wait_for(f"the page to leave the killed {action}", lambda: engine_button_enabled(d, "stop") or d.script(
            "document.querySelector(\"button[aria-label='刷新状态']\").click(); return false;"), 30, 0.5)
    print("ok: the daemon killed during stop, start and reload: the page reports it and waits no longer")
    return daemon


def main():
    opts = suite_options("frontend", "simdaemon")
    run = Run(opts.frontend, opts.artifacts)
    daemon = None
    try:
        admin = os.path.join(run.root, "admin.sock")
        daemon, descriptor, token = start_daemon(opts.simdaemon, run.root, run.log,
                                                 ["--demo-traffic", "--admin-socket", admin])
        run.env["NBR_CONTROL_DESCRIPTOR"] = descriptor
        run.env["NBR_CONTROL_TOKEN"] = token
        save_dir = os.path.join(run.root, "saved")
        os.makedirs(save_dir)
        run.env["NBR_AUTOMATION_SAVE_DIR"] = save_dir
        run.start_driver()
        d = run.session()
        wait_ready(d, "main-1")
        line = wait_for("the frame to show the daemon online",
                        lambda: (lambda s: s if s["online"] else None)(status_line(d)), 30, 0.2)
        check(line["text"] == "后端已连接", f"status line: {line}")
        view = d.call("GetStatus", "auto")["value"]
        check(view["connection"] == "online" and view["daemonVersion"] == "15.0.9", f"status: {view}")
        print(f"ok: live status online over {view['transport']}")
        # The service part comes from the program's own service manager: a build folder holds
        # no service resources, so nothing can be installed from it.
        check(view["serviceManager"] == "systemd / polkit" and not view["serviceCanInstall"],
              f"service part: {view}")
        terminal = d.call("GetServiceTerminalCommand", "install", {"linuxLocationMode": "auto"})["value"]
        check(terminal == {"success": False, "errorCode": "service_terminal_command_unavailable",
                           "message": "当前安装资源不支持终端降级"}, f"terminal command: {terminal}")
        print("ok: the status carries the service manager's part; the terminal command is bound")
        d.screenshot(os.path.join(opts.artifacts, "control-online.png"))

        check_live_pages(d, opts.artifacts, "")
        print("ok: live logs and sessions from the daemon on both pages")

        run_action(d, "stop")
        check(wait_for("engine stopped", lambda: engine_state(d) == "stopped", 10), "engine did not stop")
        run_action(d, "start")
        check(wait_for("engine running", lambda: engine_state(d) == "running", 10), "engine did not start")
        run_action(d, "reload")
        print("ok: stop, start and reload of the network service")
        check_exports_and_login_entry(d, run, save_dir)
        wait_for("the admin socket", lambda: os.path.exists(admin), 15)
        # What the page makes of a lost daemon does not depend on the display server: the X11 run
        # checks it.
        if not on_wayland():
            daemon = check_daemon_killed_during_operations(d, run, opts, daemon, descriptor, admin)

        # The frame follows the daemon going away and coming back.
        daemon.terminate()
        daemon.wait(10)
        wait_for("the frame to show the daemon offline",
                 lambda: (lambda s: s if not s["online"] else None)(status_line(d)), 30, 0.2)
        daemon, _, _ = start_daemon(opts.simdaemon, run.root, run.log, ["--demo-traffic"])
        wait_for("the frame to show the daemon online again",
                 lambda: (lambda s: s if s["online"] else None)(status_line(d)), 30, 0.2)
        check_live_pages(d, opts.artifacts, "-after-restart")
        print("ok: the frame and both pages follow the daemon stopping and starting")
        run.quit_program()
    except Failure as e:
        run.report_failure(e, "control-failure.png")
        return 1
    finally:
        run.close()
        if daemon and daemon.poll() is None:
            daemon.terminate()
            daemon.wait(10)
    print("all control end-to-end checks passed")
    return 0


def admin_request(path, **body):
    """One request on the simulated daemon's admin socket."""
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(path)
        sock.sendall((json.dumps(body) + "\n").encode())
        answer = json.loads(sock.makefile("r").readline())
    check(answer.get("ok"), f"admin {body.get('op')}: {answer}")


def handoff_events(d):
    return d.script("return window.__e2e.events.filter((e) => e.name === 'nbr:backend-handoff-complete');")


def handoff_main():
    """An old daemon at start: the program hands the backend over to its own version and the page
    hears how it ended. The old daemon is stopped for real; the session daemon of the own version
    would then be started through pkexec from the service resources, which a test run has neither
    of, so the handoff ends failed, and the page gets that end's event."""
    def admin(run):
        return os.path.join(run.root, "admin.sock")

    def prepare(run):
        wait_for("the admin socket", lambda: os.path.exists(admin(run)), 15)
        admin_request(admin(run), op="setVersions", daemonVersion="15.0.8", apiVersion="1.0")
        # The old daemon takes its time to exit, so that the page listens when the handoff ends: long
        # enough for a web engine that starts slowly on a busy machine.
        admin_request(admin(run), op="addFault", fault={"route": "/v1/daemon/shutdown", "delayMs": 25000, "times": 1})

    def checks(run, d, opts):
        d.install_probe()
        # The handoff ends only after the old daemon has answered its shutdown and gone.
        check(run.daemon.poll() is None, "the old daemon left before the page listened; the test cannot tell")
        events = wait_for("the handoff's completion event in the page", lambda: handoff_events(d), 60, 0.2)
        check(len(events) == 1, f"one completion event: {events}")
        data = events[0]["data"]
        check(data["success"] is False and data["message"].startswith("新版本后端交接未完成：启动新版本临时后端: "),
              f"event: {data}")
        check(run.daemon.poll() is not None, "the old daemon was asked to exit and did")
        print(f"ok: the page got the handoff's end: {data['message']}")

    return run_page_suite("control-handoff", checks, daemon_args=lambda run: ["--admin-socket", admin(run)],
                          prepare=prepare, wait_online=False)


if __name__ == "__main__":
    sys.exit(main() or handoff_main())
