#!/usr/bin/env python3
"""Remote access on the real binary, as a user tries it: the desktop starts the server, a browser
signs in with the token, opens its socket and gets ready; a rotation closes the socket and retires
the token; a stop and a new start retire the cookie; quitting while it runs exits cleanly and frees
the port. No token or cookie reaches the log or the standard error.

Usage: remote_e2e.py PATH-TO-VANTREL
"""

import http.client
import json
import os
import random
import select
import socket
import sys
import time
import unittest

import bridge_e2e

LISTEN_FAILED = "Could not listen on this address and port."


def start(app):
    """Starts remote access on 127.0.0.1 at a free port; the answer and the port."""
    for _ in range(50):
        port = random.randint(20000, 60000)
        answer = app.call("start_remote_access", {"config": {
            "host": "127.0.0.1", "port": port, "origins": [f"http://127.0.0.1:{port}/"]}})
        if answer.get("error") == LISTEN_FAILED:
            continue
        if "ok" not in answer:
            raise AssertionError(f"start_remote_access failed: {answer.get('error')!r}")
        return answer["ok"], port
    raise AssertionError("no free port")


def request(port, method, path, headers=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def browser(port):
    return {"Host": f"127.0.0.1:{port}", "Origin": f"http://127.0.0.1:{port}"}


def sign_in(port, token):
    status, headers, _ = request(port, "POST", "/api/session", {**browser(port), "Content-Type": "application/json"},
                                 json.dumps({"token": token}))
    if status != 200:
        return status, None
    return status, headers["Set-Cookie"].split(";")[0]


class Socket:
    """A browser's WebSocket over a raw socket."""

    def __init__(self, port, cookie):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        head = (f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
                f"Cookie: {cookie}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        self.sock.sendall(head.encode())
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.data += chunk
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head else 0

    def frame(self, limit):
        """The next frame (opcode, payload); None when the stream ended or nothing came in time."""
        end = time.monotonic() + limit
        while True:
            if len(self.data) >= 2:
                length = self.data[1] & 0x7F
                offset = 2
                if length == 126:
                    length, offset = int.from_bytes(self.data[2:4], "big"), 4
                elif length == 127:
                    length, offset = int.from_bytes(self.data[2:10], "big"), 10
                if len(self.data) >= offset + length:
                    opcode, payload = self.data[0] & 0x0F, self.data[offset:offset + length]
                    self.data = self.data[offset + length:]
                    return opcode, payload
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.data += chunk

    def text(self, limit=20.0):
        while True:
            got = self.frame(limit)
            if got is None or got[0] == 8:
                return None
            if got[0] == 1:
                return got[1].decode()

    def closes_within(self, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            got = self.frame(end - time.monotonic())
            if got is None:
                return time.monotonic() < end
            if got[0] == 8:
                return True
        return False

    def close(self):
        self.sock.close()


class RemoteAccess(unittest.TestCase):
    def setUp(self):
        self.app = bridge_e2e.App()

    def tearDown(self):
        self.app.finish()

    def test_a_browser_signs_in_until_rotation_stop_and_quit(self):
        app = self.app
        self.assertEqual(app.ok("remote_status"), {"running": False, "config": None})
        started, port = start(app)
        token = started["token"]
        self.assertEqual(started["status"], {"running": True, "config": {
            "host": "127.0.0.1", "port": port, "origins": [f"http://127.0.0.1:{port}"]}})
        self.assertEqual(app.error("start_remote_access", {"config": started["status"]["config"]}),
                         "Stop remote access before changing its address.")

        status, cookie = sign_in(port, token)
        self.assertEqual(status, 200)
        ws = Socket(port, cookie)
        self.assertEqual(ws.status, 101)
        self.assertEqual(json.loads(ws.text()), {"protocol": 1, "type": "ready"})

        rotated = app.ok("rotate_remote_token")
        self.assertTrue(ws.closes_within(20))
        ws.close()
        self.assertEqual(sign_in(port, token)[0], 401)
        status, cookie = sign_in(port, rotated["token"])
        self.assertEqual(status, 200)
        ws = Socket(port, cookie)
        self.assertEqual(json.loads(ws.text()), {"protocol": 1, "type": "ready"})

        # Stopped: the socket closes; started again, the cookie of the earlier run counts for nothing.
        self.assertIsNone(app.ok("stop_remote_access"))
        self.assertTrue(ws.closes_within(20))
        ws.close()
        again, port = start(app)
        _, _, body = request(port, "GET", "/api/session", {**browser(port), "Cookie": cookie})
        self.assertEqual(json.loads(body), {"authenticated": False, "protocol": 1})
        status, last_cookie = sign_in(port, again["token"])
        self.assertEqual(status, 200)
        ws = Socket(port, last_cookie)
        self.assertEqual(ws.status, 101)

        # Quitting while it runs: a clean exit, the socket closed, the port free.
        app.close_input()
        line, code = app.wait_exit()
        self.assertEqual((line, code), ({"exit": 0}, 0))
        self.assertTrue(ws.closes_within(20))
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
        probe.close()

        secrets = [token, rotated["token"], again["token"], cookie.split("=")[1], last_cookie.split("=")[1]]
        for secret in secrets:
            self.assertNotIn(secret, app.log_text())
            self.assertNotIn(secret, app.stderr_text())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: remote_e2e.py PATH-TO-VANTREL")
    bridge_e2e.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
