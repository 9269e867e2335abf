#!/usr/bin/python3
"""Fills a TrvCore database with the history a line of the given profile
would have measured before the service's own run: from the first day of
last month up to --until (local time), a speed test an hour, each hour's
ping sums and the outages. The rows vary the way a home line does: slower
and with longer pings in the evening, noise from test to test, now and then
a poor hour, lost echoes, and an outage every few days.

Used by scripts/screenshots.sh on a database that the service created (its
tables exist) while the service is stopped.
"""

import argparse
import datetime
import math
import random
import sqlite3

PROFILES = {
    # Mbit/s down and up, ping and jitter in ms, share of lost probes,
    # outages per day.
    "ordinary": dict(down=60, up=9, ping=27, jitter=5, loss=0.0012, outages=0.6),
    "fast": dict(down=180, up=45, ping=9, jitter=2, loss=0.0005, outages=0.07),
}
PROBES_PER_HOUR = 360  # a probe of the six targets every 10 s


def evening(hour):
    """0 at night, 1 at the busiest evening hour (21:00)."""
    return max(0.0, math.cos((hour - 21) / 24 * 2 * math.pi)) ** 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", required=True)
    parser.add_argument("--profile", choices=PROFILES, required=True)
    parser.add_argument("--until", required=True, help="YYYY-MM-DD HH:MM:SS, local")
    parser.add_argument("--random-start", type=int, default=1)
    options = parser.parse_args()
    p = PROFILES[options.profile]
    rnd = random.Random(options.random_start)
    until = datetime.datetime.strptime(options.until, "%Y-%m-%d %H:%M:%S")
    first = (until.replace(day=1) - datetime.timedelta(days=1)).replace(
        day=1, hour=0, minute=0, second=0)

    speed, uptime, down = [], [], []
    hour = first
    slow_days = {rnd.randrange(60) for _ in range(3)}
    while hour + datetime.timedelta(hours=1) <= until:
        busy = evening(hour.hour)
        day_index = (hour.date() - first.date()).days
        poor = day_index in slow_days or rnd.random() < 0.03
        # Speed test at a varying minute of the hour.
        factor = (1 - 0.45 * busy) * rnd.gauss(1, 0.07) * (0.45 if poor else 1)
        max_in = max(0.2, p["down"] * factor) * 1e6 / 8
        max_out = max(0.1, p["up"] * (1 - 0.2 * busy) * rnd.gauss(1, 0.05)) * 1e6 / 8
        stamp = hour + datetime.timedelta(minutes=rnd.randrange(2, 58), seconds=rnd.randrange(60))
        speed.append((stamp.strftime("%Y-%m-%d %H:%M:%S"),
                      int(max_in * rnd.uniform(0.82, 0.93)), int(max_out * rnd.uniform(0.85, 0.95)),
                      int(max_in), int(max_out)))
        # Ping sums of the hour.
        mean = p["ping"] * (1 + 0.6 * busy + (0.5 if poor else 0)) * rnd.gauss(1, 0.06)
        jitter = p["jitter"] * (1 + 1.2 * busy + (1 if poor else 0)) * rnd.gauss(1, 0.1)
        lost_share = p["loss"] * (1 + 3 * busy + (8 if poor else 0)) * rnd.uniform(0, 2)
        lost = int(PROBES_PER_HOUR * lost_share)
        count = PROBES_PER_HOUR - lost
        uptime.append((hour.strftime("%Y-%m-%d"), hour.hour, int(p["ping"] * 0.7),
                       int(mean * count), count, int(jitter * (count - 1)), lost))
        # Outages.
        if rnd.random() < p["outages"] / 24:
            start = hour + datetime.timedelta(minutes=rnd.randrange(60), seconds=rnd.randrange(60))
            duration = int(min(5400, rnd.expovariate(1 / 240) + 20))
            down.append((start.strftime("%Y-%m-%d"), start.strftime("%H:%M:%S"), duration))
        hour += datetime.timedelta(hours=1)

    with sqlite3.connect(options.db, timeout=30) as db:
        db.executemany("INSERT OR REPLACE INTO SPEED (TIMESTAMP, AVG_IN, AVG_OUT, MAX_IN, MAX_OUT) "
                       "VALUES (?, ?, ?, ?, ?)", speed)
        db.executemany("INSERT OR REPLACE INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, "
                       "PING_COUNT, DIFF_TOTAL, LOST_COUNT) VALUES (?, ?, ?, ?, ?, ?, ?)", uptime)
        db.executemany("INSERT OR REPLACE INTO DOWNTIME (DAY, STARTED, DURATION) VALUES (?, ?, ?)",
                       down)
    print("%s: %d speed tests, %d hours, %d outages up to %s" % (
        options.db, len(speed), len(uptime), len(down), options.until))


if __name__ == "__main__":
    main()
