#!/usr/bin/env python3
"""A small HTTPS server for the update client's tests.

Usage: https_server.py CERT KEY DIR

Answers every GET from DIR/routes.json, re-read on each request:
  {"/path": {"status": 200, "body": "text", "body_file": "/abs/file", "body_size": 1048576,
             "headers": {"K": "V"}, "length": 123, "truncate": 10}}
"body_size" sends that many bytes of "x", made as they are sent, so that a huge body needs no file.
"length" overrides Content-Length ("none" leaves it out), "truncate" sends only that many body bytes and
then closes the connection. "stall" sends only that many body bytes (or nothing at all, not even the
status line, when it is "silent") and then keeps the connection open without sending anything until the
client gives up. "dribble": [pieces, milliseconds] sends the body in that many pieces with a pause
between them. "gather": n holds every request of the path until n of them have arrived, so that a test
can see n requests in flight at once. Unknown paths answer 404. Every request is appended to
DIR/requests.jsonl.
Prints the port on the first line of standard output once it listens.
"""
import http.server
import json
import os
import shutil
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"method": "GET", "path": self.path,
                                  "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        try:
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not here"}
        if "gather" in route:
            self.server.gather(self.path, route["gather"])
        if route.get("stall") == "silent":
            return self.wait_for_client()
        status = route.get("status", 200)
        body_file = route.get("body_file")
        body = route.get("body", "").encode()
        body_size = route.get("body_size")
        size = os.path.getsize(body_file) if body_file else body_size if body_size is not None else len(body)
        self.send_response(status)
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        length = route.get("length", size)
        if length != "none" and status not in (204, 304):
            self.send_header("Content-Length", str(length))
        if length == "none" or "truncate" in route:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if status in (204, 304):
            return
        limit = route.get("truncate", route.get("stall"))
        if body_size is not None and limit is None and "dribble" not in route:
            return self.send_generated(body_size)
        if body_size is not None:
            body = b"x" * body_size
        if body_file:
            with open(body_file, "rb") as f:
                if limit is None and "dribble" not in route:
                    shutil.copyfileobj(f, self.wfile, 1 << 20)
                    self.wfile.flush()
                    return
                body = f.read() if limit is None else f.read(limit)
        elif limit is not None:
            body = body[:limit]
        if "dribble" in route:
            pieces, pause = route["dribble"]
            step = max(1, -(-len(body) // pieces))
            for at in range(0, len(body), step):
                if at:
                    time.sleep(pause / 1000)
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
        else:
            self.wfile.write(body)
            self.wfile.flush()
        if "stall" in route:
            self.wait_for_client()

    def send_generated(self, size):
        piece = b"x" * (1 << 20)
        try:
            while size > 0:
                n = min(size, len(piece))
                self.wfile.write(piece[:n])
                size -= n
            self.wfile.flush()
        except OSError:
            # The client gave up on the body; that is what some tests want of it.
            self.close_connection = True

    def wait_for_client(self):
        # Sends nothing more and holds the connection until the client closes it.
        self.close_connection = True
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args):
        super().__init__(*args)
        self.arrived = {}
        self.arrivals = threading.Condition()

    def gather(self, path, count):
        # A request that the others never join is held for good; its client gives up at its stall limit.
        with self.arrivals:
            self.arrived[path] = self.arrived.get(path, 0) + 1
            self.arrivals.notify_all()
            self.arrivals.wait_for(lambda: self.arrived[path] >= count)


def main():
    cert, key, root = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
