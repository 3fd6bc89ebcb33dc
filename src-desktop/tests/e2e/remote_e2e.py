#!/usr/bin/env python3
"""Remote access on the real binary, as a user tries it: the desktop starts the server, a browser
signs in with the token, opens its socket and gets ready; a rotation closes the socket and retires
the token; a stop and a new start retire the cookie; quitting while it runs exits cleanly and frees
the port. No token or cookie reaches the log or the standard error.

A new user's road through a browser's socket (the published `ws` client, driven line by line by
tests/support/remote/ws_peer.mjs) on fresh folders with a repository and a bare one: the repository
opened and read as the bridge reads it, a clone with its progress, a thread's stream, a change on
disk announced on both sides, a terminal, the commands a remote browser may not run, and secrets
kept out of the log and the application's files. A sign-out ends its own session's sockets only.
Hostile browsers: frames and calls the server must refuse, ids at their edges, the largest message,
more calls in flight than a socket's share, a call that outlives its socket, a reader that stops
reading, guessed tokens, requests from other origins and host names, requests beyond bounds, page
paths that climb out, and paths, links and addresses that must change nothing on disk, while the
application keeps answering its bridge.

Usage: remote_e2e.py PATH-TO-VANTREL
"""

import base64
import functools
import http.client
import http.server
import json
import os
import random
import re
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

import bridge_e2e
import chat_projects_e2e as chat

