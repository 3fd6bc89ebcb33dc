#!/usr/bin/env python3
"""Updates, outside links and the power source, tried on the real binary as a new user would.

Usage: updates_e2e.py PATH-TO-VANTREL PATH-TO-FAKE_FORGE_SERVER

The binary is copied into a temporary folder and started from there with fresh XDG folders and
home. Its build looks for updates at "updates.test" with the tests' committed key pair; the
"network.json" written here routes that name to the fake forge program (serving HTTPS with its own
test CA) and trusts the CA. Packages are signed at test time by the real minisign: a package is a
small shell script that writes a marker file, so that an installation shows both that the copied
executable was replaced and that the restart ran the new one. A forged package (the bytes differ
from what was signed) must leave the copy byte for byte as it was.
"""

import hashlib
import json
import os
import platform
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import bridge_e2e
import forge_e2e

IDENTIFIER = bridge_e2e.IDENTIFIER
FAKE_FORGE = None
KEY_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "update_key")
ANSWER_LIMIT = 60.0
VERSION = "0.1.3"


def feed_path():
    return f"/update/vantrel-tests/vantrel/linux-{platform.machine()}/{VERSION}"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sign(folder, package):
    path = os.path.join(folder, "package.bin")
    with open(path, "wb") as f:
        f.write(package)
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEY_DIR, "minisign.key"), "-m", path,
                    "-x", path + ".minisig"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path + ".minisig") as f:
        return f.read()


class FakeFeed(forge_e2e.FakeForge):
    """The fake forge program as the update feed and package host."""

    name = "fake feed"

    def __init__(self, folder):
        self.folder = folder
        super().__init__(folder, first_scenario=self.scenario(None))

    def scenario(self, package, served=None):
        routes = [{"path": feed_path(), "answers": [{"status": 204}]}]
        if package is not None:
            routes.append({"path": feed_path(), "answers": [{"status": 200, "json": {
                "version": "0.2.0", "notes": "The new one", "url": "https://updates.test/packages/0.2.0",
                "signature": sign(self.folder, package)}}]})
            body = (served if served is not None else package).decode()
            routes.append({"path": "/packages/0.2.0", "answers": [{"status": 200, "body": body}]})
        return {"tls": True, "names": ["updates.test"], "routes": routes}

    def serve(self, package, served=None):
        """Offers version 0.2.0 whose package is `package` (signed) and serves `served` (the package
        itself unless given); None offers nothing."""
        with open(self.scenario_path + ".new", "w") as f:
            json.dump(self.scenario(package, served), f)
        os.replace(self.scenario_path + ".new", self.scenario_path)
        time.sleep(0.3)  # the program reads the file again when it changes


