#!/usr/bin/env python3
"""The tray of the real program on a private session bus: a panel of ours plays the
StatusNotifierWatcher, sees the item register, reads its properties and menu, clicks it and its
service items (the simulated daemon's engine stops and starts, the label follows), and restarts
the watcher (the item registers again).

Needs Debian's python3 with gi. Run inside an X server and a D-Bus session (ctest does).
"""

import argparse
import os
import subprocess
import sys
import time

from gi.repository import Gio, GLib

from control_e2e import start_daemon
from frontend_e2e import Failure, Run, check, frontend_pids, viewable_main_windows

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
</interface></node>"""


def spin_until(what, fn, timeout=20.0):
    ctx = GLib.MainContext.default()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        while ctx.iteration(False):
            pass
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


class Panel:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.registrations = []
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call, None, None)
        self.owner = 0

    def _call(self, conn, sender, path, iface, method, params, invocation):
        self.registrations.append(params.unpack()[0])
        invocation.return_value(None)

    def own(self):
        owned = []
        self.owner = Gio.bus_own_name_on_connection(self.bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                                    lambda *a: owned.append(1), None)
        spin_until("the watcher name", lambda: owned)

    def drop(self):
        Gio.bus_unown_name(self.owner)
        self.owner = 0

    def call(self, dest, path, iface, method, args, reply=None):
        return self.bus.call_sync(dest, path, iface, method, args, reply, Gio.DBusCallFlags.NONE, 5000, None)

    def prop(self, item, name):
        return self.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name))).unpack()[0]

    def menu(self, item):
        """{label: (id, enabled, visible)} of the visible labelled items."""
        _, (root, props, children) = self.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                               GLib.Variant("(iias)", (0, -1, []))).unpack()
        rows = {}
        for child in children:
            cid, cprops, _ = child
            if "label" in cprops:
                rows[cprops["label"]] = (cid, cprops.get("enabled", True), cprops.get("visible", True))
        return rows

    def click(self, item, item_id):
        self.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))


def visible_item(panel, item, label):
    rows = panel.menu(item)
    row = rows.get(label)
    return row if row and row[1] and row[2] else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--simdaemon", required=True)
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    run = Run(opts.frontend, opts.artifacts)
    daemon = program = None
    try:
        daemon, descriptor, token = start_daemon(opts.simdaemon, run.root, run.log)
        run.env["NBR_CONTROL_DESCRIPTOR"] = descriptor
        run.env["NBR_CONTROL_TOKEN"] = token
        panel = Panel()
        panel.own()
        program = subprocess.Popen([run.frontend, "--startup-hidden"], env=run.env, stdout=run.log,
                                   stderr=subprocess.STDOUT)
        spin_until("the item to register", lambda: panel.registrations, 20)
        item = panel.registrations[0]
        check(panel.prop(item, "Title") == "Nimbarra V15", "item title")
        check(panel.prop(item, "Menu") == "/MenuBar", "item menu path")
        check(not viewable_main_windows(), "a hidden start shows no window")
        rows = panel.menu(item)
        for label in ("打开 Nimbarra", "隐藏到托盘", "退出 UI"):
            check(label in rows, f"menu lacks {label}: {rows}")
        print(f"ok: {item} registered; title, menu path and menu read")

        # The engine runs (the daemon was started with its service): the stop item is offered.
        stop = spin_until("the stop item", lambda: visible_item(panel, item, "停止服务"), 20)
        panel.click(item, stop[0])
        start = spin_until("the start item after stopping", lambda: visible_item(panel, item, "启动服务"), 30)
        panel.click(item, start[0])
        spin_until("the stop item after starting", lambda: visible_item(panel, item, "停止服务"), 30)
        print("ok: the service items stop and start the engine; the label follows")

        panel.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))
        spin_until("the window to appear on Activate", viewable_main_windows, 30)
        subprocess.run(["import", "-window", "root", os.path.join(opts.artifacts, "tray-activate.png")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print("ok: Activate shows the window")

        # The menu's hide item hides it again; its open item brings it back.
        panel.click(item, rows["隐藏到托盘"][0])
        spin_until("the window to go", lambda: not viewable_main_windows(), 20)
        panel.click(item, rows["打开 Nimbarra"][0])
        spin_until("the window to come back from the open item", viewable_main_windows, 30)
        print("ok: the hide and open items work")

        panel.drop()
        time.sleep(0.3)
        panel.own()
        spin_until("the item to register again", lambda: len(panel.registrations) >= 2, 20)
        check(panel.registrations[1] == item, f"registered again as {panel.registrations[1]}")
        print("ok: a restarted watcher gets the item again")

        panel.click(item, rows["退出 UI"][0])
        program.wait(30)
        check(not frontend_pids(run.frontend), "the quit item ends the program")
        print("ok: the quit item ends the program")
        return 0
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        if program and program.poll() is None:
            program.kill()
        if daemon:
            daemon.terminate()
            daemon.wait(10)
        run.close()


if __name__ == "__main__":
    sys.exit(main())
