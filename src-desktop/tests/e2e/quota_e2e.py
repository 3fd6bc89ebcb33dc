#!/usr/bin/env python3
"""Usage-quota sign-in and refresh, tried on the real binary as a new user would.

Usage: quota_e2e.py PATH-TO-VANTREL PATH-TO-FAKE_FORGE_SERVER

The fake forge program plays the Codex, Claude and Cursor providers over HTTPS with its own test
CA (its "provider" scenario); the application starts with fresh XDG folders whose "network.json"
points the six provider roles at it. A fake "xdg-open", first on PATH, plays the user's browser:
it visits the sign-in page the application opens (the fake provider answers with the redirect to
the loopback callback) and comes back to the callback, with the page's state or with another one,
or, for Claude, writes down the code the page shows for pasting. The callbacks listen on their real
ports 1455 and 54545, so this test holds a CTest resource lock on them. Every request the fake
provider gets is recorded: the checks cover requests that must not be sent at all, and no code,
token or verifier that went over the wire may show in the application's output or log.
"""

import errno
import json
import os
import subprocess
import urllib.parse
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest

import bridge_e2e
import forge_e2e

IDENTIFIER = bridge_e2e.IDENTIFIER
# Sign-in, token and usage requests in a sanitized build.
ANSWER_LIMIT = 60.0

HOSTS = {"openaiAuth": "auth.openai.test", "chatgpt": "chatgpt.test", "claudeWeb": "claude.test",
         "anthropicApi": "api.anthropic.test", "cursorWeb": "cursor.test", "cursorApi": "api2.cursor.test"}
MISMATCH = "The sign-in response does not match this session. Start again."
ENDED = "The sign-in session ended. Start again."

# The user's default browser. Its mode file says what the user does: "return" (signs in and comes
# back), "forge" (comes back with another sign-in's state), "paste" (writes down the code the Claude
# page shows, "code#state", for the user to paste).
BROWSER = r'''#!/usr/bin/env python3
import http.client, os, socket, ssl, sys, urllib.parse
here = os.path.dirname(os.path.abspath(__file__))
def read(name):
    with open(os.path.join(here, name)) as f:
        return f.read().strip()
url = urllib.parse.urlsplit(sys.argv[1])
mode = read("mode")
context = ssl.create_default_context(cafile=read("ca"))
connection = http.client.HTTPSConnection(url.hostname, context=context, timeout=30)
# The provider's name, reached at the fake's port (as the application's "connectTo" does).
connection.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", int(read("port")))),
                                      server_hostname=url.hostname)
connection.request("GET", url.path + "?" + url.query, headers={"Host": url.hostname})
answer = connection.getresponse()
answer.read()
location = answer.getheader("Location")
if not location:
    sys.exit(0)  # Cursor: the page itself finishes the sign-in
back = urllib.parse.urlsplit(location)
query = dict(urllib.parse.parse_qsl(back.query))
if mode == "paste":
    with open(os.path.join(here, "pasted"), "w") as f:
        f.write(query["code"] + "#" + query["state"])
    sys.exit(0)
if mode == "forge":
    query["state"] = "forged-state"
callback = http.client.HTTPConnection("127.0.0.1", back.port, timeout=30)
callback.request("GET", back.path + "?" + urllib.parse.urlencode(query))
callback.getresponse().read()
'''


class FakeProvider(forge_e2e.FakeForge):
    """The fake forge program serving the provider scenario; its scenario can be changed between
    steps (the program reads it again)."""

    name = "fake provider"

    def __init__(self, folder):
        super().__init__(folder, self.scenario({}))

    @staticmethod
    def scenario(provider):
        return {"tls": True, "names": list(HOSTS.values()), "routes": [], "provider": provider}

    def write(self, provider):
        with open(self.scenario_path + ".tmp", "w") as f:
            json.dump(self.scenario(provider), f)
        os.replace(self.scenario_path + ".tmp", self.scenario_path)
        time.sleep(0.5)  # the program looks at the file every 200 ms


