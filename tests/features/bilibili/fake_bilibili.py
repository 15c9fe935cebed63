#!/usr/bin/env python3
"""A stand-in for Bilibili's QR login service and account endpoint on
127.0.0.1, for tests. Prints "PORT <n>" once it listens.

Routes answered as the service does:
  GET /x/passport-login/web/qrcode/generate
  GET /x/passport-login/web/qrcode/poll
  GET /x/web-interface/nav
Test control:
  POST /_scenario   replaces the scenario (JSON, keys below)
  GET  /_requests   the requests seen so far (method, path, query, headers)

Scenario keys, each an answer {"status", "body", "setCookies", "raw",
"endless", "silent"} ("body" is sent as JSON unless "raw" is true; with
"endless" the raw body is sent again and again without a length until the
client hangs up; with "silent" nothing at all is sent back):
  generate: the login URL answer
  polls:    list of poll answers, taken one per poll; the last repeats
  nav:      the account check answer; by default isLogin is true exactly
            when the Cookie header equals "acceptCookie" (if set) or holds
            SESSDATA, bili_jct and DedeUserID
"""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qsl

LOCK = threading.Lock()
STATE = {"scenario": {}, "requests": [], "poll_index": 0}


def default_generate(port):
    return {"status": 200, "body": {"code": 0, "message": "0", "data": {
        "url": "https://account.example.test/h5/qr?qrcode_key=KEY1&navigation=1",
        "qrcode_key": "KEY1"}}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, reply):
        if reply.get("silent"):
            while True:
                time.sleep(1)
        status = reply.get("status", 200)
        if reply.get("endless"):
            piece = (reply.get("body") or " ").encode() * 4096
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                return
        if reply.get("raw"):
            body = reply.get("body", "").encode()
        else:
            body = json.dumps(reply.get("body", {})).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for cookie in reply.get("setCookies", []):
            self.send_header("Set-Cookie", cookie)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        if self.path == "/_scenario":
            with LOCK:
                STATE["scenario"] = json.loads(data or b"{}")
                STATE["poll_index"] = 0
            self.answer({"body": {"ok": True}})
        else:
            self.answer({"status": 404, "body": {}})

    def do_GET(self):
        parts = urlsplit(self.path)
        with LOCK:
            if parts.path == "/_requests":
                reply = {"body": STATE["requests"]}
            else:
                STATE["requests"].append({
                    "method": "GET",
                    "path": parts.path,
                    "query": parse_qsl(parts.query, keep_blank_values=True),
                    "headers": {k: v for k, v in self.headers.items()},
                })
                reply = self.route(parts.path)
        self.answer(reply)

    def route(self, path):
        scenario = STATE["scenario"]
        if path == "/x/passport-login/web/qrcode/generate":
            return scenario.get("generate") or default_generate(self.server.server_port)
        if path == "/x/passport-login/web/qrcode/poll":
            polls = scenario.get("polls") or [{"body": {"code": 0, "data": {"code": 86101}}}]
            index = min(STATE["poll_index"], len(polls) - 1)
            STATE["poll_index"] += 1
            return polls[index]
        if path == "/x/web-interface/nav":
            if "nav" in scenario:
                return scenario["nav"]
            cookie = self.headers.get("Cookie", "")
            if "acceptCookie" in scenario:
                ok = cookie == scenario["acceptCookie"]
            else:
                names = {p.split("=", 1)[0] for p in cookie.split(";") if "=" in p}
                ok = {"SESSDATA", "bili_jct", "DedeUserID"} <= names
            return {"body": {"code": 0 if ok else -101, "data": {"isLogin": ok}}}
        return {"status": 404, "body": {"code": -404}}


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
