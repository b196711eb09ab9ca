#!/usr/bin/env python3
"""The page waits for the program as long as the program may take: a start whose preflight the
daemon keeps waiting past the page's old limit ends on the page with the program's own outcome,
not with the page giving up. The program and the page run their waits at a tenth of real time
(the automation-only time scale), so the test takes seconds, not minutes.

Run inside an X server and a D-Bus session (ctest does). Artefacts go to --artifacts.
"""

import os
import sys
import time

from control_e2e import run_page_suite
from frontend_e2e import check, wait_for
from quit_e2e import Admin

SCALE = 0.1
# What the page waited for RunEngineAction before its wait came from the program's deadlines.
OLD_PAGE_WAIT = 180 * SCALE
# The daemon answers the preflight later than the program's own preflight deadline (190 s).
PREFLIGHT_DELAY = 250 * SCALE
GAVE_UP = "服务操作未完成"


def body_text(d):
    return d.script("return document.body.innerText;")


def checks(run, d, opts):
    admin = Admin(run.admin_path)
    try:
        stop = d.call("RunEngineAction", "auto", "stop", f"engine-stop-deadline{time.monotonic_ns()}")["value"]
        check(stop["ok"], f"stop: {stop}")
        wait_for("the network service stopped", lambda: d.call("GetStatus", "auto")["value"]["engine"] == "stopped",
                 30, 0.2)
        admin.request(op="addFault", fault={"route": "/v1/trial/prepare", "transport": "*",
                                            "delayMs": int(PREFLIGHT_DELAY * 1000), "times": -1})
        start = ("const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === '启动服务'"
                 " && !x.disabled); if (b) b.click(); return !!b;")
        wait_for("the page's start button", lambda: d.script(start), 30, 0.2)
        clicked = time.monotonic()

        def outcome():
            text = body_text(d)
            check(GAVE_UP not in text, f"the page gave up after {time.monotonic() - clicked:.1f} s")
            return "检测到关键服务错误" in text
        wait_for("the program's outcome on the page", outcome, PREFLIGHT_DELAY + 30, 0.2)
        took = time.monotonic() - clicked
        d.screenshot(os.path.join(opts.artifacts, "deadline-preflight.png"))
        check(took > OLD_PAGE_WAIT, f"the outcome came after {took:.1f} s, within the page's old wait")
        print(f"ok: a preflight past the page's old wait ({OLD_PAGE_WAIT:.0f} s scaled) ends after {took:.1f} s "
              "with the program's own outcome on the page")
    finally:
        admin.close()


def daemon_args(run):
    run.admin_path = os.path.join(run.root, "admin.sock")
    return ["--admin-socket", run.admin_path]


def prepare(run):
    run.env["NBR_AUTOMATION_TIME_SCALE"] = str(SCALE)


def main():
    return run_page_suite("deadline", checks, daemon_args=daemon_args, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
