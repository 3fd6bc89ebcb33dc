#!/usr/bin/env python3
"""A new user's first steps with simulator previews, on the real binary over its bridge.

Usage: devices_e2e.py PATH-TO-VANTREL

Fresh XDG folders and home folder. On a machine without the simulator tool the previews are not
available and cannot be switched on. The next start finds the fake simulator tool
(tests/support/fake_devices) first on PATH, a login shell that keeps that PATH, and the fake preview
hub package in place of the pinned one; a chat thread on a repository watches a booted simulator:
previews switched on, a live view read until it shows pictures (and no picture again at the same
sequence), a screenshot saved as a private PNG in the thread's artifacts, the dark appearance set,
and previews switched off again, which leaves no hub folder and no Node.js process. Quit ends it.
"""

import base64
import glob
import json
import os
import shutil
import signal
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_projects_e2e as base  # noqa: E402  (the bridge driver and the folders it runs in)

SUPPORT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "support", "fake_devices"))
PHONE = "6F1C2A38-1B1E-4E53-9C2B-3E7E3F2A5B10"
PNG = b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\x0dIHDR" + (390).to_bytes(4, "big") + (844).to_bytes(4, "big")


class DeviceFolders(base.Folders):
    """The shared folders, plus a folder of fake tools and a login shell that keeps PATH."""

    def __init__(self):
        super().__init__()
        self.tools = os.path.join(self.root, "tools")
        os.mkdir(self.tools)
        self.tool_state = os.path.join(self.root, "simulators.json")
        self.tool_log = os.path.join(self.root, "simulator-calls.jsonl")
        self.devices = os.path.join(self.data, "agent", "devices")
        # The user's login shell: it runs what it is given with the PATH it was started with.
        self.shell = os.path.join(self.root, "login-shell")
        self.script(self.shell, 'shift\nscript="$1"\nshift\nexec /bin/sh -c "$script" "$@"\n')
        self.env["SHELL"] = self.shell

    @staticmethod
    def script(path, body):
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def add_simulator_tool(self):
        with open(self.tool_state, "w") as f:
            json.dump({"list": {"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-18-2": [
                {"udid": PHONE, "name": "iPhone 16", "state": "Booted", "isAvailable": True}]}},
                "ui": {"appearance": "light", "content_size": "large", "increase_contrast": "disabled"},
                "screenshot": {"kind": "png", "size": 2048}}, f)
        self.script(os.path.join(self.tools, "xcrun"),
                    f"exec /usr/bin/python3 '{SUPPORT}/fake_devices.py' xcrun '{self.tool_state}' "
                    f"'{self.tool_log}' \"$@\"\n")
        self.env["PATH"] = self.tools + ":" + self.env["PATH"]

    def place_hub_package(self):
        """The preview hub package as an install leaves it (no lockfile ships to install it here)."""
        folder = os.path.join(self.devices, "tools", "0.12.0")
        shutil.copytree(os.path.join(SUPPORT, "packages", "expo-device-hub"),
                        os.path.join(folder, "node_modules", "expo-device-hub"))
        with open(os.path.join(folder, "package.json"), "w") as f:
            f.write('{"private":true,"dependencies":{"expo-device-hub":"0.12.0"}}')
        with open(os.path.join(folder, ".installed"), "w") as f:
            f.write("0.12.0")

    def node_processes(self):
        """Live processes whose command line names a file of these folders (the hub, its helpers)."""
        found = []
        for entry in glob.glob("/proc/[0-9]*"):
            try:
                with open(entry + "/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(entry + "/stat", "rb") as f:
                    status = f.read()
            except OSError:
                continue
            state = status[status.rfind(b")") + 2:status.rfind(b")") + 3]
            if state not in (b"Z", b"X") and any(self.root.encode() in arg for arg in argv[1:]) \
                    and os.path.basename(argv[0]).startswith(b"node"):
                found.append(int(os.path.basename(entry)))
        return found

    def runtime_folders(self):
        return glob.glob(os.path.join(self.devices, "runtime-*"))


class PreviewsOfANewUser(unittest.TestCase):
    def setUp(self):
        self.folders = DeviceFolders()
        self.processes = []

    # A start of the binary, as the chat road makes one.
    start = base.ChatOnAWorktree.start

    def tearDown(self):
        # A Node.js process the test failed to see end is not left running on the machine.
        for pid in self.folders.node_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        base.ChatOnAWorktree.tearDown(self)

    def eventually(self, done, what, limit=base.ANSWER_LIMIT):
        deadline = time.monotonic() + limit
        while True:
            value = done()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"timed out: {what}")
            time.sleep(0.1)

    def test_previews_from_no_simulators_to_a_live_view_and_off(self):
        folders = self.folders
        repo = folders.make_repository()
        folders.use_fake_claude()

        # No simulator tool on this machine: nothing is available, and previews do not go on.
        first = self.start("without-simulators")
        status = first.ok("device_preview_status")
        self.assertFalse(status["available"])
        self.assertEqual(status["devices"], [])
        self.assertFalse(status["enabled"])
        self.assertEqual(first.call("setup_device_previews").get("error"), "device_unavailable")
        self.assertEqual(first.quit(), ({"exit": 0}, 0))
        self.assertFalse(os.path.exists(os.path.join(folders.devices, "settings.json")))

        # The simulator tool and the hub package are there now; a chat on the repository.
        folders.add_simulator_tool()
        folders.place_hub_package()
        app = self.start("with-simulators")
        app.ok("open_repository", {"path": repo})
        row = app.ok("create_agent_thread", {"path": repo, "instanceId": "claude", "mode": "approval_required",
                                             "model": {"model": "opus"}})
        thread = row["id"]

        status = app.ok("setup_device_previews", limit=60.0)
        self.assertTrue(status["enabled"])
        self.assertTrue(status["running"])
        self.assertTrue(status["available"])
        self.assertEqual([d["id"] for d in status["devices"]], [PHONE])
        self.assertEqual(len(folders.runtime_folders()), 1)

        # A live view of the simulator.
        view = app.ok("open_device_view", {"threadId": thread, "hostId": "local", "deviceId": PHONE}, limit=60.0)
        self.assertEqual(len(view), 36)

        def live():
            frame = app.ok("read_device_view", {"threadId": thread, "viewId": view, "after": 0})
            return frame if frame["phase"] == "live" and "data" in frame else None

        frame = self.eventually(live, "a live frame")
        self.assertGreater(frame["sequence"], 0)
        again = app.ok("read_device_view", {"threadId": thread, "viewId": view, "after": frame["sequence"]})
        self.assertTrue(again["sequence"] != frame["sequence"] or "data" not in again, again)
        self.assertEqual(app.call("read_device_view", {"threadId": "another", "viewId": view, "after": 0})
                         .get("error"), "device_closed")

        # A screenshot into the thread's artifacts: a new PNG only its owner reads.
        capture = app.ok("capture_device", {"threadId": thread, "hostId": "local", "deviceId": PHONE}, limit=60.0)
        path = capture["path"]
        self.assertEqual(os.path.dirname(path), os.path.join(folders.data, "agent", "artifacts", thread))
        self.assertTrue(os.path.basename(path).startswith("simulator-"))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            saved = f.read()
        self.assertTrue(saved.startswith(PNG))
        self.assertEqual(base64.b64decode(capture["data"]), saved)

        # The dark appearance, read back from the simulator.
        settings = app.ok("run_device_action", {"hostId": "local", "deviceId": PHONE,
                                                "action": {"type": "setAppearance", "value": "dark"}}, limit=60.0)
        self.assertEqual(settings["appearance"], "dark")
        self.assertEqual(settings["textSize"], "default")
        self.assertEqual(app.ok("device_settings", {"hostId": "local", "deviceId": PHONE})["appearance"], "dark")

        # Off again: no hub folder, no Node.js process of these folders.
        status = app.ok("disable_device_previews", limit=60.0)
        self.assertFalse(status["enabled"])
        self.assertFalse(status["running"])
        self.assertEqual(folders.runtime_folders(), [])
        self.eventually(lambda: not folders.node_processes(), "no Node.js process left")
        self.assertEqual(app.call("read_device_view", {"threadId": thread, "viewId": view, "after": 0}).get("error"),
                         "device_closed")

        self.assertEqual(app.quit(), ({"exit": 0}, 0))
        self.assertEqual(folders.node_processes(), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: devices_e2e.py PATH-TO-VANTREL")
    base.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
