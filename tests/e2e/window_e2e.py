#!/usr/bin/env python3
"""The window in its own process: the page's log stream across released and re-created windows
while the daemon keeps logging, and the window process killed under the resident program.

Run inside an X server and a D-Bus session (ctest does). Artefacts go to --artifacts.
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time

from control_e2e import start_daemon
from frontend_e2e import (Failure, Run, check, frontend_pids, on_wayland, suite_options, switch_to_only_window,
                          viewable_main_windows, wait_for, wait_ready, webkit_children, window_processes)
from quit_e2e import Admin

CYCLES = 3
MARK = "e2e-entry-"


class Logger(threading.Thread):
    """Appends numbered entries to the daemon's log until stopped."""

    def __init__(self, admin_path):
        super().__init__(daemon=True)
        self.admin = Admin(admin_path)
        self.count = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            self.admin.request(op="appendLog", level="info", component="e2e", event="e2e",
                               message=f"{MARK}{self.count}")
            self.count += 1
            time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        self.join(10)
        self.admin.close()


def marked_entries(d):
    """(cursor, n) of the numbered entries the page gets when it starts its log stream."""
    r = d.call("StartLogStream", "auto", 0)
    check(r["ok"], f"StartLogStream: {r}")
    out = []
    for e in r["value"].get("events") or []:
        message = ((e.get("entry") or {}).get("message")) or ""
        if message.startswith(MARK):
            out.append((e["cursor"], int(message[len(MARK):])))
    return out


def check_stream(entries, seen, generation):
    cursors = [c for c, _ in entries]
    numbers = [n for _, n in entries]
    check(cursors == sorted(set(cursors)), f"window {generation}: cursors repeat or go back: {cursors[:20]}")
    check(numbers == list(range(numbers[0], numbers[0] + len(numbers))) if numbers else True,
          f"window {generation}: entries missing or twice: {numbers}")
    for cursor, n in entries:
        # An entry keeps its cursor across windows, so a page resumes exactly where it was.
        check(seen.setdefault(n, cursor) == cursor, f"window {generation}: entry {n} renumbered")


def test_release_and_show_with_streaming(run, admin_path):
    d = run.session()
    wait_ready(d, "main-1")
    resident = frontend_pids(run.frontend)[0]
    logger = Logger(admin_path)
    logger.start()
    seen = {}
    try:
        wait_for("logged entries to reach the program", lambda: len(marked_entries(d)) >= 5, 30, 0.2)
        for cycle in range(CYCLES):
            generation = cycle + 2
            d.post("WindowClose")
            wait_for("the released window to go", lambda: d.handles() == [], 15)
            time.sleep(0.5)  # the daemon keeps logging while no page is there
            check(run.second_start() == 0, "second start must exit 0")
            switch_to_only_window(d)
            wait_ready(d, f"main-{generation}")
            logged = logger.count
            entries = wait_for(f"window {generation} to get the entries logged while it was away",
                               lambda: (lambda e: e if e and e[-1][1] >= logged - 1 else None)(marked_entries(d)),
                               30, 0.2)
            check(entries[0][1] == 0, f"window {generation}: the first entries are lost: {entries[:3]}")
            check_stream(entries, seen, generation)
        check(frontend_pids(run.frontend) == [resident], "the resident program must stay across the releases")
    finally:
        logger.stop()
    print(f"ok: {CYCLES} releases with the daemon logging: every entry once, in order, same cursors")
    return d, resident


