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

from control_e2e import status_line  # noqa: E402
from frontend_e2e import Failure, Run, check, wait_for, wait_ready  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--artifacts", required=True)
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
        run.quit_program()
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        run.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
