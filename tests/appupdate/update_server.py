#!/usr/bin/python3
"""Local stand-ins for the update server and for an HTTP CONNECT proxy, used by the tests.

  update_server.py https CERT KEY ROOT   serves ROOT over TLS; logs request paths to ROOT/requests.log
  update_server.py proxy TARGET_PORT LOG tunnels every CONNECT to 127.0.0.1:TARGET_PORT; logs
                                         each request line to LOG
Both print the listening port on the first line of standard output.

Special paths of the server: .../slow answers after 30 s, .../redirect answers 302.
"""
import http.server
import os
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


class TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve_https(cert, key, root):
    server = TLSServer(("127.0.0.1", 0), Handler)
    server.root = root
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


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
    if sys.argv[1] == "https":
        serve_https(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        serve_proxy(int(sys.argv[2]), sys.argv[3])