class UpdatesTest(unittest.TestCase):
    def setUp(self):
        outside = tempfile.TemporaryDirectory(prefix="vantrel-e2e-updates-")
        self.addCleanup(outside.cleanup)
        self.outside = outside.name
        self.feed = FakeFeed(self.outside)
        self.addCleanup(self.feed.stop)
        self.binary = bridge_e2e.copied_binary(self.outside)
        self.marker = os.path.join(self.outside, "ran-the-update")
        self.package = f"#!/bin/sh\necho \"$@\" > '{self.marker}'\n".encode()

    def start(self, at_launch=True, opener_log=None):
        def prepare(app):
            self.feed.write_network(app, ["updates.test"])
            if not at_launch:
                data = os.path.join(app.env["XDG_DATA_HOME"], IDENTIFIER)
                os.makedirs(data)
                with open(os.path.join(data, "update-at-launch.json"), "w") as f:
                    f.write("false")
            if opener_log is not None:
                tools = os.path.join(app.home, "tools")
                os.makedirs(tools)
                opener = os.path.join(tools, "xdg-open")
                with open(opener, "w") as f:
                    f.write(f"#!/bin/sh\necho \"$1\" >> '{opener_log}'\n")
                os.chmod(opener, 0o755)
                # First on PATH in the environment and in the login shell's profile, whose PATH
                # the application takes over at start.
                app.env["PATH"] = tools + os.pathsep + app.env["PATH"]
                with open(os.path.join(app.home, ".profile"), "w") as f:
                    f.write(f'PATH="{tools}:$PATH"\nexport PATH\n')

        app = bridge_e2e.App(prepare=prepare, binary=self.binary)
        self.addCleanup(app.finish)
        return app

    def test_a_feed_without_update_leaves_the_status_current(self):
        app = self.start()
        app.show_main_window()
        status = app.ok("get_update_status")
        self.assertEqual(status["phase"], "current", status)
        self.assertTrue(status["enabled"])
        self.assertEqual(len(self.feed.requests(feed_path())), 1)
        app.close_input()
        self.assertEqual(app.wait_exit()[1], 0)

    def test_check_download_install_replaces_the_executable_and_runs_it(self):
        self.feed.serve(self.package)
        app = self.start(at_launch=False)
        app.show_main_window()
        self.assertEqual(app.ok("check_app_update")["phase"], "available")
        ready = app.ok("download_app_update")
        self.assertEqual(ready["phase"], "ready")
        self.assertEqual(ready["downloadedBytes"], len(self.package))
        events = [l["payload"] for l in app.seen if l.get("event") == "app-update-status"]
        self.assertIn("downloading", [e["phase"] for e in events])
        self.assertEqual([e["revision"] for e in events], sorted(e["revision"] for e in events))
        app.send({"id": 999, "cmd": "install_app_update"})
        # The restart replaces the process with the package, which writes its marker and ends.
        self.assertEqual(app.proc.wait(timeout=ANSWER_LIMIT), 0)
        with open(self.binary, "rb") as f:
            self.assertEqual(f.read(), self.package)
        self.assertTrue(os.path.exists(self.marker), "the new executable did not run")

    def test_a_forged_package_leaves_the_executable_unchanged(self):
        self.feed.serve(self.package, served=self.package.replace(b"echo", b"ecHo"))
        before = digest(self.binary)
        app = self.start(at_launch=False)
        app.show_main_window()
        self.assertEqual(app.ok("check_app_update")["phase"], "available")
        failed = app.ok("download_app_update")
        self.assertEqual((failed["phase"], failed["error"]), ("available", "download"))
        self.assertEqual(app.error("install_app_update"), "missing")
        self.assertEqual(digest(self.binary), before)
        app.close_input()
        self.assertEqual(app.wait_exit()[1], 0)

    def test_at_launch_the_update_is_installed_before_the_main_window(self):
        self.feed.serve(self.package)
        app = self.start()
        self.assertEqual(app.proc.wait(timeout=ANSWER_LIMIT), 0)
        self.assertTrue(os.path.exists(self.marker), "the new executable did not run")
        self.assertFalse(any(l.get("window") == "main" and l.get("visible") is True for l in app.seen))

    def test_outside_links_trusted_hosts_and_the_power_source(self):
        opened = os.path.join(self.outside, "opened.txt")
        app = self.start(opener_log=opened)
        app.show_main_window()
        self.assertEqual(app.ok("open_external_url", {"url": "https://docs.example.test/a"}),
                         {"kind": "confirm", "host": "docs.example.test"})
        self.assertEqual(app.ok("open_external_url", {"url": "https://docs.example.test/a", "trust": "always"}),
                         {"kind": "opened"})
        self.assertEqual(app.ok("open_external_url", {"url": "https://docs.example.test/b"}), {"kind": "opened"})
        self.assertEqual(app.ok("list_trusted_link_hosts"), ["docs.example.test"])
        self.assertEqual(app.ok("remove_trusted_link_host", {"host": "DOCS.example.test"}), [])
        self.assertEqual(app.error("open_external_url", {"url": "http://docs.example.test/"}),
                         "The link cannot open from the app.")
        # The opener is started, not awaited: its lines come when they come.
        def opened_links():
            if not os.path.exists(opened):
                return []
            with open(opened) as f:
                return f.read().split()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(opened_links()) < 2:
            time.sleep(0.1)
        # Two openers started back to back may finish in either order.
        self.assertEqual(sorted(opened_links()), ["https://docs.example.test/a", "https://docs.example.test/b"])
        began = time.monotonic()
        power = app.ok("host_power")
        self.assertLess(time.monotonic() - began, 2.5)
        self.assertEqual(list(power), ["onBattery"])
        app.close_input()
        self.assertEqual(app.wait_exit()[1], 0)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: updates_e2e.py PATH-TO-VANTREL PATH-TO-FAKE_FORGE_SERVER")
    bridge_e2e.BINARY = os.path.abspath(sys.argv.pop(1))
    FAKE_FORGE = os.path.abspath(sys.argv.pop(1))
    forge_e2e.FAKE_FORGE = FAKE_FORGE
    if shutil.which("minisign") is None:
        sys.exit("minisign is not installed (scripts/install-deps)")
    unittest.main(verbosity=2)
