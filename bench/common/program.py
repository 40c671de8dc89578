"""Shared by the scripts under bench/: a data file at the program's limits and a way to start
the program headless on a free loopback port (outside services pointed where nothing listens)."""
import http.client
import os
import socket
import subprocess
import time

HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def full_data(sets=100):
    """A year of streaming: 200 history entries, 100 saved sets of 200 tracks, 500 vinyl entries."""
    def track(i):
        return {"artist": f"Artist Number {i}", "title": f"A Fairly Typical Track Title (Extended Mix) {i}",
                "artwork": f"https://images.example/covers/{i}/400x400cc.jpg", "source": "automatic",
                "updated_at": "2026-12-15T21:04:05.123456+00:00", "id": i,
                "identified_at": "2026-12-15T21:04:05.123456+00:00"}
    vinyl = [dict(track(i), discogs_release_id=100000 + i, discogs_label="Label", discogs_year=1999)
             for i in range(500)]
    return {"version": 5, "history": [track(i) for i in range(200)],
            "saved_sets": [{"id": s + 1, "name": f"Set {s + 1}", "created_at": "2026-12-15T21:04:05.123456+00:00",
                            "tracks": [track(1000 + s * 200 + i) for i in range(200)]} for s in range(sets)],
            "vinyl_library": vinyl, "onboarding_complete": True}


def start(binary, data_dir, port, timeout=30):
    env = dict(os.environ, CORVANE_PORT=str(port), CORVANE_DATA_DIR=data_dir, CORVANE_RECOGNITION_PROVIDER="test",
               CORVANE_SHAZAM_URL="http://127.0.0.1:9", CORVANE_UPDATE_MANIFEST="http://127.0.0.1:9/none")
    process = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            connection = http.client.HTTPConnection(HOST, port, timeout=2)
            connection.request("GET", "/")
            if connection.getresponse().status == 200:
                return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise SystemExit("the program did not start")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
