#!/usr/bin/env python3
"""The workspace around a repository, tried on the real binary as a new user would.

Usage: workspace_e2e.py PATH-TO-VANTREL

Every test starts the binary with fresh XDG folders and its own home folder, opens a fresh git
repository and drives the application over its JSON-lines bridge: terminals on real ptys (typing,
reading along the offsets, resizing, closing, and what is left of their sessions after Quit), the
changes on disk announced as events, the run profile and the external editors found on PATH.
"""

import base64
import os
import queue
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import bridge_e2e

# A terminal's shell starts, reads and answers in a sanitized build on a shared machine.
OUTPUT_LIMIT = 30.0


CONTROL_SEQUENCE = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]")


def screen_lines(output):
    """The whole lines of terminal output as they show: control sequences dropped, a carriage return
    starting the line over."""
    lines = []
    for raw in output.split(b"\n")[:-1]:
        line = CONTROL_SEQUENCE.sub(b"", raw).rstrip(b"\r")
        lines.append(line.rsplit(b"\r", 1)[-1])
    return lines


def process_state(pid):
    """The state letter of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rindex(")") + 2:].split(" ")[0]


def alive(pid):
    state = process_state(pid)
    return state is not None and state not in ("Z", "X")


def session_members(sid):
    """The live processes whose session is sid."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split(" ")
        # After the command: state, ppid, pgrp, session.
        if int(fields[3]) == sid and fields[0] not in ("Z", "X"):
            members.append(int(name))
    return members


class Workspace:
    """One running application with a fresh repository opened in it."""

    def __init__(self, extra_path=None):
        saved = os.environ.get("PATH", "/usr/bin:/bin")
        if extra_path is not None:
            os.environ["PATH"] = extra_path + os.pathsep + saved
        try:
            self.app = bridge_e2e.App()
        finally:
            os.environ["PATH"] = saved
        app = self.app
        self.repo = os.path.realpath(os.path.join(app.tmp.name, "repo"))
        os.mkdir(self.repo)
        env = dict(app.env, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="E2E", GIT_AUTHOR_EMAIL="e2e@example.com",
                   GIT_COMMITTER_NAME="E2E", GIT_COMMITTER_EMAIL="e2e@example.com")
        for args in (("init", "-q", "-b", "main"),):
            subprocess.run(["git", *args], cwd=self.repo, env=env, check=True, capture_output=True)
        self.write(".gitignore", "*.log\n")
        self.write("README.md", "hello\n")
        for args in (("add", "-A"), ("commit", "-q", "-m", "first")):
            subprocess.run(["git", *args], cwd=self.repo, env=env, check=True, capture_output=True)
        app.window_state("main", bridge_e2e.ANSWER_LIMIT, "the main window")

    def write(self, name, text):
        with open(os.path.join(self.repo, name), "w") as f:
            f.write(text)

    def answer(self, cmd, args=None):
        line = self.app.call(cmd, args)
        if "ok" not in line:
            raise AssertionError(f"{cmd} {args!r} failed: {line.get('error')!r}")
        return line["ok"]

    def type(self, terminal, text):
        self.answer("write_terminal", {"path": self.repo, "id": terminal, "bytes": list(text.encode())})

    def read_until(self, terminal, offset, wanted_line):
        """Reads along "nextOffset" until a whole output line equals wanted_line; answers the offset after it."""
        seen = b""
        deadline = time.monotonic() + OUTPUT_LIMIT
        while time.monotonic() < deadline:
            out = self.answer("read_terminal", {"path": self.repo, "id": terminal, "after": offset})
            if out is not None:
                self.assert_offsets(offset, out)
                seen += base64.b64decode(out["bytes"], validate=True)
                offset = out["nextOffset"]
                if wanted_line.encode() in screen_lines(seen):
                    return offset
            time.sleep(0.05)
        raise AssertionError(f"no line {wanted_line!r} in the terminal's output: {seen!r}")

    @staticmethod
    def assert_offsets(after, out):
        size = len(base64.b64decode(out["bytes"]))
        if not out["truncated"]:
            assert out["nextOffset"] == after + size, (after, size, out["nextOffset"])

    def events_within(self, seconds, name):
        out = []
        deadline = time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0:
            try:
                line = self.app.lines.get(timeout=remaining)
            except queue.Empty:
                break
            if line is None:
                break
            self.app.seen.append(line)
            if line.get("event") == name:
                out.append(line)
        return out

    def quit(self):
        self.app.send({"menu": "torva-quit"})
        return self.app.wait_exit()


