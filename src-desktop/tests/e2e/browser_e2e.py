#!/usr/bin/env python3
"""The agent browser as a new user meets it, on the real binary over its bridge.

Usage: browser_e2e.py PATH-TO-VANTREL

Fresh XDG folders and home folder; the machine's Chromium (Debian's /usr/bin/chromium, which the
install script puts there). The browser is found and ready; a relative browser path is refused and
changes nothing; starting twice starts one browser, whose debugging port answers; stopping leaves
no process on its profile. A browser left running by an application killed with SIGKILL is adopted
by the next start on the same folders and stopped by it; Quit with a browser running ends with
{"exit": 0} and leaves no process on the profile.
"""

import json
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_e2e  # noqa: E402  (the bridge driver)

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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: browser_e2e.py PATH-TO-VANTREL")
    bridge_e2e.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
