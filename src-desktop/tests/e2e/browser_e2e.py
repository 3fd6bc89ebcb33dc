#!/usr/bin/env python3
"""The agent browser as a new user meets it, on the real binary over its bridge.

Usage: browser_e2e.py PATH-TO-VANTREL

Fresh XDG folders and home folder; the machine's Chromium (Debian's /usr/bin/chromium, which the
install script puts there). The browser is found and ready; a relative browser path is refused and
changes nothing; starting twice starts one browser, whose debugging port answers; stopping leaves
no process on its profile. A browser left running by an application killed with SIGKILL is adopted
by the next start on the same folders and stopped by it; Quit with a browser running ends with
{"exit": 0} and leaves no process on the profile. A chat whose agent session started its own
browser lists that browser's page on a local server, shows it in a live view with JPEG pictures and
captures it as a private PNG in the chat's artifacts.
"""

import base64
import hashlib
import http.server
import json
import os
import signal
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_e2e  # noqa: E402  (the bridge driver)
import chat_projects_e2e as chat  # noqa: E402  (chats with the fake agent)

IDENTIFIER = bridge_e2e.IDENTIFIER
# A sanitized build starting Chromium on a loaded machine.
GONE_LIMIT = 30.0


def profile_of(app):
    return os.path.join(app.env["XDG_DATA_HOME"], IDENTIFIER, "agent", "browser", "profile")


def processes_on(profile):
    """Ids of the processes whose command line names this profile."""
    found = []
    marker = b"--user-data-dir=" + profile.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if marker in args:
            found.append(int(entry))
    return found


def groups_on(profile):
    """The process groups of the processes on this profile: the browser's helpers (renderers,
    zygotes) do not all name the profile, but they stay in its group."""
    groups = set()
    for pid in processes_on(profile):
        try:
            groups.add(os.getpgid(pid))
        except OSError:
            pass
    return groups


def in_groups(groups):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getpgid(int(entry)) in groups:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def wait_gone(profile, groups, limit=GONE_LIMIT):
    deadline = time.monotonic() + limit
    while processes_on(profile) or in_groups(groups):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def kill_all(profile):
    for pid in processes_on(profile):
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def answer(app, cmd, args=None):
    line = app.call(cmd, args)
    if "error" in line:
        raise AssertionError(f"{cmd} {json.dumps(args)} failed: {line['error']}")
    return line["ok"]


def version_at(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=10) as reply:
        return json.load(reply)


class AgentBrowser(unittest.TestCase):
    def start_app(self, like=None):
        def prepare(app):
            if like is not None:
                for key in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
                    app.env[key] = like.env[key]
        app = bridge_e2e.App(prepare=prepare)
        self.addCleanup(app.finish)
        self.addCleanup(kill_all, profile_of(app))
        return app

    def test_ready_start_stop_adopt_and_quit(self):
        app = self.start_app()
        profile = profile_of(app)

        status = answer(app, "get_agent_browser")
        self.assertEqual(status["phase"], "ready", status)
        self.assertTrue(os.path.isfile(status["executable"]), status)
        self.assertTrue(status["toolsInstalled"], status)
        self.assertTrue(status["tools"].startswith("chrome-devtools-mcp 1.9.0, Node.js "), status)

        refused = app.call("save_agent_browser", {"settings": {"enabled": True, "executable": "chromium"}})
        self.assertEqual(refused.get("error"), "The browser path must be an absolute path.")
        self.assertEqual(answer(app, "get_agent_browser")["settings"], {"enabled": True})

        first = answer(app, "start_agent_browser")
        self.assertEqual(first["phase"], "running", first)
        second = answer(app, "start_agent_browser")
        self.assertEqual(second["port"], first["port"])
        self.assertIn("Browser", version_at(first["port"]))
        groups = groups_on(profile)
        self.assertTrue(groups)

        stopped = answer(app, "stop_agent_browser")
        self.assertNotEqual(stopped["phase"], "running", stopped)
        self.assertNotIn("port", stopped)
        self.assertTrue(wait_gone(profile, groups), f"still running: {processes_on(profile) + in_groups(groups)}")

        # Killed with the browser running: the browser stays, and the next start adopts it.
        started = answer(app, "start_agent_browser")
        groups = groups_on(profile)
        app.proc.kill()
        app.proc.wait()
        self.assertTrue(processes_on(profile))
        again = self.start_app(like=app)
        adopted = answer(again, "start_agent_browser")
        self.assertEqual(adopted["port"], started["port"])
        answer(again, "stop_agent_browser")
        self.assertTrue(wait_gone(profile, groups), f"still running: {processes_on(profile) + in_groups(groups)}")

        # Quit with a browser running ends cleanly and takes the browser with it.
        answer(again, "start_agent_browser")
        groups = groups_on(profile)
        again.send({"menu": "torva-quit"})
        line, code = again.wait_exit()
        self.assertEqual((line, code), ({"exit": 0}, 0))
        self.assertTrue(wait_gone(profile, groups),
                        f"still running after Quit: {processes_on(profile) + in_groups(groups)}")


