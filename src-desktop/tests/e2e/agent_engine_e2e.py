#!/usr/bin/env python3
"""The chat engine's start and stop, tried on the real binary over its bridge as a new user would.

Usage: agent_engine_e2e.py PATH-TO-VANTREL

Every test gets fresh XDG folders. Checked: an unreadable agent instances file is set aside with
its bytes intact; a second process on the same folders starts, logs that its engine did not start,
and the first keeps answering; a running effect left in "state.sqlite" by an earlier run is
cancelled before the first window line; Quit ends with {"exit":0} and the next start takes the
data folder's lock.
"""

import glob
import json
import os
import queue
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
IDENTIFIER = "app.vantrel.desktop"
ANSWER_LIMIT = 20.0
# A start does more than an answer (the login shell, the engine's repair) and, on a loaded machine
# running sanitized tests side by side, can take several times as long as it does alone.
STARTUP_LIMIT = 60.0
NOT_STARTED = "agent engine: not started: another Vantrel process uses this data folder"


class Folders:
    """A home and XDG folders that several starts share."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-e2e-engine-")
        root = self.tmp.name
        self.root = root
        self.home = os.path.join(root, "home")
        os.mkdir(self.home)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_STATE_HOME": os.path.join(root, "state"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
        }
        self.data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self.log = os.path.join(self.env["XDG_STATE_HOME"], IDENTIFIER, "logs", "vantrel.log")

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def cleanup(self):
        self.tmp.cleanup()


class Process:
    """One start of the binary on the given folders."""

    def __init__(self, folders, name):
        self.folders = folders
        self.stderr_path = os.path.join(folders.root, name + ".stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=folders.env, cwd=folders.root)
        self.lines = queue.Queue()
        self.seen = []
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw.decode("utf-8", "replace"))
            except ValueError:
                continue
            if isinstance(line, dict):
                self.lines.put(line)
        self.lines.put(None)

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, predicate, what, limit=ANSWER_LIMIT):
        for line in self.seen:
            if predicate(line):
                return line
        deadline = time.monotonic() + limit
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"timed out waiting for {what}; lines: {self.seen}\n{self.stderr_text()}\n"
                                     f"log: {self.folders.log_text()[-4000:]}")
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"output ended while waiting for {what}; lines: {self.seen}\n{self.stderr_text()}")
            self.seen.append(line)
            if predicate(line):
                return line

    def first_window_line(self):
        return self.wait_for(lambda l: "window" in l, "the first window line", limit=STARTUP_LIMIT)

    def call(self, cmd, args=None):
        ident = self.next_id
        self.next_id += 1
        message = {"id": ident, "cmd": cmd}
        if args is not None:
            message["args"] = args
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()
        return self.wait_for(lambda l: l.get("id") == ident and ("ok" in l or "error" in l), f"answer to {cmd}")

    def quit(self):
        self.proc.stdin.write(b'{"menu":"torva-quit"}\n')
        self.proc.stdin.flush()
        line = self.wait_for(lambda l: "exit" in l, "the exit line", limit=60.0)
        return line, self.proc.wait(timeout=60)

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self.stderr.close()


class EngineStart(unittest.TestCase):
    def setUp(self):
        self.folders = Folders()
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            process.finish()
        self.folders.cleanup()

    def start(self, name):
        process = Process(self.folders, name)
        self.processes.append(process)
        return process

    def test_a_second_process_starts_without_its_engine_and_the_first_keeps_answering(self):
        first = self.start("first")
        first.first_window_line()
        self.assertTrue(os.path.exists(os.path.join(self.folders.data, "state.lock")))

        second = self.start("second")
        second.first_window_line()
        deadline = time.monotonic() + ANSWER_LIMIT
        while NOT_STARTED not in self.folders.log_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(NOT_STARTED, self.folders.log_text())
        self.assertEqual(second.call("launch_ready").get("ok", "missing"), None)
        self.assertEqual(second.quit(), ({"exit": 0}, 0))

        # The first was never disturbed and still holds the folder.
        self.assertEqual(first.call("launch_ready").get("ok", "missing"), None)
        self.assertEqual(self.folders.log_text().count(NOT_STARTED), 1)
        self.assertEqual(first.quit(), ({"exit": 0}, 0))

    def test_a_running_effect_of_an_earlier_run_is_cancelled_before_the_first_window(self):
        # The earlier run: it makes the database, and Quit lets the lock go.
        earlier = self.start("earlier")
        earlier.first_window_line()
        self.assertEqual(earlier.quit(), ({"exit": 0}, 0))

        database = os.path.join(self.folders.data, "state.sqlite")
        with sqlite3.connect(database) as db:
            db.execute(
                "INSERT INTO engine_effects (id, command_id, thread_id, request, status, last_error, created_at,"
                " updated_at) VALUES ('left-running', NULL, 'thread-1', ?, 'running', NULL,"
                " '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                (json.dumps({"type": "provider-turn.start", "runId": "run-1"}),))
        db.close()

        # The next start takes the lock, and has repaired the table when its first window appears.
        later = self.start("later")
        later.first_window_line()
        with sqlite3.connect(database) as db:
            row = db.execute("SELECT status, last_error FROM engine_effects WHERE id = 'left-running'").fetchone()
        db.close()
        self.assertEqual(row, ("cancelled", "The app restarted."))
        self.assertNotIn(NOT_STARTED, self.folders.log_text())
        self.assertEqual(later.quit(), ({"exit": 0}, 0))

    def test_an_unreadable_instances_file_is_set_aside_with_its_bytes(self):
        agent = os.path.join(self.folders.data, "agent")
        os.makedirs(agent)
        broken = b'{"instances": [ {"id": "mine", \xff broken'
        with open(os.path.join(agent, "instances.json"), "wb") as f:
            f.write(broken)

        process = self.start("instances")
        process.first_window_line()
        aside = glob.glob(os.path.join(agent, "instances.json.bad-*"))
        self.assertEqual(len(aside), 1, os.listdir(agent))
        with open(aside[0], "rb") as f:
            self.assertEqual(f.read(), broken)
        self.assertEqual(process.quit(), ({"exit": 0}, 0))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: agent_engine_e2e.py PATH-TO-VANTREL")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