class WorkspaceTest(unittest.TestCase):
    def start(self, **kwargs):
        self.w = Workspace(**kwargs)
        self.addCleanup(self.w.app.finish)
        opened = self.w.answer("open_repository", {"path": self.w.repo})
        self.assertEqual(opened["path"], self.w.repo)
        return self.w

    def assert_clean_exit(self, ended):
        self.assertEqual(ended, ({"exit": 0}, 0), self.w.app.stderr_text())
        self.assertEqual(self.w.app.bad_lines, [], "standard output must carry only bridge lines")

    def test_a_terminal_runs_commands_resizes_and_closes(self):
        w = self.start()
        info = w.answer("start_terminal", {"path": w.repo, "cols": 80, "rows": 24})
        terminal = info["id"]
        self.assertIsInstance(terminal, str)
        self.assertEqual(info["path"], w.repo)
        self.assertFalse(info["exited"])
        shell = info["pid"]
        self.assertTrue(alive(shell))

        w.type(terminal, "echo hi\n")
        offset = w.read_until(terminal, 0, "hi")
        w.type(terminal, "stty size\n")
        offset = w.read_until(terminal, offset, "24 80")

        self.assertIsNone(w.answer("resize_terminal", {"path": w.repo, "id": terminal, "cols": 100, "rows": 30}))
        w.type(terminal, "stty size\n")
        offset = w.read_until(terminal, offset, "30 100")
        # The shell runs in the repository.
        w.type(terminal, "pwd\n")
        w.read_until(terminal, offset, w.repo)

        listed = w.answer("list_terminals", {"path": w.repo})
        self.assertEqual([t["id"] for t in listed], [terminal])

        w.answer("close_terminal", {"path": w.repo, "id": terminal})
        deadline = time.monotonic() + 10
        while alive(shell) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(shell), "the closed terminal's shell is gone")
        self.assertEqual(w.answer("list_terminals", {"path": w.repo}), [])
        self.assert_clean_exit(w.quit())

    def test_changes_on_disk_give_events_and_ignored_files_none(self):
        w = self.start()
        w.events_within(1.0, "repo:changed")
        w.write("README.md", "changed\n")
        self.assertEqual([line["payload"] for line in w.events_within(3.0, "repo:changed")], [{"path": w.repo}])
        w.write("debug.log", "ignored\n")
        self.assertEqual(w.events_within(1.5, "repo:changed"), [])
        self.assert_clean_exit(w.quit())

    def test_quit_leaves_nothing_of_a_terminal_session(self):
        w = self.start()
        info = w.answer("start_terminal", {"path": w.repo, "cols": 80, "rows": 24})
        terminal, shell = info["id"], info["pid"]
        w.type(terminal, "sleep 1000 &\n")
        w.type(terminal, "echo SLEEPER=$!\n")
        deadline = time.monotonic() + OUTPUT_LIMIT
        sleeper = None
        offset, seen = 0, b""
        while sleeper is None and time.monotonic() < deadline:
            out = w.answer("read_terminal", {"path": w.repo, "id": terminal, "after": offset})
            if out is not None:
                seen += base64.b64decode(out["bytes"])
                offset = out["nextOffset"]
                for line in screen_lines(seen):
                    if line.startswith(b"SLEEPER=") and line[8:].isdigit():
                        sleeper = int(line[8:])
            time.sleep(0.05)
        self.assertIsNotNone(sleeper, seen)
        self.assertTrue(alive(sleeper))
        with open(f"/proc/{sleeper}/cmdline", "rb") as f:
            self.assertEqual(f.read(), b"sleep\x001000\x00")
        self.assertIn(sleeper, session_members(shell))

        self.assert_clean_exit(w.quit())
        deadline = time.monotonic() + 5
        while (alive(sleeper) or session_members(shell)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(sleeper), "the background sleep outlived the application")
        self.assertFalse(alive(shell), "the shell outlived the application")
        self.assertEqual(session_members(shell), [], "nothing of the terminal's session is left")

    def read_number(self, terminal, prefix):
        """Reads the terminal until a line starts with prefix and a number follows; answers the number."""
        w = self.w
        deadline = time.monotonic() + OUTPUT_LIMIT
        offset, seen = 0, b""
        while time.monotonic() < deadline:
            out = w.answer("read_terminal", {"path": w.repo, "id": terminal, "after": offset})
            if out is not None:
                seen += base64.b64decode(out["bytes"])
                offset = out["nextOffset"]
                for line in screen_lines(seen):
                    match = re.match(re.escape(prefix.encode()) + rb"(\d+)", line)
                    if match:
                        return int(match.group(1))
            time.sleep(0.05)
        raise AssertionError(f"no line starting {prefix!r} in the terminal's output: {seen!r}")

    def test_a_server_started_in_a_terminal_is_listed_as_a_listener_of_the_repository(self):
        if shutil.which("lsof") is None:
            print("lsof is not installed: the listeners cannot be found, the test is skipped", file=sys.stderr)
            self.skipTest("lsof is not installed")
        w = self.start()
        terminal = w.answer("start_terminal", {"path": w.repo, "cols": 120, "rows": 24})["id"]
        w.type(terminal, "python3 -u -m http.server 0 --bind 127.0.0.1\n")
        port = self.read_number(terminal, "Serving HTTP on 127.0.0.1 port ")
        self.assertGreater(port, 0)

        deadline = time.monotonic() + OUTPUT_LIMIT
        found, activity = [], None
        while not found and time.monotonic() < deadline:
            activity = w.answer("get_workspace_activity", {"paths": [w.repo]})
            found = [l for l in activity["listeners"] if l["port"] == port]
            if not found:
                time.sleep(0.2)
        self.assertEqual(len(found), 1, activity)
        self.assertEqual(found[0]["worktreePath"], w.repo)
        self.assertTrue(alive(found[0]["pid"]))
        with open(f"/proc/{found[0]['pid']}/cmdline", "rb") as f:
            self.assertIn(b"http.server", f.read())
        # A repository that is not open is refused rather than scanned.
        self.assertIn("error", w.app.call("get_workspace_activity", {"paths": [os.path.join(w.app.tmp.name, "elsewhere")]}))
        self.assert_clean_exit(w.quit())

    def test_a_killed_application_leaves_nothing_of_a_terminal_session(self):
        w = self.start()
        info = w.answer("start_terminal", {"path": w.repo, "cols": 80, "rows": 24})
        terminal, shell = info["id"], info["pid"]
        w.type(terminal, "sleep 1000 &\n")
        w.type(terminal, "echo SLEEPER=$!\n")
        sleeper = self.read_number(terminal, "SLEEPER=")
        self.assertTrue(alive(sleeper))
        self.assertIn(sleeper, session_members(shell))

        w.app.proc.kill()
        w.app.proc.wait(timeout=10)
        deadline = time.monotonic() + 5
        while (alive(sleeper) or session_members(shell)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(sleeper), "the background sleep outlived the killed application")
        self.assertFalse(alive(shell), "the shell outlived the killed application")
        self.assertEqual(session_members(shell), [], "nothing of the terminal's session is left")

    def test_an_agent_instance_is_saved_refused_an_update_before_a_probe_and_probed(self):
        fake = tempfile.TemporaryDirectory(prefix="vantrel-e2e-agent-")
        self.addCleanup(fake.cleanup)
        program = os.path.join(fake.name, "fake-agent")
        with open(program, "w") as f:
            f.write('#!/bin/sh\nif [ "$1" = "--version" ]; then echo "4.5.6 (Fake Agent)"; fi\n')
        os.chmod(program, stat.S_IRWXU)
        w = self.start()

        instance = {"id": "fake-e2e", "harness": "claude", "displayName": "Fake agent", "executable": program,
                    "enabled": True}
        saved = w.answer("save_agent_instance", {"instance": instance})
        self.assertEqual(saved, instance)
        self.assertIn(instance, w.answer("list_agent_instances"))

        # No probe has looked at the installed program yet, so nothing is known to update from.
        refused = w.app.call("update_agent_instance", {"instanceId": "fake-e2e"})
        self.assertEqual(refused.get("error"), "check_required", refused)

        status = w.answer("probe_agent_instance", {"instanceId": "fake-e2e"})
        self.assertEqual(status["instanceId"], "fake-e2e")
        self.assertTrue(status["installed"], status)
        self.assertEqual(status["version"], "4.5.6")
        self.assertIsInstance(status["checkedAtMs"], int)
        self.assertGreater(status["checkedAtMs"], 0)
        self.assertIn(status["auth"]["state"], ("authenticated", "unauthenticated", "unknown"))

        missing = dict(instance, id="missing-e2e", executable=os.path.join(fake.name, "not-there"))
        w.answer("save_agent_instance", {"instance": missing})
        status = w.answer("probe_agent_instance", {"instanceId": "missing-e2e"})
        self.assertFalse(status["installed"], status)
        self.assertNotIn("version", status)
        self.assertTrue(status.get("message"), status)
        self.assert_clean_exit(w.quit())

    def test_run_profile_and_external_editors(self):
        fake = tempfile.TemporaryDirectory(prefix="vantrel-e2e-bin-")
        self.addCleanup(fake.cleanup)
        opened_file = os.path.join(fake.name, "opened.txt")
        for name in ("code", "zeditor"):
            program = os.path.join(fake.name, name)
            with open(program, "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s %s\\n" "$0" "$*" >> "{opened_file}"\n')
            os.chmod(program, stat.S_IRWXU)
        w = self.start(extra_path=fake.name)

        self.assertEqual(w.answer("get_run_profile", {"path": w.repo}), {})
        self.assertEqual(w.answer("set_run_profile", {"path": w.repo, "run": "npm run dev"}), {"run": "npm run dev"})
        self.assertEqual(w.answer("get_run_profile", {"path": w.repo}), {"run": "npm run dev"})
        self.assertEqual(w.answer("set_run_profile", {"path": w.repo, "run": None}), {})
        self.assertEqual(w.answer("get_run_profile", {"path": w.repo}), {})
        self.assertIn("error", w.app.call("get_run_profile", {"path": os.path.join(w.app.tmp.name, "elsewhere")}))

        editors = w.answer("list_external_editors")
        self.assertIn("vs-code", editors)
        self.assertIn("zed", editors)
        self.assertEqual(editors[-1], "file-manager")
        self.assertIsNone(w.answer("open_in_external_editor", {"path": w.repo, "editor": "vs-code"}))
        deadline = time.monotonic() + 10
        while not os.path.exists(opened_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(opened_file) as f:
            self.assertEqual(f.read(), f"{os.path.join(fake.name, 'code')} {w.repo}\n")
        self.assert_clean_exit(w.quit())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: workspace_e2e.py PATH-TO-VANTREL")
    bridge_e2e.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
