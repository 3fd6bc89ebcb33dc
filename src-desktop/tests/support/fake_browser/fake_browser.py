#!/usr/bin/env python3
"""A stand-in for a Chromium-family browser started with remote debugging.

Called as: fake_browser.py MODE PROGRAM [browser arguments...]. It reads --user-data-dir= from the
arguments like the real browser and behaves by MODE:
  serve     answers GET /json/version and /json/list (web pages "page-1" on a loopback port where
            nothing listens, "outside-1" on an outside site, "live-1" on its own port, and a blank page
            "blank-1") on a loopback port it announces in DevToolsActivePort, with a helper process
            in its group (like a renderer); ends on SIGTERM
  stubborn  like serve, but it and its helper ignore SIGTERM
  slow      like serve, after half a second
  silent    never announces a port
  garbage   announces "not-a-port"
  exit      exits at once with status 3
"""

import http.server
import json
import os
import signal
import sys
import threading
import time


def profile_dir(args):
    for arg in args:
        if arg.startswith("--user-data-dir="):
            return arg[len("--user-data-dir="):]
    sys.exit(64)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        port = self.server.server_address[1]
        if self.path == "/json/version":
            answer = {"Browser": "Fake/1.0", "webSocketDebuggerUrl": f"ws://127.0.0.1:{port}/devtools/browser/fake"}
        elif self.path == "/json/list":
            answer = [{"type": "page", "id": "page-1", "title": "Page", "url": "http://127.0.0.1:9/page"},
                      {"type": "page", "id": "outside-1", "title": "Docs", "url": "https://user:pw@example.com/docs"},
                      {"type": "page", "id": "live-1", "title": "Live", "url": f"http://localhost:{port}/"},
                      {"type": "page", "id": "blank-1", "title": "", "url": "about:blank"},
                      {"type": "service_worker", "id": "worker-1", "url": "http://127.0.0.1:9/sw.js"}]
        else:
            self.send_error(404)
            return
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def announce(profile, text):
    path = os.path.join(profile, "DevToolsActivePort")
    with open(path + ".part", "w") as f:
        f.write(text)
    os.rename(path + ".part", path)


def main():
    mode = sys.argv[1]
    profile = profile_dir(sys.argv[3:])
    if mode == "exit":
        sys.exit(3)
    if mode == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if os.fork() == 0:  # the helper, in the browser's group, holding the same command line
        while True:
            time.sleep(60)
    if mode == "slow":
        time.sleep(0.5)
    if mode in ("serve", "stubborn", "slow"):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        announce(profile, f"{server.server_address[1]}\n/devtools/browser/fake\n")
    elif mode == "garbage":
        announce(profile, "not-a-port\n")
    while True:
        time.sleep(60)


main()