def viewable_top_levels():
    """Ids of the X server's viewable top-level windows."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=30).stdout
    ids = [line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")]
    return {wid for wid in ids if "Map State: IsViewable" in subprocess.run(
        ["xwininfo", "-id", wid], capture_output=True, text=True, timeout=30).stdout}


def program_log(run):
    with open(run.log.name) as f:
        return f.read()


def test_killed_window_process(run, d, resident):
    windows = window_processes(resident)
    check(len(windows) == 1, f"one window process expected, got {windows}")
    # An export waits in its save dialog (no automation folder here) while the window process dies.
    before = set() if on_wayland() else viewable_top_levels()
    d.post("ExportRootCertificate", "auto")
    if not on_wayland():
        wait_for("the save dialog", lambda: viewable_top_levels() - before, 30)
    d.post("AutomationWait", 60000)
    wait_for("the waiting call to reach the resident program",
             lambda: "automation: a call waits up to 60000 ms" in program_log(run), 30)
    os.kill(windows[0], signal.SIGKILL)
    # The session died with the window process; deleting it would end the program the driver
    # started.
    d.session = None
    wait_for("the window process to go", lambda: windows[0] not in window_processes(resident), 30)
    lost = "window process ended unexpectedly (signal 9); "
    wait_for("the resident program to note the lost window process", lambda: lost in program_log(run), 30)
    check(frontend_pids(run.frontend) == [resident], "the resident program must survive its window process")
    # The waiting call at least, which was known to be in flight.
    cancelled = re.search(re.escape(lost) + r"(\d+) call\(s\) in flight cancelled", program_log(run))
    check(cancelled and int(cancelled.group(1)) >= 1,
          "the resident program must log the lost window process and cancel the calls in flight: "
          + (cancelled.group(0) if cancelled else "no such line"))
    check(not viewable_main_windows(), "no window is left after the kill")
    print("ok: the resident program survives its window process; the call in flight ends")

    check(run.second_start() == 0, "second start must exit 0")
    # The new window shows only after its page has reported its start-up over the new channel.
    wait_for("a new window process", lambda: window_processes(resident) and windows[0] not in window_processes(resident),
             20)
    wait_for("the new window to show", lambda: viewable_main_windows(), 30)
    print("ok: a second start brings a working window back")


def test_release_ends_window_process(run):
    proc = subprocess.Popen([run.frontend, "--startup-hidden"], env=run.env, stdout=run.log, stderr=subprocess.STDOUT)
    try:
        wait_for("the window process", lambda: window_processes(proc.pid), 20)
        wait_for("the window process to end with the released window", lambda: not window_processes(proc.pid), 30)
        check(not webkit_children(proc.pid), "no web engine may outlive the window process")
        for _ in range(2):
            check(run.second_start() == 0, "second start must exit 0")
            wait_for("the shown window", lambda: viewable_main_windows(), 30)
            check(len(window_processes(proc.pid)) == 1, "one window process while the window shows")
            # A second start while the window shows only brings it forward.
            check(run.second_start() == 0, "second start must exit 0")
            time.sleep(0.5)
            check(len(window_processes(proc.pid)) == 1, "showing a shown window starts no other process")
            os.kill(window_processes(proc.pid)[0], signal.SIGKILL)
            wait_for("the killed window process to go", lambda: not window_processes(proc.pid), 10)
            check(proc.poll() is None, "the resident program must survive its window process")
    finally:
        proc.terminate()
        proc.wait(20)
    check(proc.returncode == 0, f"SIGTERM must quit cleanly, got {proc.returncode}")
    print("ok: a hidden start ends its window process; each show after a crash starts a new one")


def main():
    opts = suite_options("frontend", "simdaemon")
    run = Run(opts.frontend, opts.artifacts)
    daemon = None
    try:
        admin_path = os.path.join(run.root, "admin.sock")
        daemon, descriptor, token = start_daemon(opts.simdaemon, run.root, run.log, ["--admin-socket", admin_path])
        wait_for("the admin socket", lambda: os.path.exists(admin_path), 15)
        run.env["NBR_CONTROL_DESCRIPTOR"] = descriptor
        run.env["NBR_CONTROL_TOKEN"] = token
        run.start_driver()
        d, resident = test_release_and_show_with_streaming(run, admin_path)
        test_killed_window_process(run, d, resident)
        os.kill(resident, signal.SIGTERM)
        wait_for("the program to exit", lambda: not frontend_pids(run.frontend), 20)
        test_release_ends_window_process(run)
    except Failure as e:
        run.report_failure(e, "window-failure.png")
        return 1
    finally:
        run.close()
        if daemon and daemon.poll() is None:
            daemon.terminate()
            daemon.wait(10)
    print("all window-process end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