PEER = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "support", "remote", "ws_peer.mjs"))
NOT_REMOTE = "This command is not available through remote access."
# Answers of a sanitized build on a loaded machine.
ANSWER_LIMIT = 30.0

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

    def __init__(self, port, cookie, origin=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        origin = origin or f"http://127.0.0.1:{port}"
        head = (f"GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: {origin}\r\n"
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
        self.ended = False  # the server closed the connection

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
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                self.ended = True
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

    def send_frame(self, opcode, payload, fin=True, rsv=0, masked=True, length=None):
        """One frame as the bytes say, well formed or not: `length` overrides the declared length."""
        size = len(payload) if length is None else length
        head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
        mask_bit = 0x80 if masked else 0
        if size < 126:
            head += bytes([mask_bit | size])
        elif size < 1 << 16:
            head += bytes([mask_bit | 126]) + size.to_bytes(2, "big")
        else:
            head += bytes([mask_bit | 127]) + size.to_bytes(8, "big")
        if masked:
            key = os.urandom(4)
            head += key
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + payload)

    def close(self):
        self.sock.close()


class SilentForge:
    """A listener that takes connections and says nothing until told to hang up: calls that reach
    it stay in flight as long as the test wants."""

    def __init__(self, test):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.held = []
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()
        test.addCleanup(self.hang_up)
        test.addCleanup(self.listener.close)
        self.address = f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def _accept(self):
        while True:
            try:
                connection = self.listener.accept()[0]
            except OSError:
                return
            with self.cond:
                self.held.append(connection)
                self.cond.notify_all()

    def wait_held(self, count, limit=ANSWER_LIMIT):
        with self.cond:
            return self.cond.wait_for(lambda: len(self.held) >= count, limit)

    def hang_up(self):
        with self.cond:
            for connection in self.held:
                connection.close()


def raw_request(port, head, body=b""):
    """Sends a request exactly as written; the status and the response's head."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(head.encode() + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    head_in = data.partition(b"\r\n\r\n")[0]
    return (int(head_in.split(b" ")[1]) if head_in else 0), head_in


def handshake(port, cookie, origin=None):
    """The status with which the server answers a socket's opening; the socket closed again."""
    ws = Socket(port, cookie, origin)
    ws.close()
    return ws.status


class Peer:
    """A browser's socket through the `ws` client: the peer program opens it and reports every frame."""

    def __init__(self, port, cookie, origin=None):
        self.proc = subprocess.Popen(["node", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.cond = threading.Condition()
        self.reports = []
        self.ended = False
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.order({"op": "open", "url": f"ws://127.0.0.1:{port}/api/ws", "cookie": cookie,
                    "origin": origin or f"http://127.0.0.1:{port}"})
        first = self.wait(lambda r: r["event"] in ("open", "refused", "error"), "the opening")
        self.status = {"open": 101, "refused": first.get("status"), "error": 0}[first["event"]]

    def _read(self):
        for raw in self.proc.stdout:
            report = json.loads(raw)
            if report["event"] == "message":
                report["data"] = json.loads(report["text"])
            with self.cond:
                self.reports.append(report)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def order(self, order):
        self.proc.stdin.write((json.dumps(order) + "\n").encode())
        self.proc.stdin.flush()

    def wait(self, predicate, what, limit=ANSWER_LIMIT, after=0):
        """The first report from index `after` on, so far or to come, that satisfies predicate."""
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                for report in self.reports[after:]:
                    if predicate(report):
                        return report
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.ended:
                    raise AssertionError(f"no {what}; reports: {[json.dumps(r)[:300] for r in self.reports[-20:]]}")
                self.cond.wait(remaining)

    def messages(self, predicate=lambda m: True, after=0):
        with self.cond:
            return [r["data"] for r in self.reports[after:] if r["event"] == "message" and predicate(r["data"])]

    def message(self, predicate, what, limit=ANSWER_LIMIT, after=0):
        return self.wait(lambda r: r["event"] == "message" and predicate(r["data"]), what, limit, after)

    def mark(self):
        """The index of the next report."""
        with self.cond:
            return len(self.reports)

    def send(self, call):
        self.order({"op": "send", "data": call})

    def call(self, command, args=None, limit=ANSWER_LIMIT):
        """The response to one call, as its text and its value."""
        ident = self.next_id
        self.next_id += 1
        call = {"id": ident, "command": command}
        if args is not None:
            call["args"] = args
        self.send(call)
        report = self.message(lambda m: m.get("type") == "response" and m.get("id") == ident,
                              f"answer to {command}", limit)
        return report["text"], report["data"]

    def ok(self, command, args=None, limit=ANSWER_LIMIT):
        answer = self.call(command, args, limit)[1]
        if "data" not in answer:
            raise AssertionError(f"{command} {json.dumps(args)[:300]} failed: {answer.get('error')!r}")
        return answer["data"]

    def error(self, command, args=None, limit=ANSWER_LIMIT):
        answer = self.call(command, args, limit)[1]
        if "error" not in answer:
            raise AssertionError(f"{command} {json.dumps(args)[:300]} succeeded: {json.dumps(answer)[:300]}")
        return answer["error"]

    def closed(self, limit=ANSWER_LIMIT):
        """Whether the server closed the socket within the time."""
        try:
            self.wait(lambda r: r["event"] == "close", "close", limit)
            return True
        except AssertionError:
            return False

    def finish(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stdout.close()


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_folder(test, folder):
    """Serves the folder's files over HTTP on 127.0.0.1 for the rest of the test; its address."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietFiles, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return f"http://127.0.0.1:{server.server_address[1]}"


def processes_command_lines():
    lines = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    lines.append(f.read())
            except OSError:
                pass
    return lines


def keys_in_byte_order(text):
    """Whether every object in the JSON text lists its keys in byte order, as the server writes them."""
    ordered = True

    def check(pairs):
        nonlocal ordered
        keys = [k.encode() for k, _ in pairs]
        ordered = ordered and keys == sorted(keys)
        return dict(pairs)

    json.loads(text, object_pairs_hook=check)
    return ordered


def tree_of(folder):
    """Every path below the folder with its size and modification time: a change on disk shows."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            found[os.path.relpath(path, folder)] = (info.st_size, info.st_mtime_ns)
    return found


def read_terminal_until(peer, project, terminal, pattern, limit=60.0):
    """The terminal's output read along "nextOffset" until it matches the pattern."""
    seen = b""
    offset = 0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        out = peer.ok("read_terminal", {"path": project, "id": terminal, "after": offset})
        if out is not None:
            seen += base64.b64decode(out["bytes"], validate=True)
            offset = out["nextOffset"]
            if re.search(pattern, seen):
                return seen
        time.sleep(0.1)
    raise AssertionError(f"the terminal never showed {pattern!r}: {seen!r}")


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
        ws.close()
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
        probe.close()

        secrets = [token, rotated["token"], again["token"], cookie.split("=")[1], last_cookie.split("=")[1]]
        for secret in secrets:
            self.assertNotIn(secret, app.log_text())
            self.assertNotIn(secret, app.stderr_text())


# Desktop commands a browser may not run (the remote switches, updates, the machine's power, the
# desktop's openers), and names that only resemble a routed one.
REFUSED_REMOTELY = [
    ("stop_remote_access", None),
    ("rotate_remote_token", None),
    ("remote_status", None),
    ("install_app_update", None),
    ("host_power", {"action": "shutdown"}),
    ("open_external_url", {"url": "https://example.com/"}),
    ("open_in_external_editor", {"path": "/", "editor": "sh"}),
    ("launch_ready", None),
    ("Get_status", {"path": "/"}),
    ("get_status ", {"path": "/"}),
    ("get_status\u0000", {"path": "/"}),
    ("", None),
]


class NewUserThroughTheSocket(chat.NewUserTestCase):
    def peer(self, port, cookie, origin=None):
        peer = Peer(port, cookie, origin)
        self.addCleanup(peer.finish)
        return peer

    def test_a_new_user_works_on_a_repository_through_the_socket(self):
        folders = self.folders
        repo = folders.make_repository()
        bare = os.path.join(folders.root, "projects", "shared.git")
        folders.git(folders.root, "clone", "-q", "--bare", repo, bare)
        folders.git(bare, "update-server-info")
        clones = os.path.join(folders.root, "clones")
        os.mkdir(clones)
        folders.use_fake_claude()
        app = self.start("first")

        started, port = start(app)
        token = started["token"]
        status, cookie = sign_in(port, token)
        self.assertEqual(status, 200)
        peer = self.peer(port, cookie)
        self.assertEqual(peer.status, 101)
        ready = peer.message(lambda m: True, "the first message")
        self.assertEqual(ready["text"], '{"protocol":1,"type":"ready"}')

        # The repository opened on both sides reads the same; the socket writes keys in byte order.
        info = app.ok("open_repository", {"path": repo})
        project = info["path"]
        self.assertEqual(peer.ok("open_repository", {"path": repo}), info)
        with open(os.path.join(repo, "README.md"), "a") as f:
            f.write("More.\n")
        with open(os.path.join(repo, "draft.txt"), "w") as f:
            f.write("draft\n")
        bridge_status = app.ok("get_status", {"path": project})
        text, answer = peer.call("get_status", {"path": project})
        self.assertEqual(answer, {"data": bridge_status, "id": answer["id"], "type": "response"})
        self.assertTrue(keys_in_byte_order(text), text)
        for changed in ("README.md", "draft.txt"):
            self.assertIn(f'"{changed}"', text)

        # A clone of the bare repository, served over plain HTTP from this machine (the clone takes
        # addresses of the web and of ssh only): its progress reaches the browser's channel before
        # the answer.
        target = os.path.join(clones, "shared")
        self.assertEqual(peer.error("clone_repository", {"input": {"id": "clone-0", "url": "file://" + bare,
                                                                   "parent": clones, "name": "shared"},
                                                         "progress": 6}), "invalidUrl")
        address = serve_folder(self, os.path.dirname(bare))
        text, answer = peer.call("clone_repository", {"input": {"id": "clone-1", "url": f"{address}/shared.git",
                                                                "parent": clones, "name": "shared"},
                                                      "progress": 7}, limit=120.0)
        self.assertIn("data", answer, text)
        self.assertEqual(folders.git(target, "log", "--format=%s").split(), ["First"])
        self.assertTrue(os.path.isfile(os.path.join(target, "README.md")))
        progress = peer.messages(lambda m: m.get("type") == "channel" and m.get("id") == 7)
        self.assertTrue(progress, "no progress reached the socket")
        self.assertEqual(progress[0]["data"]["stage"], "connecting")
        last_progress = max(i for i, r in enumerate(peer.reports) if r.get("data", {}).get("id") == 7
                            and r["data"].get("type") == "channel")
        answered = next(i for i, r in enumerate(peer.reports) if r.get("data", {}).get("type") == "response"
                        and r["data"].get("id") == answer["id"])
        self.assertLess(last_progress, answered, "progress after the answer")

        # A thread the bridge made, followed from the socket: the bridge's rename reaches it.
        row = app.ok("create_agent_thread", {"path": project, "instanceId": "claude", "mode": "approval_required",
                                             "model": {"model": "opus"}})
        thread = row["id"]
        subscription = peer.ok("open_agent_thread", {"threadId": thread, "events": 9})
        self.assertIsInstance(subscription, int)
        peer.message(lambda m: m.get("type") == "channel" and m.get("id") == 9, "the thread's first item")
        title = "Renamed on the desktop"
        app.ok("rename_agent_thread", {"path": project, "threadId": thread, "title": title})
        peer.message(lambda m: m.get("type") == "channel" and m.get("id") == 9 and title in json.dumps(m["data"]),
                     "the rename on the thread's channel")

        # Closing the repository from the browser closes nothing: the desktop's watcher still reports
        # a change, on the bridge and as a notice on the socket.
        self.assertIsNone(peer.ok("close_repository", {"path": project}))
        # Once the notices of the earlier changes have gone out, a new one can only be the touch's.
        for _ in range(20):
            quiet_from = peer.mark()
            time.sleep(1.0)
            if not peer.messages(lambda m: m.get("type") == "repository", after=quiet_from):
                break
        mark, socket_mark = len(app.lines), peer.mark()
        with open(os.path.join(repo, "touched.txt"), "w") as f:
            f.write("touched\n")
        app.wait(lambda l: l.get("event") == "repo:changed" and l.get("payload") == {"path": project},
                 "repo:changed on the bridge", start=mark)
        notice = peer.message(lambda m: m.get("type") == "repository", "the repository notice", after=socket_mark)
        self.assertEqual(notice["text"], json.dumps({"data": {"path": project}, "type": "repository"},
                                                     separators=(",", ":")))
        self.assertIn('"touched.txt"', peer.call("get_status", {"path": project})[0])

        # A terminal in the repository: typed into as bytes, read back as Base64.
        terminal = peer.ok("start_terminal", {"path": project, "cols": 80, "rows": 24})["id"]
        self.assertIsNone(peer.ok("write_terminal", {"path": project, "id": terminal,
                                                     "bytes": list(b"echo hi\n")}))
        read_terminal_until(peer, project, terminal, rb"[\r\n]hi\r?\n")
        peer.ok("close_terminal", {"path": project, "id": terminal})

        # What the browser may not run, and a forge token that fails: its text goes nowhere.
        for command, args in REFUSED_REMOTELY + [("start_remote_access", {"config": started["status"]["config"]})]:
            with self.subTest(command=command):
                self.assertEqual(peer.error(command, args), NOT_REMOTE)
        self.assertEqual(app.ok("remote_status")["running"], True)
        forge_secret = "ghp_" + "Zq9" * 12
        # A host name (no port) whose forge does not answer here: the token goes as far as the request.
        text, answer = peer.call("add_forge_account", {"host": "127.0.0.1", "kind": "github", "token": forge_secret},
                                 limit=120.0)
        self.assertIn("error", answer, text)
        self.assertNotIn(forge_secret, text)
        self.assertEqual(app.ok("list_forge_accounts"), [])

        # The desktop rotates the token: the socket closes and the old token signs in no more.
        rotated = app.ok("rotate_remote_token")
        self.assertTrue(peer.closed(), "the socket stayed open after the rotation")
        self.assertEqual(sign_in(port, token)[0], 401)
        status, second_cookie = sign_in(port, rotated["token"])
        self.assertEqual(status, 200)
        second = self.peer(port, second_cookie)
        self.assertEqual(second.status, 101)
        # The closed socket's thread subscription went with it: a new socket hears nothing of it.
        app.ok("rename_agent_thread", {"path": project, "threadId": thread, "title": "After the rotation"})
        self.assertEqual(second.ok("remote_probe"), {"protocol": 1})
        time.sleep(1.0)
        self.assertEqual(second.messages(lambda m: m.get("type") == "channel"), [])

        # Stopped and started again: the earlier cookie opens no socket.
        self.assertIsNone(app.ok("stop_remote_access"))
        again, port = start(app)
        self.assertEqual(self.peer(port, second_cookie).status, 401)
        status, last_cookie = sign_in(port, again["token"])
        self.assertEqual(status, 200)
        last = self.peer(port, last_cookie)
        self.assertEqual(last.status, 101)

        # Quit while it runs: a clean exit, the socket closed, the port free.
        line, code = app.quit()
        self.assertEqual((line, code), ({"exit": 0}, 0))
        self.assertTrue(last.closed())
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
        probe.close()
        self.assertTrue(os.path.isdir(project), "the repository is still there")

        # No secret in the log, on standard error or in any file the application keeps.
        secrets = [token, rotated["token"], again["token"], forge_secret]
        secrets += [c.split("=", 1)[1] for c in (cookie, second_cookie, last_cookie)]
        stored = b""
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            for parent, _, files in os.walk(folders.env[name]):
                for file in files:
                    path = os.path.join(parent, file)
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            stored += f.read()
        for secret in secrets:
            self.assertNotIn(secret, folders.log_text())
            self.assertNotIn(secret, app.stderr_text())
            self.assertNotIn(secret.encode(), stored)


# Frames a browser's WebSocket never sends: the server ends the socket and answers nothing.
BAD_FRAMES = [
    ("an unmasked text frame", dict(opcode=1, payload=b'{"id":1,"command":"remote_probe"}', masked=False)),
    ("a reserved opcode", dict(opcode=3, payload=b"x")),
    ("a reserved bit without an extension", dict(opcode=1, payload=b'{"id":1,"command":"remote_probe"}', rsv=4)),
    ("text that is not UTF-8", dict(opcode=1, payload=b'{"id":1,"command":"\xff\xfe"}')),
    ("a fragmented ping", dict(opcode=9, payload=b"x", fin=False)),
    ("a ping longer than a control frame may be", dict(opcode=9, payload=b"x" * 126)),
    ("a continuation with nothing to continue", dict(opcode=0, payload=b"x")),
    ("a declared length of 2^63 - 1", dict(opcode=1, payload=b"{}", length=(1 << 63) - 1)),
    ("a binary frame", dict(opcode=2, payload=b'{"id":1,"command":"remote_probe"}')),
]

# Texts that are not one call: the socket closes and nothing is answered.
BAD_CALLS = [
    ("not JSON", "hello"),
    ("trailing text", '{"id":1,"command":"remote_probe"} x'),
    ("an extra key", '{"id":1,"command":"remote_probe","extra":1}'),
    ("a repeated key", '{"id":1,"id":2,"command":"remote_probe"}'),
    ("no command", '{"id":1}'),
    ("a string id", '{"id":"1","command":"remote_probe"}'),
    ("id 0", '{"id":0,"command":"remote_probe"}'),
    ("a negative id", '{"id":-1,"command":"remote_probe"}'),
    ("a fractional id", '{"id":1.5,"command":"remote_probe"}'),
    ("an id of 2^64", '{"id":18446744073709551616,"command":"remote_probe"}'),
    ("an id of 10^400", '{"id":1%s,"command":"remote_probe"}' % ("0" * 400)),
    ("a command that is a number", '{"id":1,"command":7}'),
    ("an array of four", '[1,"remote_probe",null,null]'),
    ("an array of one", '[1]'),
    ("a number", "1"),
]
MIB_16 = 16 * 1024 * 1024
NOT_ALLOWED = "This path is not allowed."


class SignedIn(chat.NewUserTestCase):
    """The real binary with a repository open and remote access running, one browser signed in."""

    def setUp(self):
        super().setUp()
        self.repo = self.folders.make_repository()
        self.outside = os.path.join(self.folders.root, "projects", "outside.txt")
        with open(self.outside, "w") as f:
            f.write("not the repository's\n")
        self.app = self.start("first")
        self.project = self.app.ok("open_repository", {"path": self.repo})["path"]
        self.started, self.port = start(self.app)
        status, self.cookie = sign_in(self.port, self.started["token"])
        self.assertEqual(status, 200)

    def peer(self):
        peer = Peer(self.port, self.cookie)
        self.addCleanup(peer.finish)
        self.assertEqual(peer.status, 101)
        peer.message(lambda m: m.get("type") == "ready", "ready")
        return peer

    def disk(self):
        """The projects folder (git's own files aside, which a status refresh may touch) and the refs."""
        tree = {k: v for k, v in tree_of(os.path.join(self.folders.root, "projects")).items()
                if not (k == os.path.join("demo", ".git") or k.startswith(os.path.join("demo", ".git", "")))}
        refs = self.folders.git(self.repo, "for-each-ref")
        worktrees = self.folders.git(self.repo, "worktree", "list", "--porcelain")
        return tree, refs, worktrees, sorted(os.listdir(self.folders.root))

    def assert_still_serving(self):
        self.assertEqual(self.app.ok("remote_status")["running"], True)
        self.assertEqual(self.app.ok("get_status", {"path": self.project}), self.peer().ok("get_status",
                                                                                          {"path": self.project}))



class Sessions(SignedIn):
    def test_a_sign_out_ends_the_sockets_of_its_own_session_only(self):
        status, other_cookie = sign_in(self.port, self.started["token"])
        self.assertEqual(status, 200)
        mine = [self.peer(), self.peer()]
        other = Peer(self.port, other_cookie)
        self.addCleanup(other.finish)
        other.message(lambda m: m.get("type") == "ready", "ready")

        status, _, _ = request(self.port, "DELETE", "/api/session", {**browser(self.port), "Cookie": self.cookie})
        self.assertEqual(status, 204)
        for peer in mine:
            self.assertTrue(peer.closed(), "a socket of the signed-out session stayed open")
        self.assertEqual(handshake(self.port, self.cookie), 401)
        self.assertEqual(other.ok("remote_probe"), {"protocol": 1})
        self.assertFalse(other.closed(1.0))


class HostileSockets(SignedIn):
    """Sockets that break the rules, on the real binary: each is refused, nothing on disk changes,
    and the application goes on answering its bridge and its honest sockets."""

    def test_frames_a_browser_never_sends_close_the_socket(self):
        for name, frame in BAD_FRAMES:
            with self.subTest(name):
                ws = Socket(self.port, self.cookie)
                self.addCleanup(ws.close)
                self.assertEqual(ws.status, 101)
                self.assertEqual(json.loads(ws.text()), {"protocol": 1, "type": "ready"})
                ws.send_frame(**frame)
                got = []
                end = time.monotonic() + ANSWER_LIMIT
                while (frame_in := ws.frame(max(0.0, end - time.monotonic()))) is not None:
                    if frame_in[0] == 8:
                        break
                    got.append(frame_in)
                else:
                    self.assertLess(time.monotonic(), end, "the socket stayed open")
                self.assertEqual([f for f in got if f[0] == 1], [], "a text frame answered it")
                ws.close()
        self.assert_still_serving()

    def test_texts_that_are_not_one_call_close_the_socket_unanswered(self):
        for name, text in BAD_CALLS:
            with self.subTest(name):
                peer = self.peer()
                peer.order({"op": "send_text", "text": text})
                self.assertTrue(peer.closed(), "the socket stayed open")
                self.assertEqual(peer.messages(lambda m: m.get("type") == "response"), [])
        self.assert_still_serving()

    def test_ids_at_the_edges_and_the_largest_message(self):
        peer = self.peer()
        # An array call, then the largest id: accepted; nothing can follow it.
        peer.order({"op": "send_text", "text": '[3,"remote_probe"]'})
        peer.message(lambda m: m.get("type") == "response" and m.get("id") == 3, "the answer to the array call")
        peer.order({"op": "send_text", "text": '{"id":18446744073709551615,"command":"remote_probe"}'})
        answer = peer.message(lambda m: m.get("type") == "response" and m.get("id") == (1 << 64) - 1,
                              "the answer to the largest id")
        self.assertIn('"id":18446744073709551615', answer["text"])
        peer.order({"op": "send_text", "text": '{"id":18446744073709551615,"command":"remote_probe"}'})
        self.assertTrue(peer.closed(), "a repeated id left the socket open")

        # Pings from the browser are answered by the socket layer and leave the session as it was.
        peer = self.peer()
        peer.order({"op": "ping"})
        peer.order({"op": "ping"})
        self.assertEqual(peer.ok("remote_probe"), {"protocol": 1})

        # Arguments nested far deeper than any command reads: refused or answered, never a crash.
        depth = 200000
        nested = "[" * depth + "]" * depth
        peer.order({"op": "send_text", "text": '{"id":5,"command":"get_status","args":' + nested + "}"})
        peer.wait(lambda r: r["event"] == "close" or (r["event"] == "message" and r["data"].get("id") == 5),
                  "an answer or the end of the socket", 120.0)
        self.assertEqual(self.app.ok("remote_status")["running"], True)

        # A message of exactly 16 MiB is read; one byte more closes the socket unanswered.
        peer = self.peer()
        peer.order({"op": "send_padded", "id": 1, "bytes": MIB_16})
        peer.message(lambda m: m.get("type") == "response" and m.get("id") == 1, "the answer to 16 MiB", 120.0)
        peer.order({"op": "send_padded", "id": 2, "bytes": MIB_16 + 1})
        self.assertTrue(peer.closed(120.0), "a message over 16 MiB left the socket open")
        self.assertEqual(peer.messages(lambda m: m.get("id") == 2), [])
        self.assert_still_serving()

    def test_guessing_the_token_is_cut_off_until_the_desktop_rotates_it(self):
        # The sign-in of the set-up counted; 19 guesses fill the minute's 20 attempts.
        for guess in range(19):
            self.assertEqual(sign_in(self.port, f"{guess:064x}")[0], 401)
        self.assertEqual(sign_in(self.port, self.started["token"])[0], 429)
        self.assertEqual(sign_in(self.port, "short")[0], 429)
        # The session won before the guesses still works; a rotation ends it and opens the door again.
        self.assertEqual(handshake(self.port, self.cookie), 101)
        rotated = self.app.ok("rotate_remote_token")
        self.assertEqual(handshake(self.port, self.cookie), 401)
        self.assertEqual(sign_in(self.port, self.started["token"])[0], 401)
        status, cookie = sign_in(self.port, rotated["token"])
        self.assertEqual(status, 200)
        self.assertEqual(handshake(self.port, cookie), 101)

    def test_a_call_that_outlives_its_socket_leaves_no_trace(self):
        forge = SilentForge(self)
        address = forge.address + "/o/r.git"
        clones = os.path.join(self.folders.root, "clones")
        os.mkdir(clones)

        first = self.peer()
        first.send({"id": 1, "command": "clone_repository", "args": {
            "input": {"id": "held", "url": address, "parent": clones, "name": "r"}, "progress": 7}})
        first.message(lambda m: m.get("type") == "channel" and m.get("id") == 7, "the clone's first progress")
        self.assertTrue(forge.wait_held(1), "the clone never connected")
        first.order({"op": "close"})
        self.assertTrue(first.closed())

        second = self.peer()
        self.assertEqual(second.ok("remote_probe"), {"protocol": 1})
        forge.hang_up()
        # The clone fails once its forge hangs up; its folder goes and its answer has nowhere to go.
        deadline = time.monotonic() + 60.0
        while any(address.encode() in line for line in processes_command_lines()):
            self.assertLess(time.monotonic(), deadline, "the clone's git never ended")
            time.sleep(0.1)
        # A moment for the failed clone's answer to be written, wherever it would go.
        time.sleep(1.0)
        self.assertEqual(self.app.ok("remote_status")["running"], True)
        self.assertEqual(second.ok("remote_probe"), {"protocol": 1})
        self.assertEqual([m for m in second.messages() if m.get("type") != "response"], [
            {"protocol": 1, "type": "ready"}])
        self.assertFalse(os.path.exists(os.path.join(clones, "r")))

    def test_requests_from_elsewhere_are_refused_before_any_handler(self):
        """A page elsewhere (another name for this machine, a rebound name, a sandbox) holds no
        cookie of this server it could use and never gets one, even with the right token."""
        port = self.port
        ours = (f"127.0.0.1:{port}", f"http://127.0.0.1:{port}")
        cases = [  # Host header, Origin header (None: left out)
            (f"evil.test:{port}", f"http://evil.test:{port}"),
            (f"localhost:{port}", f"http://localhost:{port}"),
            (ours[0], f"http://localhost:{port}"),
            (ours[0], f"http://evil.test:{port}"),
            (ours[0], "null"),
            (ours[0], ""),
            (ours[0], ours[1] + "/"),
            (ours[0], f"HTTP://127.0.0.1:{port}"),
            (ours[0], f"https://127.0.0.1:{port}"),
            (ours[0], None),
            ("", ours[1]),
            ("127.0.0.1", ours[1]),
        ]
        body = json.dumps({"token": self.started["token"]}).encode()
        for host, origin in cases:
            with self.subTest(host=host, origin=origin):
                extra = "" if origin is None else f"Origin: {origin}\r\n"
                status, head = raw_request(port, f"POST /api/session HTTP/1.1\r\nHost: {host}\r\n{extra}"
                                           f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                                           "Connection: close\r\n\r\n", body)
                self.assertEqual(status, 403)
                self.assertNotIn(b"set-cookie", head.lower())
                status, _ = raw_request(port, f"GET /api/ws HTTP/1.1\r\nHost: {host}\r\n{extra}"
                                        f"Cookie: {self.cookie}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                        "Sec-WebSocket-Version: 13\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
                self.assertEqual(status, 403)
        # None of those refusals counted as a sign-in attempt: the minute's 20 are all still there
        # but the set-up's own.
        for _ in range(19):
            self.assertEqual(sign_in(port, self.started["token"])[0], 200)

    def test_calls_in_flight_beyond_a_sockets_share_are_refused(self):
        forge = SilentForge(self)
        clones = os.path.join(self.folders.root, "clones")
        os.mkdir(clones)
        peer = self.peer()
        for ident in range(1, 17):
            peer.send({"id": ident, "command": "clone_repository", "args": {"input": {
                "id": f"c{ident}", "url": f"{forge.address}/o/r{ident}.git", "parent": clones, "name": f"r{ident}"},
                "progress": ident}})
        peer.next_id = 17
        self.assertTrue(forge.wait_held(16, 60.0), f"{len(forge.held)} clones connected")
        # The socket's 16 are taken: the 17th call is refused at once, its id used; another socket
        # has its own share.
        self.assertEqual(peer.error("remote_probe"), "Too many pending commands.")
        self.assertEqual(self.peer().ok("remote_probe"), {"protocol": 1})
        forge.hang_up()
        for ident in range(1, 17):
            answer = peer.message(lambda m, i=ident: m.get("type") == "response" and m.get("id") == i,
                                  f"the answer to clone {ident}", 60.0)
            self.assertIn("error", answer["data"])
        self.assertEqual(peer.ok("remote_probe"), {"protocol": 1})
        self.assertEqual(os.listdir(clones), [])

    def test_links_in_the_repository_lead_nowhere_outside(self):
        """A repository may hold links out of itself (a clone brings what its author put there): the
        working-file commands never read, write, move or delete through them."""
        outside_folder = os.path.join(self.folders.root, "outside")
        os.mkdir(outside_folder)
        with open(os.path.join(outside_folder, "x.txt"), "w") as f:
            f.write("x\n")
        os.symlink("../outside.txt", os.path.join(self.repo, "link.txt"))
        os.symlink(outside_folder, os.path.join(self.repo, "folder"))
        before = tree_of(outside_folder), tree_of(os.path.dirname(self.outside))
        peer = self.peer()
        project = self.project
        parent_gone = "The parent folder is not available."
        cases = [
            ("read_working_file", {"filePath": "link.txt"}, "io"),
            ("read_working_file", {"filePath": "folder/x.txt"}, "io"),
            ("create_working_file", {"filePath": "folder/new.txt", "content": "n"}, "io"),
            ("create_working_directory", {"target": "folder/new"}, parent_gone),
            ("delete_working_path", {"target": "folder/x.txt"}, parent_gone),
            ("rename_working_path", {"from": "folder/x.txt", "to": "moved.txt"}, parent_gone),
            ("rename_working_path", {"from": "README.md", "to": "folder/README.md"}, parent_gone),
        ]
        for command, args, error in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(peer.error(command, {"path": project, **args}), error)
        # Deleting a link removes the link, never what it points at.
        self.assertIsNone(peer.ok("delete_working_path", {"path": project, "target": "link.txt"}))
        self.assertFalse(os.path.lexists(os.path.join(self.repo, "link.txt")))
        after = tree_of(outside_folder), tree_of(os.path.dirname(self.outside))
        self.assertEqual(after[0], before[0])
        self.assertEqual({k: v for k, v in after[1].items() if not k.startswith("demo")},
                         {k: v for k, v in before[1].items() if not k.startswith("demo")})
        with open(self.outside) as f:
            self.assertEqual(f.read(), "not the repository's\n")

    def test_a_browser_that_stops_reading_loses_its_socket_not_the_server(self):
        with open(os.path.join(self.repo, "large.txt"), "w") as f:
            f.write(("0123456789abcdef" * 63 + "\n") * 512)  # about half a MiB of text
        ws = Socket(self.port, self.cookie)
        self.addCleanup(ws.close)
        call = {"command": "read_working_file", "args": {"path": self.project, "filePath": "large.txt"}}
        for ident in range(1, 401):
            ws.send_frame(1, json.dumps({"id": ident, **call}).encode())
            if ident % 16 == 0:
                time.sleep(0.2)  # the calls in flight finish and queue their answers
        # Nothing read for twice as long as the server waits on one write (and far more answers than
        # it lets wait): it gives the socket up...
        time.sleep(20.0)
        self.assertEqual(self.app.ok("remote_status")["running"], True)
        self.assertEqual(self.peer().ok("remote_probe"), {"protocol": 1})
        # ...and what the browser still finds is a part of the answers, then the end.
        answers = 0
        while (got := ws.frame(60.0)) is not None and got[0] != 8:
            answers += got[0] == 1
        self.assertTrue(got is not None or ws.ended, "the socket stayed open")
        self.assertLess(answers, 400)

    def test_requests_beyond_bounds_end_their_connection(self):
        port = self.port
        ours = f"Host: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
        post = f"POST /api/session HTTP/1.1\r\n{ours}Content-Type: application/json\r\n"
        cases = [  # head, body: the server answers 4xx or hangs up, and never signs anyone in
            (post + "Content-Length: 1000000000\r\n\r\n", b"x" * (20 << 20)),
            (post + "Transfer-Encoding: chunked\r\n\r\n", (b"100000\r\n" + b"x" * 0x100000 + b"\r\n") * 20),
            (f"GET /remote/ HTTP/1.1\r\n{ours}X-Big: {'a' * (2 << 20)}\r\n\r\n", b""),
            (f"GET /remote/ HTTP/1.1\r\n{ours}" + "X-A: b\r\n" * 100000 + "\r\n", b""),
        ]
        for head, body in cases:
            with self.subTest(head=head[:80]):
                with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_LIMIT) as sock:
                    try:
                        sock.sendall(head.encode() + body)
                        answer = sock.recv(4096)
                    except OSError:
                        answer = b""
                self.assertTrue(answer == b"" or re.match(rb"HTTP/1\.1 4\d\d ", answer), answer[:200])
                self.assertNotIn(b"set-cookie", answer.lower())
        # A head that never ends is not waited for without end.
        with socket.create_connection(("127.0.0.1", port), timeout=90.0) as sock:
            sock.sendall(b"GET /remote/ HTTP/1.1\r\n")
            self.assertEqual(sock.recv(4096), b"")
        self.assert_still_serving()

    def test_page_paths_that_climb_out_find_nothing(self):
        """Pages come from the application's own files: a path that climbs, or hides a climb in an
        escape, finds nothing; one that names no file finds the interface's own fallback page."""
        headers = {**browser(self.port), "Cookie": self.cookie}
        fallback = request(self.port, "GET", "/index.html", headers)
        self.assertEqual(fallback[0], 200)
        for path in ("/remote/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc%2fpasswd",
                     "/remote/..\\..\\etc\\passwd", "/./remote.html", "/api/render/x/../../../etc/passwd",
                     "/api/render/%2e%2e/%2e%2e/etc/passwd.html", "/api/render/" + "a" * 5000 + "/b.html"):
            with self.subTest(path):
                status, _, body = request(self.port, "GET", path, headers)
                self.assertEqual((status, body), (404, b""))
        for path in ("//etc/passwd", "/etc/passwd", "/proc/self/environ"):
            with self.subTest(path):
                status, _, body = request(self.port, "GET", path, headers)
                self.assertEqual((status, body), (200, fallback[2]))

    def test_paths_and_addresses_that_leave_the_repository_change_nothing(self):
        folders = self.folders
        project = self.project
        marker = os.path.join(folders.root, "ran")
        clones = os.path.join(folders.root, "clones")
        os.mkdir(clones)
        worktrees = os.path.join(folders.root, "wt")
        os.mkdir(worktrees)
        before = self.disk()
        peer = self.peer()
        clone = {"id": "c", "url": "https://example.invalid/o/r.git", "parent": clones, "name": "r"}
        worktree = {"parent": worktrees, "name": "w", "branch": "b1", "base": "main", "newBranch": True}
        # Each case: the command, its arguments and its error (None: any error).
        cases = [
            ("read_working_file", {"path": project, "filePath": "../outside.txt"}, "unsupported"),
            ("read_working_file", {"path": project, "filePath": self.outside}, "unsupported"),
            ("read_working_file", {"path": project, "filePath": "/etc/passwd"}, "unsupported"),
            ("create_working_file", {"path": project, "filePath": "../made.txt", "content": "x"}, "unsupported"),
            ("create_working_file", {"path": project, "filePath": os.path.join(folders.root, "made.txt"),
                                     "content": "x"}, "unsupported"),
            ("create_working_file", {"path": project, "filePath": ".git/hooks/pre-commit", "content": "x"},
             "unsupported"),
            ("save_working_file", {"path": project, "original": {"path": "../outside.txt", "content": "x",
                                                                  "revision": "0"}, "content": "y"}, "unsupported"),
            ("create_working_directory", {"path": project, "target": "../made"}, NOT_ALLOWED),
            ("create_working_directory", {"path": project, "target": os.path.join(folders.root, "made")}, NOT_ALLOWED),
            ("rename_working_path", {"path": project, "from": "README.md", "to": "../README.md"}, NOT_ALLOWED),
            ("rename_working_path", {"path": project, "from": "../outside.txt", "to": "inside.txt"}, NOT_ALLOWED),
            ("delete_working_path", {"path": project, "target": "../outside.txt"}, NOT_ALLOWED),
            ("delete_working_path", {"path": project, "target": self.outside}, NOT_ALLOWED),
            ("delete_working_path", {"path": project, "target": "."}, NOT_ALLOWED),
            ("delete_working_path", {"path": project, "target": ".git"}, NOT_ALLOWED),
            ("create_branch", {"path": project, "name": "-x", "checkout": False}, '"-x" is not a valid name.'),
            ("create_branch", {"path": project, "name": "--help", "checkout": False}, '"--help" is not a valid name.'),
            ("create_branch", {"path": project, "name": "../x", "checkout": False}, '"../x" is not a valid name.'),
            ("checkout_branch", {"path": project, "name": "-x", "remote": False}, '"-x" is not a valid name.'),
            ("rename_branch", {"path": project, "name": "main", "newName": "-x"}, '"-x" is not a valid name.'),
            ("delete_branch", {"path": project, "name": "-x"}, '"-x" is not a valid name.'),
            *[("clone_repository", {"input": {**clone, "url": url}, "progress": 1}, "invalidUrl") for url in (
                f"ext::sh -c touch% {marker}", f"ext::sh -c 'touch {marker}'", "-x", f"--upload-pack=touch {marker}",
                "file://" + self.repo, self.repo)],
            *[("clone_repository", {"input": {**clone, "name": name}, "progress": 1}, "invalidDestination")
              for name in ("..", "../escape", "-x")],
            ("create_worktree", {"path": project, "input": {**worktree, "name": "../x"}}, "invalidDestination"),
            ("create_worktree", {"path": project, "input": {**worktree, "branch": "-x"}}, "invalidBranch"),
            ("create_worktree", {"path": project, "input": {**worktree, "base": "--orphan"}}, "invalidBase"),
            ("open_repository", {"path": "-x"}, "This folder no longer exists."),
            ("open_repository", {"path": "../.."}, None),
            ("open_repository", {"path": "/"}, None),
        ]
        for command, args, error in cases:
            with self.subTest(command=command, args=json.dumps(args)[:160]):
                answer = peer.call(command, args, limit=120.0)[1]
                self.assertIn("error", answer)
                if error is not None:
                    self.assertEqual(answer["error"], error)
        self.assertFalse(os.path.exists(marker), "an address ran a command")
        self.assertEqual(self.disk(), before)
        with open(self.outside) as f:
            self.assertEqual(f.read(), "not the repository's\n")
        self.assertEqual(peer.ok("remote_probe"), {"protocol": 1})
        self.assert_still_serving()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: remote_e2e.py PATH-TO-VANTREL")
    bridge_e2e.BINARY = chat.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
