"""The scorer's judgement of a run, on a three-track mix small enough to check by hand."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from score import percentile, score_run, summarise  # noqa: E402

# A from the start; B comes in at 90 s, leads from 96 s; C (nobody knows it) at 190 s, leads
# from 200 s; D (the service knows it) at 290 s to the end.
MIX = {"duration_s": 400.0, "tracks": [
    {"artist": "Deck", "title": "A", "known_by": "library", "start_s": 0.0, "takeover_s": 0.0, "end_s": 100.0},
    {"artist": "Deck", "title": "B", "known_by": "library", "start_s": 90.0, "takeover_s": 96.0, "end_s": 205.0},
    {"artist": "Deck", "title": "C", "known_by": "none", "start_s": 190.0, "takeover_s": 200.0, "end_s": 300.0},
    {"artist": "Deck", "title": "D", "known_by": "service", "start_s": 290.0, "takeover_s": 298.0, "end_s": 400.0},
]}


def shown(*changes):
    return [{"t": t, "artist": "Deck" if title else "", "title": title} for t, title in changes]


def run(changes, **extra):
    return score_run(MIX, dict({"mix": "m", "policy": "p", "shown": shown(*changes), "listened_seconds": 400.0}, **extra))


class TimeToScreen(unittest.TestCase):
    def test_measured_from_the_takeover_and_missing_when_never_on_screen(self):
        result = run([(8, "A"), (110, "B")])
        times = {MIX["tracks"][t["index"]]["title"]: t["time_to_screen"] for t in result["tracks"]}
        self.assertEqual(times, {"A": 8, "B": 14, "D": None})

    def test_named_during_the_blend_counts_from_when_it_came_in(self):
        result = run([(5, "A"), (92, "B")])
        self.assertEqual(result["tracks"][1]["time_to_screen"], -4)

    def test_showing_a_track_long_after_it_stopped_is_not_seeing_it(self):
        result = run([(5, "A"), (250, "B")])
        self.assertIsNone(result["tracks"][1]["time_to_screen"])

    def test_summary_counts_long_tracks_never_shown_and_the_first_track(self):
        summary = summarise([run([(8, "A"), (110, "B")])], budget=4)
        self.assertEqual((summary["never_shown"], summary["long_tracks"]), (1, 3))
        self.assertEqual(summary["first_track_median"], 8)
        self.assertEqual(summary["library_tts_median"], 11)


class WrongTracks(unittest.TestCase):
    CASES = [
        # (what, shown changes, wrong, flips)
        ("right tracks in turn", [(8, "A"), (110, "B"), (305, "D")], 0, 0),
        ("outgoing kept through the blend, and past it", [(8, "A"), (112, "B")], 0, 0),
        ("named late, within the grace after it stopped", [(8, "A"), (110, "B"), (215, "")], 0, 0),
        ("a track that is not in the mix", [(8, "A"), (50, "Z")], 1, 0),
        ("a third track during a blend", [(8, "A"), (92, "D")], 1, 0),
        ("a track long gone", [(8, "A"), (110, "B"), (330, "A")], 1, 0),
        ("back to the outgoing while the incoming plays", [(8, "A"), (93, "B"), (97, "A")], 1, 1),
        ("nothing on screen is never wrong", [(8, ""), (50, "")], 0, 0),
    ]

    def test_cases(self):
        for what, changes, wrong, flips in self.CASES:
            with self.subTest(what):
                result = run(changes)
                self.assertEqual((result["wrong"], result["flips"]), (wrong, flips))

    def test_previous_track_on_screen_is_the_stale_share(self):
        # A stays on screen 10 s after it stopped; B stays from its stop at 205 s to the end
        self.assertAlmostEqual(run([(8, "A"), (110, "B")])["stale_s"], 10.0 + 195.0)
        self.assertAlmostEqual(run([(8, "A"), (97, "B"), (205, ""), (296, "D")])["stale_s"], 0.0)


class HistoryAndRequests(unittest.TestCase):
    def test_started_at_error_against_the_mix_in(self):
        history = [{"artist": "Deck", "title": "B", "started_at_s": 97.0},
                   {"artist": "Deck", "title": "A", "started_at_s": 3.0}]
        result = run([(8, "A"), (110, "B")], history=history)
        self.assertEqual([t["started_at_error"] for t in result["tracks"]], [3.0, 7.0, None])

    def test_requests_go_to_the_leading_track_and_the_busiest_minute_is_found(self):
        requests = [{"t": t, "status": s} for t, s in [(10, 200), (20, 200), (95, 200), (99, 200), (210, 429),
                                                       (215, 429), (220, 200), (230, 200), (300, 200)]]
        result = run([(8, "A")], service_requests=requests)
        self.assertEqual(result["requests"], {"library": 4, "none": 4, "service": 1})
        self.assertEqual(result["peak_per_minute"], 4)
        self.assertEqual(result["refused"], 2)
        summary = summarise([result], budget=4)
        self.assertEqual(summary["requests_per_library_track"], 2.0)
        self.assertEqual(summary["requests_per_service_track"], 1.0)

    def test_percentile_takes_the_nearest_rank(self):
        self.assertEqual(percentile(list(range(1, 21)), 95), 19)
        self.assertEqual(percentile([5.0], 95), 5.0)
        self.assertIsNone(percentile([], 95))


if __name__ == "__main__":
    unittest.main()
