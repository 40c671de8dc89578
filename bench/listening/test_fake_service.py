"""The fake recognition service's answers, refusals and record, with a hand-set clock."""
import http.client
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_service import Service, serve  # noqa: E402

# L (library) leads until 100 s, S (service only) from 100 s to 200 s, N (nobody) after.
MIX = {"tracks": [
    {"artist": "Deck", "title": "L", "known_by": "library", "start_s": 0, "takeover_s": 0, "end_s": 105, "speed": 1.0},
    {"artist": "Deck", "title": "S", "known_by": "service", "start_s": 95, "takeover_s": 100, "end_s": 205,
     "speed": 1.04, "position_s": 94.0, "source_offset_s": 10.0},
    {"artist": "Deck", "title": "N", "known_by": "none", "start_s": 195, "takeover_s": 200, "end_s": 300, "speed": 1.0},
]}


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def service(**options):
    clock = Clock()
    fake = Service(latency=(0.5, 3.0), clock=clock, **options)
    fake.start(MIX, started_at=clock.now)
    return fake, clock


def ask(fake, clock, t, samplems=11000):
    clock.now = fake.started_at + t
    status, headers, body, delay = fake.handle(samplems)
    return status, dict(headers), body, delay


class Answers(unittest.TestCase):
    CASES = [
        # (mix time of the request, what it answers): the sample's middle is ~6 s earlier
        (50, ""), (104, ""), (108, "S"), (150, "S"), (205, "S"), (207, ""), (290, ""),
    ]

    def test_only_the_service_track_leading_the_sample_is_named(self):
        fake, clock = service(rate=100)
        for t, wanted in self.CASES:
            with self.subTest(t=t):
                status, headers, body, delay = ask(fake, clock, t)
                self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
                self.assertTrue(0.5 <= delay <= 3.0)
                answer = json.loads(body)
                self.assertEqual(answer.get("track", {}).get("title", ""), wanted)
                if wanted:
                    self.assertEqual(answer["track"]["subtitle"], "Deck")
                    # 150 s: the middle at 144 s is 50 s into the deck, 52 s of music at 1.04 after 10 s
                    if t == 150:
                        self.assertAlmostEqual(answer["matches"][0]["offset"], 10.0 + 50.0 * 1.04, places=3)
                else:
                    self.assertEqual(answer["matches"], [])


class Refusals(unittest.TestCase):
    def test_above_the_rate_a_minute_refused_with_a_body_that_is_not_json(self):
        fake, clock = service(rate=3, retry_after=40)
        statuses = [ask(fake, clock, t)[0] for t in (110, 120, 130, 140, 150, 181, 200)]
        # 140 and 150 come within a minute of three others; at 181 the refused ones count too
        self.assertEqual(statuses, [200, 200, 200, 429, 429, 429, 200])
        status, headers, body, _ = ask(fake, clock, 201)
        self.assertEqual((status, headers.get("Retry-After")), (429, "40"))
        with self.assertRaises(ValueError):
            json.loads(body)
        self.assertEqual([r["status"] for r in fake.requests], statuses + [429])
        self.assertEqual(fake.requests[0]["t"], 110)

    def test_a_storm_refuses_everything_for_its_length_only(self):
        fake, clock = service(rate=100, storm_seconds=300)
        fake.storm_at = 100
        statuses = {t: ask(fake, clock, t)[0] for t in (90, 100, 250, 399, 400)}
        self.assertEqual(statuses, {90: 200, 100: 429, 250: 429, 399: 429, 400: 200})


class OverHttp(unittest.TestCase):
    def test_started_by_the_harness_answering_tag_requests_and_reporting_them(self):
        fake = Service(latency=(0.0, 0.0))
        server = serve(fake)
        try:
            port = server.server_address[1]
            mix_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".test-mix.json")
            with open(mix_path, "w") as f:
                json.dump(MIX, f)
            try:
                call = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                call.request("POST", "/control/start", json.dumps({"mix": mix_path, "started_at": fake.clock() - 150}))
                started = call.getresponse()
                started.read()
                self.assertEqual(started.status, 204)
            finally:
                os.remove(mix_path)
            body = json.dumps({"signature": {"uri": "data:audio/vnd.shazam.sig;base64,AA==", "samplems": 11000}})
            call.request("POST", "/discovery/v5/en/US/android/-/tag/A/B?sync=true", body, {"Content-Type": "application/json"})
            answer = call.getresponse()
            self.assertEqual((answer.status, json.loads(answer.read())["track"]["title"]), (200, "S"))
            call.request("GET", "/control/requests")
            record = json.loads(call.getresponse().read())
            self.assertEqual([(r["status"], r["answered"]) for r in record], [(200, "Deck — S")])
            self.assertAlmostEqual(record[0]["t"], 150, delta=2)
            call.close()
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    unittest.main()
