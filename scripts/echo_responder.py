#!/usr/bin/python3
"""Answers ICMP and ICMPv6 echo requests to the given addresses the way a
far host on a home line does: after a delay that wanders with time (a slow
swing, busier minutes, noise from echo to echo) and with some echoes lost.

Runs as root in a network namespace whose kernel does not answer echoes
itself (net.ipv4.icmp_echo_ignore_all and net.ipv6.icmp.echo_ignore_all
set), which scripts/screenshots.sh makes for it. One raw socket per
address, bound to it, so each answer comes from the address asked.
"""

import argparse
import heapq
import math
import random
import select
import socket
import struct
import threading
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


class Line:
    """The delay and loss of the moment."""

    def __init__(self, base, jitter, loss, random_start):
        self.base, self.jitter, self.loss = base, jitter, loss
        self.rnd = random.Random(random_start)
        self.start = time.monotonic()
        self.busy_until = 0.0

    def answer_after(self):
        """Seconds to hold an answer, or None to lose the echo."""
        now = time.monotonic()
        t = now - self.start
        if now > self.busy_until and self.rnd.random() < 0.002:
            self.busy_until = now + self.rnd.uniform(30, 120)  # a busy spell
        busy = now < self.busy_until
        loss = self.loss * (6 if busy else 1)
        if self.rnd.random() < loss:
            return None
        swing = 1 + 0.35 * math.sin(t / 420 * 2 * math.pi) + 0.15 * math.sin(t / 97)
        ms = self.base * swing * (1.8 if busy else 1) + abs(self.rnd.gauss(0, self.jitter))
        return max(0.2, ms) / 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--v4", nargs="*", default=[])
    parser.add_argument("--v6", nargs="*", default=[])
    parser.add_argument("--base-ms", type=float, required=True)
    parser.add_argument("--jitter-ms", type=float, required=True)
    parser.add_argument("--loss", type=float, default=0.0, help="share of echoes lost")
    parser.add_argument("--random-start", type=int, default=1)
    options = parser.parse_args()
    line = Line(options.base_ms, options.jitter_ms, options.loss, options.random_start)

    sockets = {}
    for address in options.v4:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.bind((address, 0))
        sockets[s] = 4
    for address in options.v6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        s.bind((address, 0))
        sockets[s] = 6

    pending, lock, wake = [], threading.Lock(), threading.Event()

    def sender():
        while True:
            with lock:
                due = pending[0][0] - time.monotonic() if pending else 1.0
                if pending and due <= 0:
                    _, _, s, packet, peer = heapq.heappop(pending)
                else:
                    s = None
            if s is None:
                wake.wait(max(0.0, min(due, 1.0)))
                wake.clear()
                continue
            try:
                s.sendto(packet, peer)
            except OSError:
                pass  # the link is down

    threading.Thread(target=sender, daemon=True).start()
    order = 0
    while True:
        ready, _, _ = select.select(list(sockets), [], [])
        for s in ready:
            data, peer = s.recvfrom(65535)
            if sockets[s] == 4:
                icmp = data[(data[0] & 0x0F) * 4:]
                if len(icmp) < 8 or icmp[0] != 8:
                    continue
                reply = bytearray(b"\0\0\0\0" + icmp[4:])
                struct.pack_into("!H", reply, 2, checksum(bytes(reply)))
            else:
                if len(data) < 8 or data[0] != 128:
                    continue
                reply = bytearray(b"\x81\0\0\0" + data[4:])  # the kernel sums it
            hold = line.answer_after()
            if hold is None:
                continue
            with lock:
                order += 1
                heapq.heappush(pending, (time.monotonic() + hold, order, s, bytes(reply), peer))
            wake.set()


if __name__ == "__main__":
    main()
