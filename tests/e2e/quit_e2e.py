#!/usr/bin/env python3
"""Quitting while daemon calls are still waiting for their answers: the calls are cancelled and
the program is gone at once, instead of a frozen window until the calls' own deadlines (up to
190 s).

Run inside an X server and a D-Bus session (ctest does). Artefacts go to --artifacts.
"""

import json
import os
import socket
import subprocess
import sys
import time

from control_e2e import start_daemon
from frontend_e2e import Failure, Run, check, frontend_pids, suite_options, wait_for, wait_ready, window_processes

# Routes that never answer, and the page's calls that wait on them.
HUNG_ROUTES = ["/v1/cdn/benchmark", "/v1/config", "/v1/rules/update/activate", "/v1/trial/prepare"]
QUIT_WITHIN = 3.0


class Admin:
    """The simulated daemon's admin socket: one JSON request per line, one answer line each."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.reader = self.sock.makefile("r")

    def request(self, **body):
        self.sock.sendall((json.dumps(body) + "\n").encode())
        answer = json.loads(self.reader.readline())
        check(answer.get("ok"), f"admin {body.get('op')}: {answer}")
        return answer

    def close(self):
        self.reader.close()
        self.sock.close()


def start_program(opts, run):
    """The simulated daemon with its admin socket, and the program against it, ready."""
    admin_path = os.path.join(run.root, "admin.sock")
    daemon, descriptor, token = start_daemon(opts.simdaemon, run.root, run.log, ["--admin-socket", admin_path])
    wait_for("the admin socket", lambda: os.path.exists(admin_path), 15)
    try:
        admin = Admin(admin_path)
        run.env["NBR_CONTROL_DESCRIPTOR"] = descriptor
        run.env["NBR_CONTROL_TOKEN"] = token
        run.start_driver()
        d = run.session()
        wait_ready(d, "main-1")
        return daemon, admin, d
    except BaseException:
        daemon.terminate()
        daemon.wait(10)
        raise


def run_scenario(opts, scenario):
    """The program against a simulated daemon with its admin socket, then `scenario(run, admin, d)`;
    0 when it passed."""
    run = Run(opts.frontend, opts.artifacts)
    daemon = admin = None
    try:
        daemon, admin, d = start_program(opts, run)
        scenario(run, admin, d)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        if admin:
            admin.close()
        run.close()
        if daemon and daemon.poll() is None:
            daemon.terminate()
            daemon.wait(10)
    return 0


def quit_with_calls_in_flight(run, admin, d):
    """Quitting while four daemon calls wait for answers that never come: the program still goes
    at once."""
    config = d.call("GetConfig", "auto")["value"]
    check(config["ok"], f"GetConfig: {config}")
    revision, settings = config["config"]["revision"], config["config"]["settings"]

    for route in HUNG_ROUTES:
        admin.request(op="addFault", fault={"route": route, "transport": "*", "hang": True, "times": -1})
    admin.request(op="clearJournal")
    d.install_probe()
    d.script("const [revision, settings] = arguments; const c = window.__e2e;"
             "c.call('BenchmarkCDN', ['auto', revision, settings]);"
             "c.call('ResetConfig', ['auto']);"
             "c.call('ActivateRuleCatalog', ['auto', revision, 'a'.repeat(64)]);"
             "c.call('PrepareTrial', ['auto']);"
             "return 1;", revision, settings)

    def all_waiting():
        seen = {e["target"] for e in admin.request(op="journal")["journal"]}
        return all(route in seen for route in HUNG_ROUTES)
    wait_for("every call to reach the daemon", all_waiting, 15, 0.1)
    print("ok: four daemon calls waiting for answers that never come")

    started = time.monotonic()
    try:
        d.post("ApplicationQuit")
    except RuntimeError:
        pass  # the program may go before the driver has read the answer
    while frontend_pids(run.frontend) and time.monotonic() - started < 30:
        time.sleep(0.05)
    took = time.monotonic() - started
    check(not frontend_pids(run.frontend), f"the program still runs {took:.1f} s after the quit")
    check(took < QUIT_WITHIN, f"the program took {took:.1f} s to quit (limit {QUIT_WITHIN} s)")
    print(f"ok: the program quit {took:.2f} s after ApplicationQuit with the calls in flight")
    d.stop()


STOP_TAKES = 3.0


def stop_then_quit(admin, d, resident, stop_takes, key, window_within):
    """Starts a stop of the network service that the daemon answers after `stop_takes` seconds,
    quits once the daemon has the request, and waits for the window to go; returns when the quit
    was asked."""
    admin.request(op="addFault", fault={"route": "/v1/engine/stop", "transport": "*",
                                        "delayMs": int(stop_takes * 1000), "times": -1})
    admin.request(op="clearJournal")
    d.install_probe()
    d.script("window.__e2e.call('RunEngineAction', ['auto', 'stop', arguments[0]]); return 1;", key)
    wait_for("the stop to reach the daemon",
             lambda: any(e["target"] == "/v1/engine/stop" for e in admin.request(op="journal")["journal"]), 15, 0.05)
    started = time.monotonic()
    try:
        d.post("ApplicationQuit")
    except RuntimeError:
        pass
    wait_for("the window to go", lambda: not window_processes(resident[0]), window_within, 0.05)
    return started


def quit_during_lifecycle_action(run, admin, d):
    """Quitting while the network service is being stopped: the window goes at once, the program
    waits for the stop to finish (it never leaves the system half changed), then exits."""
    resident = frontend_pids(run.frontend)
    check(len(resident) == 1 and window_processes(resident[0]), "a resident program with a window process")
    started = stop_then_quit(admin, d, resident, STOP_TAKES, "quit-e2e-stop", 2)
    window_gone = time.monotonic() - started
    check(frontend_pids(run.frontend), "the program quit before the stop had finished")
    wait_for("the program to exit", lambda: not frontend_pids(run.frontend), STOP_TAKES + 10, 0.05)
    took = time.monotonic() - started
    check(took >= STOP_TAKES - 1.0, f"the program exited after {took:.1f} s, before the stop could finish")
    answered = [e for e in admin.request(op="journal")["journal"] if e["target"] == "/v1/engine/stop"]
    check(answered and answered[0]["status"] == 202, f"the stop was not answered: {answered}")
    print(f"ok: quitting during a stop: the window went after {window_gone:.2f} s, the program waited for "
          f"the stop and exited after {took:.2f} s")
    d.stop()



LONG_STOP = 12.0


def notify_bodies():
    """The bodies of the Notify calls the session's mock notification server received."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                          "--object-path", "/org/freedesktop/Notifications",
                          "--method", "org.freedesktop.DBus.Mock.GetCalls"], capture_output=True, text=True).stdout
    return out


