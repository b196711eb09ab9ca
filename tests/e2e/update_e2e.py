#!/usr/bin/env python3
"""The real program downloads an update package from a local HTTPS server (a test authority made
here): the page receives the progress events, then the final result, and the file is saved and
verified in the download folder.

Run inside an X server and a D-Bus session (ctest does). Artefacts go to --artifacts.
"""

import hashlib
import os
import subprocess
import sys

from frontend_e2e import Failure, Run, check, suite_options, wait_ready

HOST = "update.nimbarra.net"
SIZE = 6 * 1024 * 1024 + 17


def make_pki(root):
    with open(os.path.join(root, "server.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    p = lambda name: os.path.join(root, name)  # noqa: E731
    for argv in (
        ["openssl", "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj",
         "/CN=Test Update CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", f"/CN={HOST}"],
        ["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")],
    ):
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    opts = suite_options("frontend", "server")
    run = Run(opts.frontend, opts.artifacts)
    server = None
    try:
        pki = os.path.join(run.root, "pki")
        www = os.path.join(run.root, "www")
        os.makedirs(pki)
        os.makedirs(www)
        make_pki(pki)
        package = os.urandom(SIZE)
        with open(os.path.join(www, "Nimbarra.AppImage"), "wb") as f:
            f.write(package)
        server = subprocess.Popen([sys.executable, opts.server, "packages", os.path.join(pki, "server.pem"),
                                   os.path.join(pki, "server.key"), www, "127.0.0.1"],
                                  stdout=subprocess.PIPE, stderr=run.log, text=True)
        port = int(server.stdout.readline())
        base = f"https://{HOST}:{port}/Quillpost/V15"
        with open(os.path.join(www, "m.ini"), "w") as f:
            f.write(f"[NBR]\nschemaversion=1\nversion=15.1.0\n[linux-amd64]\n"
                    f"url={base}/rate=1500000/Nimbarra.AppImage\nsha256={hashlib.sha256(package).hexdigest()}\n"
                    f"size={SIZE}\nroot=Nimbarra\n")
        run.env.update({"NBR_E2E_UPDATE_MANIFEST": f"{base}/plain/m.ini",
                        "NBR_E2E_UPDATE_CA": os.path.join(pki, "ca.pem"),
                        "NBR_E2E_UPDATE_ADDRESS": "127.0.0.1"})
        run.start_driver()
        d = run.session()
        wait_ready(d, "main-1")

        status = d.call("GetApplicationUpdateStatus")["value"]
        check(status["available"] and status["latestVersion"] == "15.1.0", f"status: {status}")
        print("ok: the page's status check finds 15.1.0 on the local server")

        d.install_probe()
        result = d.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__e2e.call('DownloadApplicationUpdate', []).then((r) => done({r, events: "
            "window.__e2e.events.filter((e) => e.name === 'nbr:application-update-progress')"
            ".map((e) => e.data)}));")
        r = result["r"]
        check(r["ok"] and r["value"]["success"], f"download: {r}")
        path = r["value"]["path"]
        check(path == os.path.join(run.env["HOME"], "Downloads", "Nimbarra.AppImage"), f"saved at {path}")
        events = result["events"]
        check(len(events) >= 3, f"progress events: {events}")
        check(events[0]["downloadedBytes"] == 0 and events[-1]["downloadedBytes"] == SIZE
              and events[-1]["percent"] == 100, f"first and last progress: {events[0]} {events[-1]}")
        counts = [e["downloadedBytes"] for e in events]
        check(counts == sorted(counts), f"progress goes forward: {counts}")
        with open(path, "rb") as f:
            check(hashlib.sha256(f.read()).hexdigest() == hashlib.sha256(package).hexdigest(), "saved bytes differ")
        check(sorted(os.listdir(os.path.dirname(path))) == ["Nimbarra.AppImage"], "a partial file was left behind")
        print(f"ok: {len(events)} progress events reached the page before the result; the package is saved")
        d.screenshot(os.path.join(opts.artifacts, "update-downloaded.png"))
        run.quit_program()
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        run.close()
        if server:
            server.kill()
            server.wait(10)
    print("all update end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