class QuotaTest(unittest.TestCase):
    def setUp(self):
        outside = tempfile.TemporaryDirectory(prefix="vantrel-e2e-quota-")
        self.addCleanup(outside.cleanup)
        self.provider = FakeProvider(outside.name)
        self.addCleanup(self.provider.stop)
        self.browser = os.path.join(outside.name, "browser")
        os.mkdir(self.browser)
        with open(os.path.join(self.browser, "xdg-open"), "w") as f:
            f.write(BROWSER)
        os.chmod(os.path.join(self.browser, "xdg-open"), 0o755)
        for name, value in (("ca", self.provider.ca_file), ("port", str(self.provider.port)), ("mode", "return")):
            with open(os.path.join(self.browser, name), "w") as f:
                f.write(value)

        def prepare(app):
            # The application puts its login shell's search path before the one it was started
            # with, so the user's browser comes first in the shell's profile, as a user's own would
            # (a machine may have a real xdg-open in /usr/bin).
            app.env["PATH"] = self.browser + os.pathsep + app.env["PATH"]
            with open(os.path.join(app.home, ".profile"), "w") as f:
                f.write(f'PATH="{self.browser}:$PATH"\nexport PATH\n')
            self.provider.write_network(app, HOSTS.values(),
                                        providers={role: f"https://{host}" for role, host in HOSTS.items()})

        self.app = bridge_e2e.App(prepare=prepare)
        self.addCleanup(self.app.finish)
        self.data = os.path.join(self.app.env["XDG_DATA_HOME"], IDENTIFIER)

    def mode(self, mode):
        with open(os.path.join(self.browser, "mode"), "w") as f:
            f.write(mode)

    def send(self, cmd, args=None):
        app = self.app
        ident = app.next_id
        app.next_id += 1
        message = {"id": ident, "cmd": cmd}
        if args is not None:
            message["args"] = args
        app.send(message)
        return ident

    def wait_answer(self, ident, cmd):
        return self.app.wait_for(lambda l: l.get("id") == ident and ("ok" in l or "error" in l), ANSWER_LIMIT,
                                 f"answer to {cmd}")

    def answer(self, cmd, args=None):
        line = self.wait_answer(self.send(cmd, args), cmd)
        if "ok" not in line:
            raise AssertionError(f"{cmd} {json.dumps(args)} failed: {line.get('error')!r}")
        return line["ok"]

    def refusal(self, cmd, args=None):
        line = self.wait_answer(self.send(cmd, args), cmd)
        if "error" not in line:
            raise AssertionError(f"{cmd} {json.dumps(args)} succeeded: {line.get('ok')!r}")
        return line["error"]

    def events(self):
        return [line["payload"] for line in self.app.seen if line.get("event") == "agent-quota-updated"]

    def credentials(self, instance):
        return os.path.join(self.data, "agent", "quota", "credentials", f"{instance}.json")

    def test_sign_in_refresh_and_disable(self):
        provider = self.provider
        self.assertEqual(self.answer("list_quota_accounts"), [])
        self.assertEqual(self.refusal("start_quota_login", {"instanceId": "x"}), "This provider is not configured.")

        # Codex, a redirect with another sign-in's state: refused before any token request.
        self.mode("forge")
        start = self.answer("start_quota_login", {"instanceId": "codex"})
        self.assertEqual(start["provider"], "codex")
        self.assertFalse(start["acceptsManualCode"])
        self.assertEqual(self.refusal("finish_quota_login", {"sessionId": start["sessionId"]}), MISMATCH)
        self.assertEqual(provider.requests("/oauth/token"), [])

        # Another program holds the Codex callback port.
        # The refused sign-in's own listener closes just after its answer: on a loaded machine the
        # port can still be taken for a moment.
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        deadline = time.monotonic() + 10
        while True:
            try:
                holder.bind(("127.0.0.1", 1455))
                break
            except OSError as error:
                if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        holder.listen()
        try:
            self.assertEqual(self.refusal("start_quota_login", {"instanceId": "codex"}),
                             "Port 1455 is busy. Close the other program that uses it, then try again.")
        finally:
            holder.close()

        # The right state: a ready account with its windows, the event, private tokens.
        self.mode("return")
        start = self.answer("start_quota_login", {"instanceId": "codex"})
        account = self.answer("finish_quota_login", {"sessionId": start["sessionId"]})
        self.assertEqual(account["status"], "ready", account)
        self.assertEqual([w["label"] for w in account["windows"]], ["Session (5h)", "Weekly"])
        self.assertEqual(account["identity"]["displayName"], "ann@example.com")
        self.app.wait_for(lambda l: l.get("event") == "agent-quota-updated", ANSWER_LIMIT, "the quota event")
        self.assertEqual(self.events()[-1], [account])
        tokens = self.credentials("codex")
        self.assertEqual(stat.S_IMODE(os.stat(tokens).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(tokens)).st_mode), 0o700)

        # The provider no longer takes the tokens, and refuses their renewal: a new sign-in is due.
        provider.write({"faults": {"codexUsage": "unauthorized"}, "refuseRenewal": True})
        accounts = self.answer("refresh_quota", {"instanceId": "codex"})
        self.assertEqual(accounts[0]["status"], "needs_login", accounts)
        provider.write({})

        # Claude: a pasted code reaches only a running finish.
        self.mode("paste")
        start = self.answer("start_quota_login", {"instanceId": "claude"})
        self.assertTrue(start["acceptsManualCode"])
        pasted_file = os.path.join(self.browser, "pasted")
        deadline = time.monotonic() + ANSWER_LIMIT
        while not os.path.exists(pasted_file) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(pasted_file) as f:
            pasted = f.read()
        self.assertEqual(self.refusal("submit_quota_login_code", {"sessionId": start["sessionId"], "code": pasted}),
                         ENDED)
        finishing = self.send("finish_quota_login", {"sessionId": start["sessionId"]})
        deadline = time.monotonic() + ANSWER_LIMIT
        while True:
            line = self.wait_answer(self.send("submit_quota_login_code",
                                              {"sessionId": start["sessionId"], "code": pasted}),
                                    "submit_quota_login_code")
            if "ok" in line:
                break
            self.assertLess(time.monotonic(), deadline, "the finish never took the code")
            time.sleep(0.2)
        claude = self.wait_answer(finishing, "finish_quota_login")
        self.assertIn("ok", claude, claude)
        self.assertEqual(claude["ok"]["instanceId"], "claude")
        self.assertEqual(claude["ok"]["status"], "ready", claude)

        # Tracking ends: the event, the tokens gone.
        before = len(self.events())
        self.assertIsNone(self.answer("disable_quota_tracking", {"instanceId": "codex"}))
        self.app.wait_for(lambda l: l.get("event") == "agent-quota-updated" and len(self.events()) > before,
                          ANSWER_LIMIT, "the event of the disable")
        self.assertFalse(os.path.exists(tokens))
        self.assertEqual([a["instanceId"] for a in self.answer("list_quota_accounts")], ["claude"])

        self.app.close_input()
        line, code = self.app.wait_exit()
        self.assertEqual(line, {"exit": 0})
        self.assertEqual(code, 0)

        # Nothing that went over the wire as a secret shows in the output or the log. (The OAuth
        # state is not among them: it is part of the sign-in page's address, which the start answers.)
        secrets = {pasted.split("#")[0]}
        for request in provider.requests():
            for name, value in request["headers"]:
                if name in ("authorization", "cookie"):
                    secrets.add(value.split(" ")[-1])
            if request["path"] in ("/oauth/token", "/v1/oauth/token"):
                body = request["body"]
                fields = json.loads(body) if body.startswith("{") else dict(urllib.parse.parse_qsl(body))
                for key in ("code", "code_verifier", "refresh_token"):
                    if key in fields:
                        secrets.add(fields[key])
        output = "\n".join(self.app.raw) + self.app.log_text() + self.app.stderr_text()
        for secret in secrets:
            self.assertTrue(len(secret) >= 16, secret)
            self.assertNotIn(secret, output)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    bridge_e2e.BINARY = os.path.abspath(sys.argv[1])
    forge_e2e.FAKE_FORGE = os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    unittest.main()
