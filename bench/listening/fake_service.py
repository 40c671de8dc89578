#!/usr/bin/env python3
"""A stand-in for the recognition web service on loopback, answering from a mix's ground truth.

Takes the tag requests the program's web client sends (`POST .../discovery/v5/.../tag/...`,
JSON with `signature.samplems`) and answers by what the mix plays when the request arrives:
the track leading the mix in the middle of the sample, when it is a track only the service
knows ("known_by": "service"); otherwise no match. Answers take 0.5-3 s. Above a per-minute
rate (every request of the last 60 s counts, refused ones too) and during a storm it refuses
with HTTP 429 and a body that is not JSON, with Retry-After when asked to. Every request is
recorded.

The harness tells it which mix plays and since when:
  POST /control/start {"mix": "<path>/<mix>.json", "started_at": <unix seconds, default now>,
                       "speed": 1.0, "storm_at": <mix seconds or null>}
  GET  /control/requests  -> [{"t", "status", "samplems", "answered", "delay_s"}]  (mix seconds)

  bench/listening/fake_service.py [--port 0] [--rate 5] [--latency 0.5:3] [--retry-after 0]
      [--storm-minutes 5] [--seed 1]
Prints "listening on http://127.0.0.1:PORT" once ready. Point CORVANE_SHAZAM_URL at it.
"""
import argparse
import collections
import copy
import json
import os
import random
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ANSWERS = os.path.join(ROOT, "tests", "data", "recognition", "answers")
# The sample reaches the service a little after it was taken (encoding, posting, signing).
ASSUMED_LAG = 0.5


def load_answer(name):
    with open(os.path.join(ANSWERS, name)) as f:
        return json.load(f)


class Service:
    def __init__(self, rate=5, latency=(0.5, 3.0), retry_after=0, storm_seconds=300.0, seed=1, clock=time.time):
        self.rate, self.latency, self.retry_after, self.storm_seconds = rate, latency, retry_after, storm_seconds
        self.random = random.Random(seed)
        self.clock = clock
        self.lock = threading.Lock()
        self.match, self.no_match = load_answer("match.json"), load_answer("no-match.json")
        self.recent = collections.deque()
        self.mix, self.started_at, self.speed, self.storm_at = None, None, 1.0, None
        self.requests = []

    def start(self, mix, started_at=None, speed=1.0, storm_at=None):
        with self.lock:
            self.mix, self.speed, self.storm_at = mix, speed, storm_at
            self.started_at = self.clock() if started_at is None else started_at
            self.requests, self.recent = [], collections.deque()

    def mix_time(self, now):
        return None if self.started_at is None else (now - self.started_at) * self.speed

    def answer_for(self, t, samplems):
        """The match for a sample that ends just before t, or the no-match answer."""
        tracks = self.mix["tracks"] if self.mix else []
        middle = t - ASSUMED_LAG - samplems / 2000.0
        leading = None
        for track in tracks:
            if track["takeover_s"] <= middle:
                leading = track
        if leading is None or leading["known_by"] != "service" or middle > leading["end_s"]:
            return copy.deepcopy(self.no_match), ""
        answer = copy.deepcopy(self.match)
        key = str(zlib.crc32(f"{leading['artist']}\n{leading['title']}".encode()))
        offset = leading.get("source_offset_s", 0.0) + (middle - leading.get("position_s", 0.0)) * leading["speed"]
        answer["matches"] = [dict(answer["matches"][0], id=key, offset=round(max(offset, 0.0), 3))]
        track = answer["track"]
        track.update(key=key, title=leading["title"], subtitle=leading["artist"])
        track["share"] = dict(track.get("share", {}), subject=f"{leading['title']} - {leading['artist']}")
        return answer, f"{leading['artist']} — {leading['title']}"

    def handle(self, samplems):
        """(status, headers, body bytes, delay) for one tag request, recorded."""
        now = self.clock()
        with self.lock:
            t = self.mix_time(now)
            while self.recent and now - self.recent[0] >= 60.0 / self.speed:
                self.recent.popleft()
            storm = self.storm_at is not None and t is not None and self.storm_at <= t < self.storm_at + self.storm_seconds
            over = len(self.recent) >= self.rate
            self.recent.append(now)
            record = {"t": None if t is None else round(t, 3), "samplems": samplems}
            self.requests.append(record)
            if storm or over:
                record.update(status=429, answered="", delay_s=0.0, storm=storm)
                headers = [("Content-Type", "text/html; charset=utf-8")]
                if self.retry_after:
                    headers.append(("Retry-After", str(self.retry_after)))
                return 429, headers, b"<html><body>Too Many Requests</body></html>", 0.0
            delay = self.random.uniform(*self.latency) / self.speed
            answer, named = self.answer_for(t or 0.0, samplems)
            record.update(status=200, answered=named, delay_s=round(delay, 3))
        return 200, [("Content-Type", "application/json")], json.dumps(answer).encode(), delay


def make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, headers, body):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def do_GET(self):
            if self.path == "/control/requests":
                with service.lock:
                    data = json.dumps(service.requests).encode()
                return self.reply(200, [("Content-Type", "application/json")], data)
            self.reply(404, [("Content-Type", "text/plain")], b"not found")

        def do_POST(self):
            raw = self.body()
            if self.path == "/control/start":
                order = json.loads(raw or b"{}")
                with open(order["mix"]) as f:
                    mix = json.load(f)
                service.start(mix, order.get("started_at"), order.get("speed", 1.0), order.get("storm_at"))
                return self.reply(204, [], b"")
            if "/tag/" not in self.path:
                return self.reply(404, [("Content-Type", "text/plain")], b"not found")
            try:
                samplems = int(json.loads(raw)["signature"]["samplems"])
            except (ValueError, KeyError, TypeError):
                return self.reply(400, [("Content-Type", "text/plain")], b"bad request")
            status, headers, body, delay = service.handle(samplems)
            time.sleep(delay)
            self.reply(status, headers, body)

    return Handler


def serve(service, port=0):
    """The server, already listening on loopback, served from a daemon thread."""
    server = ThreadingHTTPServer(("127.0.0.1", port), make_handler(service))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate", type=int, default=5, help="requests a minute answered; more are refused")
    parser.add_argument("--latency", default="0.5:3", help="answer time range, seconds")
    parser.add_argument("--retry-after", type=int, default=0, help="Retry-After seconds on refusals (0: none)")
    parser.add_argument("--storm-minutes", type=float, default=5.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    low, high = (float(x) for x in args.latency.split(":"))
    service = Service(args.rate, (low, high), args.retry_after, args.storm_minutes * 60, args.seed)
    server = serve(service, args.port)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