class LocalSite(http.server.BaseHTTPRequestHandler):
    PAGE = b"<!doctype html><title>Local</title><body style='background:#3a6'><h1>Vantrel</h1>"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.PAGE)))
        self.end_headers()
        self.wfile.write(self.PAGE)

    def log_message(self, *args):
        pass


class ChatBrowserPages(unittest.TestCase):
    def eventually(self, probe, what, limit=chat.TURN_LIMIT):
        """The first true value of probe() within the limit."""
        deadline = time.monotonic() + limit
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"timed out: {what}")
            time.sleep(0.2)

    def test_a_chats_page_is_listed_watched_and_captured(self):
        folders = chat.Folders()
        self.addCleanup(folders.cleanup)
        repo = folders.make_repository()
        folders.use_fake_claude()
        # Unlike the chats of that test, this one's session gets its own browser.
        with open(os.path.join(folders.data, "agent", "browser.json"), "w") as f:
            f.write('{"enabled":true}')
        folders.add_scenario("1.jsonl", chat.claude_opening() + [
            {"serve_until": {"type": "user"}},
            *chat.claude_text("m1", "Looking at the page"),
            {"serve_until": {"type": "never sent"}},
        ])
        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LocalSite)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        self.addCleanup(site.shutdown)
        url = f"http://127.0.0.1:{site.server_port}/"

        app = chat.Process(folders, "pages")
        self.addCleanup(app.finish)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in folders.fake_agents_running()])
        app.first_window_line()
        app.ok("open_repository", {"path": repo})
        thread = app.ok("create_agent_thread", {"path": repo, "instanceId": "claude", "mode": "approval_required",
                                                "model": {"model": "opus"}})["id"]
        profile = os.path.join(folders.data, "agent", "browser", "threads", hashlib.sha256(thread.encode()).hexdigest())
        self.addCleanup(kill_all, profile)
        self.assertEqual(app.ok("agent_browser_pages", {"threadId": thread}), {"running": False, "pages": []})

        # The message starts the chat's session, and with it the chat's browser.
        app.ok("send_agent_message", {"threadId": thread, "text": "Look at the page", "messageId": "msg-1"})
        port = self.eventually(lambda: app.ok("get_agent_browser").get("port"), "the chat's browser")
        self.assertTrue(processes_on(profile))
        opened = urllib.request.Request(f"http://127.0.0.1:{port}/json/new?{url}", method="PUT")
        with urllib.request.urlopen(opened, timeout=10) as reply:
            self.assertEqual(reply.status, 200)

        def listed():
            pages = app.ok("agent_browser_pages", {"threadId": thread})
            return pages["running"] and [p for p in pages["pages"] if p["url"] == url]
        page = self.eventually(listed, "the page in the list")[0]
        self.assertEqual(set(page), {"id", "title", "url"})

        view = app.ok("open_browser_view", {"threadId": thread, "pageId": page["id"], "expanded": False})

        def live():
            frame = app.ok("read_browser_view", {"threadId": thread, "viewId": view, "after": 0})
            self.assertNotEqual(frame["phase"], "disconnected", frame)
            return frame if frame["phase"] == "live" and "data" in frame else None
        frame = self.eventually(live, "a live picture")
        self.assertTrue(base64.b64decode(frame["data"], validate=True).startswith(b"\xff\xd8"))
        same = app.ok("read_browser_view", {"threadId": thread, "viewId": view, "after": frame["sequence"]})
        if same["sequence"] == frame["sequence"]:
            self.assertNotIn("data", same)
        self.assertEqual(app.call("read_browser_view", {"threadId": "another", "viewId": view, "after": 0}).get("error"),
                         "browser_view_closed")

        capture = app.ok("capture_browser_page", {"threadId": thread, "pageId": page["id"]})
        path = capture["path"]
        self.assertEqual(os.path.dirname(path), os.path.join(folders.data, "agent", "artifacts", thread))
        self.assertTrue(os.path.basename(path).startswith("browser-") and path.endswith(".png"), path)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path, "rb") as f:
            png = f.read()
        self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(base64.b64decode(capture["data"], validate=True), png)

        self.assertIsNone(app.ok("close_browser_view", {"threadId": thread, "viewId": view}))
        self.assertEqual(app.call("read_browser_view", {"threadId": thread, "viewId": view, "after": 0}).get("error"),
                         "browser_view_closed")

        groups = groups_on(profile)
        line, code = app.quit()
        self.assertEqual((line, code), ({"exit": 0}, 0))
        self.assertTrue(wait_gone(profile, groups),
                        f"still running after Quit: {processes_on(profile) + in_groups(groups)}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: browser_e2e.py PATH-TO-VANTREL")
    bridge_e2e.BINARY = sys.argv.pop(1)
    chat.BINARY = bridge_e2e.BINARY
    unittest.main(verbosity=2)
