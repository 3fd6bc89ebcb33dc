#!/usr/bin/env python3
"""Remote access in a user's Chromium, on the real binary: the interface loads under its policy
with nothing refused, a script the page inserts is refused, the session cookie is out of reach of
scripts, the page opens its socket, and neither a page of another loopback origin nor a stored
render page in its sandboxed frame can open it; another origin cannot frame the interface.

The browser is driven by tests/support/remote/remote_browser.mjs (playwright-core on the machine's
Chromium); the application by its bridge, as a new user's folders hold it.

Usage: remote_browser_e2e.py PATH-TO-VANTREL
"""

import json
import os
import subprocess
import sys
import unittest

import chat_projects_e2e as chat
import remote_e2e

DRIVER = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "support", "remote", "remote_browser.mjs"))
PAGE_ID = "0123456789abcdef0123456789abcdef"
# The stored page tries the socket of the server that frames it and tells its parent how that went.
RENDER_PAGE = """<!DOCTYPE html>
<html><body><p>An agent's page.</p>
<script>
let opened = false;
const socket = new WebSocket("ws://127.0.0.1:%d/api/ws");
socket.onopen = () => { opened = true; };
socket.onclose = (event) => parent.postMessage({ opened, code: event.code, frameOrigin: String(self.origin) }, "*");
</script>
</body></html>
"""


def handshake_errors(errors):
    """The browser's own reports of refused socket handshakes."""
    return [e for e in errors if "WebSocket" in e and "Unexpected response code" in e]


class RemoteInChromium(chat.NewUserTestCase):
    def test_the_interface_its_cookie_and_its_socket_in_a_browser(self):
        folders = self.folders
        repo = folders.make_repository()
        folders.use_fake_claude()
        app = self.start("first")
        project = app.ok("open_repository", {"path": repo})["path"]
        thread = app.ok("create_agent_thread", {"path": project, "instanceId": "claude", "mode": "approval_required",
                                                "model": {"model": "opus"}})["id"]
        started, port = remote_e2e.start(app)
        token = started["token"]

        # A page the render service would have stored for the thread (thread ids are safe file names).
        pages = os.path.join(folders.data, "agent", "renders", thread)
        os.makedirs(pages)
        with open(os.path.join(pages, PAGE_ID + ".html"), "w") as f:
            f.write(RENDER_PAGE % port)
        render_path = f"/api/render/{thread}/{PAGE_ID}.html"
        status, cookie = remote_e2e.sign_in(port, token)
        self.assertEqual(status, 200)
        status, headers, body = remote_e2e.request(port, "GET", render_path, {**remote_e2e.browser(port),
                                                                              "Cookie": cookie})
        self.assertEqual(status, 200, "the stored page is served")
        self.assertTrue(headers["Content-Security-Policy"].startswith("sandbox allow-scripts allow-forms;"))

        ran = subprocess.run(["node", DRIVER, f"http://127.0.0.1:{port}", token, render_path],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        seen = json.loads(ran.stdout)
        report = json.dumps(seen, indent=1)

        self.assertEqual(seen["load"]["status"], 200, report)
        self.assertEqual(seen["load"]["violations"], [], report)
        self.assertEqual([e for e in seen["load"]["errors"] if "Content Security Policy" in e], [], report)

        self.assertFalse(seen["inserted"]["ran"], report)
        self.assertEqual([v["directive"] for v in seen["inserted"]["violations"]], ["script-src-elem"], report)

        self.assertEqual(seen["signIn"], 200, report)
        self.assertEqual(seen["socket"], {"opened": True, "first": '{"protocol":1,"type":"ready"}',
                                          "answer": '{"data":{"protocol":1},"id":1,"type":"response"}'}, report)

        [session_cookie] = [c for c in seen["cookies"] if c["name"] == "torva_remote"]
        self.assertEqual(session_cookie, {"name": "torva_remote", "path": "/api", "httpOnly": True,
                                          "sameSite": "Strict"}, report)
        self.assertEqual(seen["underApi"]["session"], {"authenticated": True, "protocol": 1}, report)
        self.assertNotIn("torva_remote", seen["underApi"]["documentCookie"], report)

        self.assertFalse(seen["otherOrigin"]["opened"], report)
        refused = handshake_errors(seen["otherOrigin"]["errors"])
        self.assertTrue(refused and all("403" in e for e in refused), report)
        framed = seen["otherOrigin"]["framed"]
        self.assertEqual(framed["interfaceFrames"], 0, report)
        self.assertTrue(any("frame-ancestors 'none'" in e for e in framed["errors"]), report)

        frame = seen["renderFrame"]
        self.assertTrue(frame["reported"], report)
        self.assertEqual((frame["opened"], frame["frameOrigin"]), (False, "null"), report)
        refused = handshake_errors(frame["errors"])
        self.assertTrue(refused and all("403" in e for e in refused), report)

        # What the browser could not tell apart, the handshake shows: both are refused as origins.
        for origin in ("null", f"http://127.0.0.1:{port + 1 if port < 65535 else port - 1}"):
            self.assertEqual(remote_e2e.handshake(port, cookie, origin), 403, origin)

        line, code = app.quit()
        self.assertEqual((line, code), ({"exit": 0}, 0))
        for secret in (token, cookie.split("=", 1)[1]):
            self.assertNotIn(secret, folders.log_text())
            self.assertNotIn(secret, app.stderr_text())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: remote_browser_e2e.py PATH-TO-VANTREL")
    chat.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
