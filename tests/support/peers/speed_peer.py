#!/usr/bin/python3
"""A speed-test service of the tests' own, over HTTPS.

GET  /__down?measId=...&bytes=N  answers N zero bytes;
POST /__up?measId=...            reads the whole body and answers "OK".

--down-status / --up-status make that path answer with another status (a
short text body, after reading an upload's body). --stall makes the peer
hold what it should deliver: "accept" takes each connection and never
answers it (not even the TLS handshake); "midway" sends the first half of a
download and then nothing more; "trickle" sends the first half and then
2000 bytes a second. --handshake-delay-ms holds each new connection that
long before its TLS handshake. --connections names a file that gets one
line per connection taken. Every request that was answered appends one
line to the --log file:
    METHOD PATH REFERER BYTES STATUS
where BYTES is what was sent (download) or received (upload). The line is
written before the last of the answer is sent, so that a client that has
its whole answer finds the line however late this process runs. The --ready
file is written once the server listens.
"""

import argparse
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = 1 << 20
ZEROS = bytes(CHUNK)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    def setup(self):
        # The handshake happens at the connection's first read, after this.
        delay = self.server.options.handshake_delay_ms
        if delay > 0:
            time.sleep(delay / 1000)
        super().setup()

    def record(self, size, status):
        server = self.server
        with server.log_lock:
            with open(server.options.log, "a") as log:
                log.write("%s %s %s %d %d\n" % (
                    self.command, self.path,
                    self.headers.get("Referer", "-"), size, status))

    def answer_text(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/__down":
            self.answer_text(404, "Not found")
            return
        status = self.server.options.down_status
        if status != 200:
            self.record(0, status)
            self.answer_text(status, "Refused")
            return
        size = int(urllib.parse.parse_qs(url.query)["bytes"][0])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        view = memoryview(ZEROS)
        left = size
        stall = self.server.options.stall
        if stall in ("midway", "trickle"):
            half = size // 2
            while half > 0:
                count = min(half, CHUNK)
                self.wfile.write(view[:count])
                half -= count
                left -= count
            self.wfile.flush()
            if stall == "midway":
                threading.Event().wait()
            while left > 0:
                count = min(left, 2000)
                self.wfile.write(view[:count])
                self.wfile.flush()
                left -= count
                time.sleep(1)
            return
        while left > CHUNK:
            self.wfile.write(view)
            left -= CHUNK
        self.record(size, 200)
        self.wfile.write(view[:left])

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/__up":
            self.answer_text(404, "Not found")
            return
        left = int(self.headers.get("Content-Length", "0"))
        buffer = bytearray(CHUNK)
        view = memoryview(buffer)
        received = 0
        while left > 0:
            count = self.rfile.readinto(view[:min(left, CHUNK)])
            if not count:
                break
            received += count
            left -= count
        if left > 0:
            return  # the client went away: nothing is answered
        status = self.server.options.up_status
        self.record(received, status)
        self.answer_text(status, "OK" if status == 200 else "Refused")

    def handle(self):
        options = self.server.options
        if options.connections:
            with self.server.log_lock:
                with open(options.connections, "a") as log:
                    log.write("connection\n")
        if options.stall == "accept":
            threading.Event().wait()  # the connection stays open, unanswered
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, OSError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--address", default="0.0.0.0")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--down-status", type=int, default=200)
    parser.add_argument("--up-status", type=int, default=200)
    parser.add_argument("--stall", default="none",
                        choices=["none", "accept", "midway", "trickle"])
    parser.add_argument("--connections", default="")
    parser.add_argument("--handshake-delay-ms", type=int, default=0)
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server = Server((options.address, options.port), Handler)
    # The handshake happens on the connection's own thread, at its first read.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.options = options
    server.log_lock = threading.Lock()
    open(options.log, "a").close()
    with open(options.ready + ".tmp", "w") as ready:
        ready.write(str(os.getpid()))
    os.rename(options.ready + ".tmp", options.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
