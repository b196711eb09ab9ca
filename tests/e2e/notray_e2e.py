#!/usr/bin/env python3
"""A desktop without a tray host: no StatusNotifierWatcher on the bus. A hidden start shows the
window minimised, closing minimises instead of releasing, and a notification says why, once.
When a watcher appears the tray takes over and closing releases the window again.

A small window manager (twm) runs in the X server, so minimised windows are iconic rather than
gone. Needs Debian's python3 with gi. Run inside an X server and a D-Bus session (ctest does).
"""

import os
import signal
import subprocess
import sys

from frontend_e2e import (TITLE, Failure, Run, check, frontend_pids, suite_options, switch_to_only_window, wait_for,
                          wait_ready)
from tray_e2e import Panel, notifies, spin_until

NOTICE = "桌面没有系统托盘，Nimbarra 的窗口关闭或隐藏时会最小化到任务栏，程序继续运行"
# The default fonts are not on a bare X server, and twm quits without them.
TWMRC = "RandomPlacement\nUsePPosition \"on\"\nNoTitle\n" + "".join(
    f'{kind}Font "fixed"\n' for kind in ("Title", "Resize", "Menu", "Icon", "IconManager"))


def main_window_states():
    """The window manager's state (Normal, Iconic) of each main window it manages."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    states = []
    for wid in (line.split()[0] for line in out.splitlines() if f'"{TITLE}"' in line):
        prop = subprocess.run(["xprop", "-id", wid, "WM_STATE"], capture_output=True, text=True).stdout
        for line in prop.splitlines():
            if "window state:" in line:
                state = line.split(":", 1)[1].strip()
                if state != "Withdrawn":
                    states.append(state)
    return states


def states_are(*want):
    return lambda: main_window_states() == list(want)


def no_tray_notices(panel):
    return [n for n in notifies(panel) if n[2] == NOTICE]


def main():
    opts = suite_options("frontend")
    run = Run(opts.frontend, opts.artifacts, tray_host=False)
    wm = server = None
    try:
        rc = os.path.join(run.root, "twmrc")
        with open(rc, "w") as f:
            f.write(TWMRC)
        # twm shows nothing of its own; the WM_STATE it sets on the program's window is the sign
        # that it runs (an X server alone sets none).
        wm = subprocess.Popen(["twm", "-f", rc], stdout=run.log, stderr=subprocess.STDOUT)
        server = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"],
                                  stdout=run.log, stderr=subprocess.STDOUT)
        panel = Panel()  # not the watcher yet: it owns the name later
        wait_for("the notification server", lambda: notifies(panel) is not None, 15)

        run.start_driver()
        d = run.session("--startup-hidden")
        wait_for("the hidden start to show the window minimised", states_are("Iconic"), 30)
        switch_to_only_window(d)
        wait_ready(d, "main-1")
        wait_for("the notice", lambda: no_tray_notices(panel), 15)
        check(main_window_states() == ["Iconic"], f"the window must stay minimised: {main_window_states()}")
        print("ok: with no tray host a hidden start shows the window minimised and says why")

        check(run.second_start() == 0, "second start must exit 0")
        wait_for("a second start to restore the minimised window", states_are("Normal"), 20)
        d.post("WindowClose")
        wait_for("closing to minimise", states_are("Iconic"), 20)
        check(len(d.handles()) == 1, "closing without a tray must keep the window")
        check(run.second_start() == 0, "second start must exit 0")
        wait_for("the window to come up again", states_are("Normal"), 20)
        check(d.call("HideWindowToTray")["ok"], "HideWindowToTray must answer")
        wait_for("hiding to minimise", states_are("Iconic"), 20)
        check(len(d.handles()) == 1, "hiding without a tray must keep the window")
        check(len(no_tray_notices(panel)) == 1, f"the notice must come once: {notifies(panel)}")
        print("ok: a second start restores the minimised window; closing and hiding minimise; the notice came once")

        panel.own()
        spin_until("the item to register with the watcher that appeared", lambda: panel.registrations, 20)
        d.post("WindowClose")
        wait_for("closing to release the window", lambda: d.handles() == [], 20)
        wait_for("the released window to go", states_are(), 10)
        check(len(no_tray_notices(panel)) == 1, f"the notice must come once: {notifies(panel)}")
        print("ok: a watcher that appears takes over: closing releases the window")

        for pid in frontend_pids(run.frontend):
            os.kill(pid, signal.SIGTERM)
        wait_for("the program to exit", lambda: not frontend_pids(run.frontend), 20)
        d.session = None
        return 0
    except Failure as e:
        run.report_failure(e, "notray-failure.png")
        return 1
    finally:
        if server:
            server.terminate()
            server.wait(10)
        run.close()
        if wm:
            wm.terminate()
            wm.wait(10)


if __name__ == "__main__":
    sys.exit(main())
