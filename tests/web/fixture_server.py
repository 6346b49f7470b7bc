#!/usr/bin/env python3
"""A stand-in for the station's web server, for working on the dashboard page
without boxes: serves web/dashboard.html, a made-up /api/status that moves,
and /events. Usage: fixture_server.py PORT [SECONDS_UNTIL_END]"""
import http.server
import json
import sys
import time
from pathlib import Path

PAGE = (Path(__file__).resolve().parents[2] / "web" / "dashboard.html").read_bytes()
START = time.time()
END_AFTER = float(sys.argv[2]) if len(sys.argv) > 2 else 1e9


def status():
    t = time.time() - START
    ended = t >= END_AFTER
    step = int(t * 2)
    rec = step % 41
    ports = [
        {"port": "/dev/ttyUSB0", "state": ["connecting", "header", "records", "records", "burning", "verifying", "done"][min(step // 6, 6)],
         "record": rec, "records": 40, "bytes_sent": rec * 65536, "bytes_total": 40 * 65536,
         "bytes_per_second": 11200.0, "seconds_left": (40 - rec) * 5.8, "seconds": t, "box": 7,
         "adapter": {"vendor_id": "0403", "product_id": "6001", "serial": "A9K3X1", "path": "1-1.2"},
         "last": {"outcome": "ok", "message": None}},
        {"port": "/dev/ttyUSB1", "state": "failed", "record": 40, "records": 40, "bytes_sent": 40 * 65536,
         "bytes_total": 40 * 65536, "bytes_per_second": None, "seconds_left": None, "seconds": 241.5, "box": 6,
         "adapter": None, "last": {"outcome": "burn_failed", "message": "Flash burning failed. <script>x</script>"}},
        {"port": "/dev/ttyUSB2<img src=x onerror=window.__pwned=1>", "state": "waiting", "record": 0, "records": 40, "bytes_sent": 0,
         "bytes_total": 40 * 65536, "bytes_per_second": None, "seconds_left": None, "seconds": None, "box": 0,
         "adapter": None, "last": None},
        {"port": "/dev/ttyUSB3", "state": "missing", "record": 0, "records": 40, "bytes_sent": 0,
         "bytes_total": 40 * 65536, "bytes_per_second": None, "seconds_left": None, "seconds": None, "box": 0,
         "adapter": None, "last": {"outcome": "port_unavailable", "message": "cannot open: No such file or directory"}},
    ]
    recent = [{"port": "/dev/ttyUSB%d" % (i % 3), "box": 20 - i, "end": "2026-12-13T0%d:%02d:00.000Z" % (1 + i // 10, i * 3),
               "seconds": 240.0 + i, "outcome": "ok" if i % 4 else "burn_failed",
               "message": None if i % 4 else "Flash burning failed. <script>window.__pwned=1</script>"} for i in range(20)]
    return {"station": "line2-st4 <b>bold</b>", "operator": "Ann <img src=y onerror=window.__pwned=1>", "version": "1.4.0",
            "image": {"path": "/srv/fw/stb-7300-v5.dnl", "name": "stb-7300-v5.dnl", "size": 2621952,
                      "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                      "pinned": True, "records": 40},
            "started": "2026-12-13T01:00:00.000Z", "uptime_seconds": 3600 + t, "ended": ended,
            "totals": {"passed": 15, "failed": 5, "running": 1, "interrupted": 0, "yield": 0.75, "boxes_per_hour": 14.2},
            "ports": ports, "recent": recent,
            "failures": {"burn_failed": 4, "connection_failed": 1},
            "hourly": [{"hour": "2026-12-12T%02d:00:00Z" % h, "passed": 10 + h % 5, "failed": h % 3} for h in range(14, 24)]}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/":
            self.send(PAGE, "text/html; charset=utf-8")
        elif self.path == "/api/status":
            self.send(json.dumps(status()).encode(), "application/json")
        elif self.path == "/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            try:
                while True:
                    s = status()
                    self.wfile.write(b"event: status\ndata: " + json.dumps(s).encode() + b"\n\n")
                    if s["ended"]:
                        self.wfile.write(b"event: end\ndata: \n\n")
                        self.wfile.flush()
                        return
                    self.wfile.flush()
                    time.sleep(0.25)
            except (BrokenPipeError, ConnectionResetError):
                return
        else:
            self.send_error(404)


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
