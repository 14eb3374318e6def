#!/usr/bin/env python3
"""The uplink written the plain Python way, as bench_uplink's yardstick: a thread that asks an
FSWidget server for a position about ten times a second, and a send loop that makes a pass
every 0.1 s and PUTs the newest fix once a second, over urllib from the standard library.

    uplink_peer.py SERVER_PORT FSWIDGET_PORT SECONDS

Prints "started" once it sends, "stopped" at the end, then waits for its standard input to
close, as uplink_driver does.
"""
import json
import socket
import sys
import threading
import time
import urllib.error
import urllib.request

UPDATE_INTERVAL = 1.0
STALE_GPS_TIMEOUT = 5.0
HTTP_TIMEOUT = 5.0


class FswidgetFeed:
    def __init__(self, host, port):
        self.host, self.port = host, port
        self.latest = None
        self.latest_time = 0.0
        self.lock = threading.Lock()
        self.running = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.running = True
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join(2.0)

    @staticmethod
    def parse(reply):
        fields = reply.strip().replace("\r", "").replace("\n", "").split("|")
        if len(fields) < 8:
            return None
        try:
            values = [float(f.strip()) for f in fields[:8]]
        except ValueError:
            return None
        if values[0] == values[1] == values[2] == values[3] == 0.0:
            return None
        keys = ("latitude", "longitude", "altitude", "track", "magnetic_track",
                "indicated_air_speed", "ground_speed", "vertical_speed")
        return dict(zip(keys, values))

    def run(self):
        delay = 1.0
        while self.running:
            try:
                sock = socket.create_connection((self.host, self.port), timeout=5.0)
            except OSError:
                time.sleep(delay)
                delay = min(delay * 2, 10.0)
                continue
            sock.settimeout(1.0)
            delay = 1.0
            try:
                while self.running:
                    sock.sendall(b"req_gmap_dat\n")
                    data = b""
                    try:
                        while len(data) <= 100:
                            byte = sock.recv(1)
                            if not byte:
                                raise ConnectionError("Connection closed by server")
                            data += byte
                            if byte == b"\n":
                                break
                    except socket.timeout:
                        continue
                    fix = self.parse(data.decode("utf-8"))
                    if fix is not None:
                        with self.lock:
                            self.latest, self.latest_time = fix, time.time()
                    time.sleep(0.1)
            except (OSError, UnicodeDecodeError):
                pass
            finally:
                sock.close()

    def newest(self):
        with self.lock:
            return self.latest, self.latest_time


class Uplink:
    def __init__(self, base_url, api_key, feed):
        self.base_url, self.feed = base_url, feed
        self.headers = {"X-API-Key": api_key, "Content-Type": "application/json"}
        self.running = False
        self.last_send_time = 0.0
        self.stale_sent = False
        self.messages_sent = 0
        self.http_errors = 0

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.base_url + path, data=data, method=method, headers=self.headers)
        with urllib.request.urlopen(req, timeout=HTTP_TIMEOUT) as response:
            return response.status, response.read()

    def position(self, fix, timestamp):
        keys = ("latitude", "longitude", "altitude", "track", "ground_speed", "vertical_speed")
        body = {k: (fix[k] if fix else 0.0) for k in keys}
        body["timestamp"] = timestamp
        body["squawk_code"] = "0000"
        return body

    def start(self):
        try:
            self.request("GET", "/api/health")
        except (OSError, urllib.error.URLError):
            pass
        plan = {"departure_airport": "EDDF", "arrival_airport": "LOWW", "airplane_model": "A320",
                "callsign": "BENCH1", "flightplan_route": "EDDF DCT ANEKI L603 LOWW"}
        try:
            self.request("PUT", "/api/flightplan", plan)
            self.request("PUT", "/api/position", self.position(None, time.time()))
        except (OSError, urllib.error.URLError):
            pass
        self.running = True
        self.thread = threading.Thread(target=self.send_loop, daemon=True)
        self.thread.start()

    def send_loop(self):
        airports_looked_up = False
        while self.running:
            now = time.time()
            fix, fix_time = self.feed.newest()
            if fix is not None and now - fix_time >= STALE_GPS_TIMEOUT:
                if not self.stale_sent:
                    try:
                        self.request("DELETE", "/api/position")
                    except (OSError, urllib.error.URLError):
                        pass
                    self.stale_sent = True
                time.sleep(0.5)
                continue
            if fix is not None and now - self.last_send_time >= UPDATE_INTERVAL:
                self.stale_sent = False
                if not airports_looked_up:
                    for code in ("EDDF", "LOWW"):
                        try:
                            self.request("GET", "/api/airport?icao_code=" + code)
                        except (OSError, urllib.error.URLError):
                            pass
                    airports_looked_up = True
                try:
                    self.request("PUT", "/api/position", self.position(fix, now))
                    self.messages_sent += 1
                    self.last_send_time = now
                except (OSError, urllib.error.URLError):
                    self.http_errors += 1
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join(2.0)
        try:
            self.request("DELETE", "/api/position")
        except (OSError, urllib.error.URLError):
            pass


def main():
    if len(sys.argv) != 4:
        print("usage: uplink_peer.py SERVER_PORT FSWIDGET_PORT SECONDS", file=sys.stderr)
        return 2
    server_port, fswidget_port, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    feed = FswidgetFeed("127.0.0.1", fswidget_port)
    feed.start()
    uplink = Uplink("http://127.0.0.1:%d" % server_port, "bench-key", feed)
    uplink.start()
    print("started", flush=True)
    time.sleep(seconds)
    uplink.stop()
    feed.stop()
    print("stopped", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
