#!/usr/bin/env python3
"""The tray of the real program on a private session bus: a panel of ours plays the
StatusNotifierWatcher, sees the item register, reads its properties and menu, clicks it and its
service items (the simulated daemon's engine stops and starts, the label follows), and restarts
the watcher (the item registers again). Notifications go to a real notification server
(python3-dbusmock's template): a DNS-driver warning is announced once, and its click shows the
window.

Needs Debian's python3 with gi. Run inside an X server and a D-Bus session (ctest does).
"""

import os
import subprocess
import sys
import time

from gi.repository import Gio, GLib

from control_e2e import start_daemon
from frontend_e2e import Failure, Run, check, frontend_pids, suite_options, viewable_main_windows
from quit_e2e import Admin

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
        self.registrations = []  # the items' bus names, resolved as a watcher does
        self.services = []  # as the items sent them
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call, None, None)
        self.owner = 0

    def _call(self, conn, sender, path, iface, method, params, invocation):
        service = params.unpack()[0]
        self.services.append(service)
        self.registrations.append(sender if service.startswith("/") else service)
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


def notifies(panel):
    """(id, summary, body) of the Notify calls the notification server received."""
    calls = panel.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                       "GetCalls", None).unpack()[0]
    out = []
    for i, (_, method, args) in enumerate(calls):
        if method == "Notify":
            out.append((args[1], args[3], args[4]))
    return out


def visible_item(panel, item, label):
    rows = panel.menu(item)
    row = rows.get(label)
    return row if row and row[1] and row[2] else None


def main():
    opts = suite_options("frontend", "simdaemon")
    run = Run(opts.frontend, opts.artifacts, tray_host=False)
    daemon = program = server = admin = None
    try:
        admin_path = os.path.join(run.root, "admin.sock")
        daemon, descriptor, token = start_daemon(opts.simdaemon, run.root, run.log, ["--admin-socket", admin_path])
        admin = Admin(admin_path)
        server = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"],
                                  stdout=run.log, stderr=subprocess.STDOUT)
        run.env["NBR_CONTROL_DESCRIPTOR"] = descriptor
        run.env["NBR_CONTROL_TOKEN"] = token
        panel = Panel()
        panel.own()
        program = subprocess.Popen([run.frontend, "--startup-hidden"], env=run.env, stdout=run.log,
                                   stderr=subprocess.STDOUT)
        spin_until("the item to register", lambda: panel.registrations, 20)
        item = panel.registrations[0]
        check(panel.services[0] == "/StatusNotifierItem", f"registered by {panel.services[0]}, not by object path")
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
        time.sleep(3)  # the page paints after the window maps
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

        panel.click(item, rows["隐藏到托盘"][0])
        spin_until("the window to go", lambda: not viewable_main_windows(), 20)
        warning = "DNS 驱动已切换到兼容模式"
        admin.request(op="setDnsWarning", warning=warning, warningId="e2e-1")
        def dns_notices():
            return [n for n in notifies(panel) if n[1] == "Nimbarra - DNS 驱动已切换"]
        spin_until("the warning notice", dns_notices, 15)
        time.sleep(4.5)  # two more tray refreshes see the same warning
        check(len(dns_notices()) == 1, f"one notice per warning, got {notifies(panel)}")
        check(dns_notices()[0][2] == warning, f"notice: {dns_notices()}")
        # The tray's start earlier was announced too, once.
        started = [n for n in notifies(panel) if n[1] == "Nimbarra"]
        check([n[2] for n in started] == ["基础转发服务启动完成\n其他操作将在后台继续进行…"], f"start notices: {started}")
        server_id = notifies(panel).index(dns_notices()[0]) + 1  # the template numbers from 1
        panel.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                   "EmitSignal", GLib.Variant("(sssav)", ("org.freedesktop.Notifications", "ActionInvoked", "us",
                                                          [GLib.Variant("u", server_id), GLib.Variant("s", "default")])))
        spin_until("the window to appear on the notice's click", viewable_main_windows, 30)
        print("ok: the DNS-driver warning is announced once with its text; its click shows the window")

        # A tray action that fails brings the window forward with its text and is announced.
        panel.click(item, rows["隐藏到托盘"][0])
        spin_until("the window to go", lambda: not viewable_main_windows(), 20)
        admin.request(op="setEngineOutcome", durationMs=100, succeed=False, failedComponent="proxy",
                      detail="e2e: proxy refused")
        stop = spin_until("the stop item", lambda: visible_item(panel, item, "停止服务"), 20)
        panel.click(item, stop[0])
        spin_until("the window to show the failed stop", viewable_main_windows, 30)
        def failures():
            return [n for n in notifies(panel) if n[1] == "Nimbarra - 设置系统代理失败"]
        spin_until("the failure notice", failures, 15)
        time.sleep(1)
        seen = len(failures())
        time.sleep(4.5)  # the page and the tray keep reading the failed status
        # The operation's failure and the failed status may differ in code and text: at most one
        # notice each, and none repeated within the window.
        check(len(failures()) == seen and seen <= 2, f"failure notices repeat: {failures()}")
        print("ok: a failed tray stop shows the window and is announced")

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
        if server:
            server.terminate()
            server.wait(10)
        if admin:
            admin.close()
        if daemon:
            daemon.terminate()
            daemon.wait(10)
        run.close()


if __name__ == "__main__":
    sys.exit(main())
