#!/usr/bin/env python3
"""Serves the update benchmark's package over HTTPS with nginx, so the server is not what limits
the download: paths .../plain/NAME and .../rate=N/NAME (N bytes/s per connection), like the
update tests' server. Prints the port once nginx answers and lives as long as nginx does; nginx
ends with this process.

usage: nginx_package_server.py NGINX CERT KEY ROOT ADDRESS[,ADDRESS...]
"""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def config(prefix, port, cert, key, root, addresses):
    listens = "\n".join(f"    listen {a}:{port} ssl;" for a in addresses)
    return f"""
daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  default_type application/octet-stream;
  sendfile on;
  ssl_protocols TLSv1.3;
  server {{
{listens}
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location ~ ^/.+/plain/([^/]+)$ {{ alias {root}/$1; }}
    location ~ ^/.+/rate=([0-9]+)/([^/]+)$ {{ alias {root}/$2; limit_rate $1; }}
  }}
}}
"""


def main():
    nginx, cert, key, root, addresses = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5].split(",")
    prefix = tempfile.mkdtemp(prefix="nbr-nginx-")
    port = free_port(addresses[0])
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as f:
        f.write(config(prefix, port, os.path.abspath(cert), os.path.abspath(key), os.path.abspath(root), addresses))
    libc = ctypes.CDLL(None, use_errno=True)

    def die_with_parent():
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    server = subprocess.Popen([nginx, "-p", prefix, "-c", path], preexec_fn=die_with_parent)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and server.poll() is None:
        try:
            socket.create_connection((addresses[-1], port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    if server.poll() is not None:
        sys.exit(f"nginx ended: {open(os.path.join(prefix, 'error.log')).read()}")
    print(port, flush=True)
    sys.exit(server.wait())


if __name__ == "__main__":
    main()
