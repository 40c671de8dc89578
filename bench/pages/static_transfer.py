#!/usr/bin/env python3
"""Bytes the pages' static files cost a browser, three ways in one run against one program:
a first visit without compression, a first visit accepting gzip, and a revisit that names
the copies it holds (If-None-Match). The files are those the two pages load: their
stylesheets, the modules the control page preloads, the overlay's modules and the mark.
Loopback only; bodies only (headers excluded).

    python3 bench/pages/static_transfer.py [build/corvane-live]
"""
import http.client
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from program import HOST, free_port, start  # noqa: E402


def get(port, path, headers=None):
    connection = http.client.HTTPConnection(HOST, port, timeout=10)
    connection.request("GET", path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    return response.status, body, dict(response.getheaders())


def files(port):
    found = set()
    for page in ("/", "/overlay"):
        _, body, _ = get(port, page)
        found.update(re.findall(r'(?:href|src)="(/static/[^"]+)"', body.decode()))
    found.update(["/static/js/overlay/fit.js", "/static/js/overlay/visuals.js"])
    return sorted(found)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/corvane-live"
    data_dir = tempfile.mkdtemp(prefix="corvane-bench-")
    port = free_port()
    process = start(binary, data_dir, port)
    try:
        paths = files(port)
        plain = zipped = revisit = 0
        not_modified = 0
        for path in paths:
            status, body, headers = get(port, path)
            plain += len(body)
            status, body, headers = get(port, path, {"Accept-Encoding": "gzip, deflate, br"})
            zipped += len(body)
            status, body, _ = get(port, path, {"Accept-Encoding": "gzip, deflate, br", "If-None-Match": headers.get("ETag", "")})
            revisit += len(body)
            not_modified += status == 304
        print(f"{len(paths)} files")
        print(f"first visit, no compression: {plain} bytes")
        print(f"first visit, gzip:           {zipped} bytes ({100 * zipped / plain:.0f} %)")
        print(f"revisit with ETags:          {revisit} bytes, {not_modified} of {len(paths)} answered 304")
    finally:
        process.kill()
        process.wait()
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
