#!/usr/bin/python3
"""Local stand-ins for the update server and for an HTTP CONNECT proxy, used by the tests.

  update_server.py https CERT KEY ROOT   serves ROOT over TLS; logs request paths to ROOT/requests.log
  update_server.py proxy TARGET_PORT LOG tunnels every CONNECT to 127.0.0.1:TARGET_PORT; logs
                                         each request line to LOG
  update_server.py packages CERT KEY ROOT ADDR,ADDR...
                                         serves the files of ROOT with byte ranges on one port of
                                         every address; logs "ADDR RANGE PATH" to ROOT/requests.log
Both print the listening port on the first line of standard output.

Special paths of the server: .../slow answers after 30 s, .../redirect answers 302.
"""
import ctypes
import http.server
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        name = self.path.rsplit("/", 1)[-1]
        if name == "slow":
            time.sleep(30)
        if name == "redirect":
            self.send_response(302)
            self.send_header("Location", "https://" + self.headers.get("Host", "") + "/Quillpost/V15/newer.ini")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, name)
        if not name or not os.path.isfile(path):
            body = b"not found"
            self.send_response(404)
        else:
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class PackageHandler(http.server.BaseHTTPRequestHandler):
    """Paths are .../BEHAVIOUR/NAME, BEHAVIOUR being "plain" or tokens joined by "+":
    norange (ranges ignored: 200 with the whole file), range200 (the 0-0 probe is answered, any
    other range gets 200), extra (one byte more than the file), rangeextra (one byte more than each
    range asked for, the probe excepted), rate=N (N bytes/s per connection),
    slow@ADDR (16 KiB/s on that address), silent@ADDR (some bytes, then nothing, on that address),
    mute@ADDR (no answer at all on that address)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        parts = self.path.split("/")
        behaviour, name = set(parts[-2].split("+")), parts[-1]
        local = self.connection.getsockname()[0]
        rng = self.headers.get("Range", "")
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write("%s %s %s\n" % (local, rng or "-", self.path))
        path = os.path.join(root, name)
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "mute@" + local in behaviour:
            time.sleep(30)
            return
        size = os.path.getsize(path)
        first, last = 0, size - 1
        ranged = rng.startswith("bytes=") and "norange" not in behaviour
        if ranged and "range200" in behaviour and rng != "bytes=0-0":
            ranged = False
        if ranged:
            a, b = rng[6:].split("-")
            first, last = int(a), min(int(b), size - 1)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        else:
            self.send_response(200)
        extra = b"x" if ("extra" in behaviour and not ranged) or ("rangeextra" in behaviour and ranged
                                                                  and rng != "bytes=0-0") else b""
        self.send_header("Content-Length", str(last - first + 1 + len(extra)))
        self.end_headers()
        rate = 0
        for token in behaviour:
            if token.startswith("rate="):
                rate = int(token[5:])
        if "slow@" + local in behaviour:
            rate = 16384
        silent = "silent@" + local in behaviour and rng != "bytes=0-0"
        chunk = 65536 if not rate else max(1024, rate // 8)
        sent, started = 0, time.monotonic()
        try:
            with open(path, "rb") as f:
                f.seek(first)
                left = last - first + 1
                while left > 0:
                    data = f.read(min(chunk, left))
                    self.wfile.write(data)
                    left -= len(data)
                    sent += len(data)
                    if silent and sent >= 16384:
                        time.sleep(30)
                        return
                    if rate:
                        ahead = sent / rate - (time.monotonic() - started)
                        if ahead > 0:
                            time.sleep(ahead)
            self.wfile.write(extra)
        except OSError:
            pass


class TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that are cut off on purpose are no error here


def serve_https(cert, key, root):
    server = TLSServer(("127.0.0.1", 0), Handler)
    server.root = root
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def serve_packages(cert, key, root, addresses):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    port = 0
    servers = []
    for address in addresses.split(","):
        server = TLSServer((address, port), PackageHandler)
        port = server.server_address[1]
        server.root = root
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        servers.append(server)
    print(port, flush=True)
    # One process per address, so that parallel connections are not held back by one
    # interpreter lock; each child ends with its parent.
    for server in servers[1:]:
        if os.fork() == 0:
            ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            if os.getppid() == 1:
                os._exit(0)
            server.serve_forever()
            os._exit(0)
    servers[0].serve_forever()


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def tunnel(client, target_port, log_path):
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 65536:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        head += data
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    with open(log_path, "a") as log:
        log.write(line + "\n")
    if not line.startswith("CONNECT "):
        client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    upstream = socket.create_connection(("127.0.0.1", target_port))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def serve_proxy(target_port, log_path):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=tunnel, args=(client, target_port, log_path), daemon=True).start()


if __name__ == "__main__":
    # Ends with the test that started it, even when that test crashes.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)
    if sys.argv[1] == "https":
        serve_https(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "packages":
        serve_packages(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        serve_proxy(int(sys.argv[2]), sys.argv[3])