def second_start_while_quitting(run, admin, d):
    """Quitting during a long service action: the program keeps answering while it waits (a second
    start hands over at once instead of hanging until the action ends) and says why nothing opens."""
    resident = frontend_pids(run.frontend)
    started = stop_then_quit(admin, d, resident, LONG_STOP, "quit-e2e-long-stop", 5)
    wait_for("the program to say that it quits after the action",
             lambda: "正在等待当前服务操作完成" in notify_bodies(), 5, 0.1)
    second = subprocess.Popen([run.frontend], env=run.env, stdout=run.log, stderr=subprocess.STDOUT)
    try:
        status = second.wait(LONG_STOP / 2)
    except subprocess.TimeoutExpired:
        second.kill()
        second.wait()
        raise Failure("a second start hangs while the program waits for the service action to end")
    handed = time.monotonic() - started
    check(status == 0, f"the second start ended with {status}")
    check(frontend_pids(run.frontend) == resident, "the first program is still the one waiting")
    check(notify_bodies().count("正在等待当前服务操作完成") >= 2, "the second start was not told why")
    wait_for("the program to exit", lambda: not frontend_pids(run.frontend), LONG_STOP + 15, 0.1)
    took = time.monotonic() - started
    check(took >= LONG_STOP - 2.0, f"the program exited after {took:.1f} s, before the stop could finish")
    print(f"ok: while quitting waited for a service action the second start handed over after {handed:.2f} s "
          f"and was told why; the program exited after {took:.2f} s")
    d.stop()


def main():
    opts = suite_options("frontend", "simdaemon")
    # A notification server for the program to say why it waits.
    server = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the notification server", lambda: "(" in notify_bodies(), 15, 0.1)
        failed = any(run_scenario(opts, scenario) != 0 for scenario in
                     (quit_with_calls_in_flight, quit_during_lifecycle_action, second_start_while_quitting))
    finally:
        server.terminate()
        server.wait(10)
    if failed:
        return 1
    print("all quit end-to-end checks passed")
    return 0

if __name__ == "__main__":
    sys.exit(main())
