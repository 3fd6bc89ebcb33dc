#!/usr/bin/env python3
"""Drives the real vantrel binary over its JSON-lines bridge on standard input and output.

Usage: bridge_e2e.py PATH-TO-VANTREL

Every run gets fresh XDG folders and its own home folder in a temporary directory. The checks
cover the launch (splash, then main window), command routing and its refusals, the window shell's
permission table (render frames get no shell call), the render scheme, ids echoed as spelled, lines
the reader refuses (too large, or holding a value it cannot read) answered under their id, the
changes on disk of an open repository announced as events, the ways the application ends (closing the main window, the Quit item, closing the splash while
launching, end of input, SIGTERM and SIGINT), and a start with standard input or output closed.
"""

import base64
import json
import os
import queue
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
IDENTIFIER = "app.vantrel.desktop"
# The splash stays at least 3.8 s after it first shows; the hand-over then shows the main window
# and removes the splash 200 ms later. Leave room for a slow, sanitized build.
HANDOVER_LIMIT = 20.0
# A sanitized build started while the other test binaries run can take over 10 s to its first line.
ANSWER_LIMIT = 30.0


class App:
    """One running application with its own folders."""

    def __init__(self, extra_args=(), closed=None, prepare=None, binary=None):
        """closed: None, or "stdin" or "stdout", the standard stream the binary starts without.
        prepare: None, or a function given the App before the binary starts (to write files into
        its fresh folders). binary: the executable to start instead of BINARY (a copy of it)."""
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-e2e-")
        root = self.tmp.name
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
        self.stderr_path = os.path.join(root, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        if prepare is not None:
            prepare(self)
        command = [binary or BINARY, *extra_args]
        if closed is not None:
            # The shell closes the stream and replaces itself with the binary.
            descriptor = {"stdin": 0, "stdout": 1}[closed]
            command = ["sh", "-c", f'exec "$0" "$@" {descriptor}>&-', *command]
        self.proc = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL if closed == "stdout" else subprocess.PIPE,
            stderr=self.stderr,
            env=self.env,
            cwd=root,
        )
        self.lines = queue.Queue()
        self.seen = []  # every parsed line, in order
        self.raw = []  # every stdout line as text, in order
        self.bad_lines = []  # stdout lines that are not one JSON object
        self.next_id = 1
        self.windows = {}  # label -> latest window line
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def log_text(self):
        path = os.path.join(self.env["XDG_STATE_HOME"], IDENTIFIER, "logs", "vantrel.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _read(self):
        if self.proc.stdout is None:
            self.lines.put(None)
            return
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            self.raw.append(text)
            try:
                line = json.loads(text)
            except ValueError:
                self.bad_lines.append(text)
                continue
            if not isinstance(line, dict):
                self.bad_lines.append(text)
                continue
            self.lines.put(line)
        self.lines.put(None)

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def wait_for(self, predicate, limit, what):
        """Consumes lines until one satisfies predicate; answers it."""
        for line in self.seen:
            if predicate(line):
                return line
        deadline = time.monotonic() + limit
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(
                    f"timed out waiting for {what}; lines so far: {self.seen}\nstderr:\n{self.stderr_text()}")
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(
                    f"output ended while waiting for {what}; lines: {self.seen}\nstderr:\n{self.stderr_text()}")
            self.seen.append(line)
            if "window" in line and "visible" in line:
                self.windows[line["window"]] = line
            if predicate(line):
                return line

    def call(self, cmd, args=None, limit=ANSWER_LIMIT, **extra):
        ident = self.next_id
        self.next_id += 1
        message = {"id": ident, "cmd": cmd}
        if args is not None:
            message["args"] = args
        message.update(extra)
        self.send(message)
        return self.wait_for(lambda l: l.get("id") == ident and ("ok" in l or "error" in l), limit,
                             f"answer to {cmd}")

    def ok(self, cmd, args=None, limit=ANSWER_LIMIT):
        """The value of the command's answer; a failure when it answered an error."""
        answer = self.call(cmd, args, limit)
        if "ok" not in answer:
            raise AssertionError(f"{cmd} {json.dumps(args)} failed: {answer.get('error')!r}")
        return answer["ok"]

    def error(self, cmd, args=None, limit=ANSWER_LIMIT):
        """The error text of the command's answer; a failure when it succeeded."""
        answer = self.call(cmd, args, limit)
        if "error" not in answer:
            raise AssertionError(f"{cmd} {json.dumps(args)} succeeded: {answer.get('ok')!r}")
        return answer["error"]

    def show_main_window(self):
        """Ends the front end's launch and waits for the main window, which the hand-over shows
        once the launch's update check has settled."""
        if self.ok("launch_ready") is not None:
            raise AssertionError("launch_ready answered a value")
        self.window_state("main", HANDOVER_LIMIT + 10, "the main window", visible=True)

    def shell_call(self, call, args=None, **extra):
        ident = self.next_id
        self.next_id += 1
        message = {"id": ident, "shell": call, "args": args if args is not None else {}}
        message.update(extra)
        self.send(message)
        return self.wait_for(lambda l: l.get("id") == ident and ("ok" in l or "error" in l), ANSWER_LIMIT,
                             f"answer to {call}")

    def scheme(self, uri, method="GET"):
        ident = self.next_id
        self.next_id += 1
        self.send({"id": ident, "scheme": "vantrel-render", "method": method, "uri": uri, "headers": {}})
        return self.wait_for(lambda l: l.get("id") == ident and "status" in l, ANSWER_LIMIT, f"response to {uri}")

    def window_state(self, label, limit, what, **want):
        def matches(line):
            if line.get("window") != label or "visible" not in line:
                return False
            return all(line.get(k) == v for k, v in want.items())
        return self.wait_for(matches, limit, what)

    def wait_exit(self, limit=30.0):
        line = self.wait_for(lambda l: "exit" in l, limit, "the exit line")
        code = self.proc.wait(timeout=limit)
        return line, code

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                if stream is not None:
                    stream.close()
            except OSError:
                pass
        self.stderr.close()
        self.tmp.cleanup()


def copied_binary(folder):
    """A copy of BINARY in folder/bin, for runs that may replace their executable."""
    path = os.path.join(folder, "bin", "vantrel")
    os.makedirs(os.path.dirname(path))
    shutil.copy2(BINARY, path)
    return path


class Launch(unittest.TestCase):
    def setUp(self):
        self.app = App()

    def tearDown(self):
        self.app.finish()

    def assert_stdout_clean(self):
        self.assertEqual(self.app.bad_lines, [], "standard output must carry only bridge lines")

    def test_launch_commands_and_close_of_the_main_window(self):
        app = self.app
        # Both windows are created hidden; the splash shows first.
        app.window_state("main", ANSWER_LIMIT, "the main window", visible=False)
        app.window_state("splash", ANSWER_LIMIT, "the splash window")
        app.window_state("splash", 5.0, "the splash showing", visible=True)
        self.assertFalse(app.windows["main"]["visible"], "the main window stays hidden while the splash shows")

        # The splash may make only its four shell calls.
        refused = app.shell_call("window:set_theme", {"theme": "dark"}, window="splash")
        self.assertEqual(refused.get("error"), "Command window:set_theme not allowed by ACL")
        refused = app.shell_call("dialog:open", {}, window="splash")
        self.assertEqual(refused.get("error"), "Command dialog:open not allowed by ACL")
        allowed = app.shell_call("window:start_dragging", {}, window="splash")
        self.assertIn("ok", allowed)

        # Routing and its refusals.
        answer = app.call("x")
        self.assertEqual(answer.get("error"), "Command x not found")
        answer = app.call("Launch_ready")
        self.assertEqual(answer.get("error"), "Command Launch_ready not found")
        answer = app.call("launch_ready", url="vantrel-render://localhost/t/abc/page.html")
        self.assertEqual(answer.get("error"), "Commands are not available to an HTML render.")
        answer = app.call("x", url="vantrel-render://localhost/t/abc/page.html")
        self.assertEqual(answer.get("error"), "Commands are not available to an HTML render.")

        answer = app.call("repository_folder_exists", {})
        self.assertEqual(
            answer.get("error"),
            "invalid args `path` for command `repository_folder_exists`: "
            "command repository_folder_exists missing required key path")
        answer = app.call("repository_folder_exists", {"path": 5})
        error = answer.get("error")
        self.assertIsInstance(error, str)
        self.assertTrue(error.startswith("invalid args `path` for command `repository_folder_exists`: "), error)
        self.assertNotIn("missing required key", error)
        answer = app.call("repository_folder_exists", {"path": app.home})
        self.assertEqual(answer.get("error"), "This repository is not open.")

        # The render scheme answers 404 while there is no page behind the path.
        response = app.scheme("vantrel-render://localhost/t/abc/page.html?x=1")
        self.assertEqual(response["status"], 404)
        self.assertEqual(base64.b64decode(response.get("body", "")), b"")
        response = app.scheme("vantrel-render://localhost/t/abc/page.html", method="POST")
        self.assertEqual(response["status"], 404)

        # The front end ends its launch: the main window shows and takes the focus, the splash goes.
        answer = app.call("launch_ready")
        self.assertIn("ok", answer)
        self.assertIsNone(answer["ok"])
        started = time.monotonic()
        app.window_state("main", HANDOVER_LIMIT, "the main window showing", visible=True, focused=True)
        app.window_state("splash", HANDOVER_LIMIT, "the splash going", closed=True)
        self.assertLess(time.monotonic() - started, HANDOVER_LIMIT)

        # A second launch_ready repeats the hand-over harmlessly.
        answer = app.call("launch_ready")
        self.assertIsNone(answer.get("ok", "missing"))

        # The main window may set its theme.
        allowed = app.shell_call("window:set_theme", {"theme": "dark"}, window="main")
        self.assertIn("ok", allowed)

        # Without an edit session, closing the last window ends the application.
        app.send({"close": "main"})
        app.window_state("main", ANSWER_LIMIT, "the main window closing", closed=True)
        line, code = app.wait_exit()
        self.assertEqual(line, {"exit": 0})
        self.assertEqual(code, 0)
        self.assert_stdout_clean()

        # Folders: private data folder, a log file in the state folder.
        data = os.path.join(app.env["XDG_DATA_HOME"], IDENTIFIER)
        self.assertTrue(os.path.isdir(data))
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o700)
        logs = os.path.join(app.env["XDG_STATE_HOME"], IDENTIFIER, "logs", "vantrel.log")
        self.assertTrue(os.path.isfile(logs), "log file in the XDG state folder")
        # The splash is never remembered by the window-state feature.
        state_file = os.path.join(app.env["XDG_CONFIG_HOME"], IDENTIFIER, ".window-state.json")
        if os.path.exists(state_file):
            with open(state_file) as f:
                saved = json.load(f)
            self.assertNotIn("splash", saved)

    def test_an_open_repository_announces_its_changes_on_disk_until_the_application_quits(self):
        app = self.app
        repo = os.path.realpath(os.path.join(app.tmp.name, "repo"))
        os.mkdir(repo)
        env = dict(app.env, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="E2E", GIT_AUTHOR_EMAIL="e2e@example.com",
                   GIT_COMMITTER_NAME="E2E", GIT_COMMITTER_EMAIL="e2e@example.com")

        def git(*args):
            subprocess.run(["git", *args], cwd=repo, env=env, check=True, capture_output=True)

        def write(name, text):
            with open(os.path.join(repo, name), "w") as f:
                f.write(text)

        def changes_within(seconds):
            """The "repo:changed" lines read within the time."""
            out = []
            deadline = time.monotonic() + seconds
            while (remaining := deadline - time.monotonic()) > 0:
                try:
                    line = app.lines.get(timeout=remaining)
                except queue.Empty:
                    break
                if line is None:
                    break
                app.seen.append(line)
                if line.get("event") == "repo:changed":
                    out.append(line)
            return out

        git("init", "-q", "-b", "main")
        write(".gitignore", "*.log\n")
        write("README.md", "hello\n")
        git("add", "-A")
        git("commit", "-q", "-m", "first")

        app.window_state("main", ANSWER_LIMIT, "the main window")
        answer = app.call("open_repository", {"path": repo})
        self.assertEqual(answer.get("ok", {}).get("path"), repo, answer)
        changes_within(1.0)
        write("README.md", "changed\n")
        self.assertEqual([line["payload"] for line in changes_within(3.0)], [{"path": repo}])
        write("debug.log", "ignored\n")
        self.assertEqual(changes_within(2.0), [])

        # Quitting with the repository open and its watcher running ends cleanly.
        app.send({"menu": "torva-quit"})
        line, code = app.wait_exit()
        self.assertEqual(line, {"exit": 0})
        self.assertEqual(code, 0)
        self.assert_stdout_clean()

    def test_quit_item_ends_with_exit_zero(self):
        app = self.app
        app.window_state("splash", ANSWER_LIMIT, "the splash window")
        app.send({"menu": "torva-quit"})
        line, code = app.wait_exit()
        self.assertEqual(line, {"exit": 0})
        self.assertEqual(code, 0)
        self.assert_stdout_clean()

    def test_closing_the_splash_while_launching_ends_the_application(self):
        app = self.app
        app.window_state("splash", ANSWER_LIMIT, "the splash window")
        app.send({"close": "splash"})
        line, code = app.wait_exit()
        self.assertEqual(line, {"exit": 0})
        self.assertEqual(code, 0)
        self.assert_stdout_clean()

    def test_end_of_input_quits(self):
        app = self.app
        app.window_state("main", ANSWER_LIMIT, "the main window")
        app.close_input()
        line, code = app.wait_exit()
        self.assertEqual(line, {"exit": 0})
        self.assertEqual(code, 0)
        self.assert_stdout_clean()


class RenderFrames(unittest.TestCase):
    def test_render_frames_make_no_shell_call_and_no_own_command(self):
        app = App()
        try:
            app.window_state("main", ANSWER_LIMIT, "the main window")
            render = "vantrel-render://localhost/t/a/p.html"
            for call, args in (("dialog:open", {}), ("deep-link:get_current", {}),
                               ("event:listen", {"event": "editor-close-requested"}),
                               ("window:set_theme", {"theme": "dark"})):
                for window in ("main", "splash"):
                    answer = app.shell_call(call, args, window=window, url=render)
                    self.assertEqual(answer.get("error"), f"Command {call} not allowed by ACL", (call, window))
            answer = app.call("launch_ready", url=render)
            self.assertEqual(answer.get("error"), "Commands are not available to an HTML render.")
            # The app page of the main window keeps its grants.
            for call, args in (("dialog:open", {}), ("deep-link:get_current", {}), ("event:listen", {"event": "x"})):
                answer = app.shell_call(call, args, window="main")
                self.assertIn("ok", answer, call)
            app.close_input()
            line, code = app.wait_exit()
            self.assertEqual((line, code), ({"exit": 0}, 0))
        finally:
            app.finish()


class Ids(unittest.TestCase):
    def test_ids_come_back_as_spelled(self):
        app = App()
        try:
            app.window_state("main", ANSWER_LIMIT, "the main window")
            raw_lines = []
            for ident in ("123456789012345678901234567890", "18446744073709551615", "-9223372036854775808",
                          "1.50", "1E3", '"a"'):
                app.proc.stdin.write(('{"id":%s,"cmd":"no_such_command"}\n' % ident).encode())
                app.proc.stdin.flush()
                raw_lines.append('{"id":%s,"error":"Command no_such_command not found"}' % ident)
            app.close_input()
            line, code = app.wait_exit()
            self.assertEqual(code, 0)
            # The text of the output: a parsed number would hide a detour through a double.
            self.assertEqual([l for l in app.raw if l.startswith('{"id":')], raw_lines)
        finally:
            app.finish()


def peak_memory_kib(pid):
    """The process's peak resident memory so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


class LinesTheReaderRefuses(unittest.TestCase):
    def write_raw(self, app, data):
        app.proc.stdin.write(data)
        app.proc.stdin.flush()

    def answer(self, app, ident, limit=ANSWER_LIMIT):
        return app.wait_for(lambda l: l.get("id") == ident and ("ok" in l or "error" in l), limit, f"answer to {ident}")

    def test_a_huge_line_is_refused_as_it_streams_and_the_next_call_is_answered_at_once(self):
        app = App()
        try:
            app.window_state("main", ANSWER_LIMIT, "the main window")
            app.call("list_terminals", {"path": app.home})
            before = peak_memory_kib(app.proc.pid)
            # 50 MiB of terminal input as the byte array the command takes: a line of 150 MB.
            huge = b'{"id":"huge","cmd":"write_terminal","args":{"path":"/r","id":"s","bytes":[' + \
                b"1," * (75 * 1024 * 1024) + b'1]}}\n{"id":"next","cmd":"list_terminals","args":{"path":"/r"}}\n'
            started = time.monotonic()
            writer = threading.Thread(target=self.write_raw, args=(app, huge))
            writer.start()
            refused = self.answer(app, "huge", 60.0)
            self.assertEqual(refused.get("error"), "a bridge line holds at most 1048576 values")
            self.answer(app, "next", 60.0)
            elapsed = time.monotonic() - started
            writer.join()
            del huge
            # Before, the line was parsed whole on the main loop: 40 s and a peak of 3.3 GB.
            self.assertLess(elapsed, 20.0, "the line is refused as fast as it is read")
            grown = peak_memory_kib(app.proc.pid) - before
            self.assertLess(grown, 200 * 1024, f"the peak memory grew by {grown} KiB")
            app.close_input()
            line, code = app.wait_exit()
            self.assertEqual(code, 0)
            self.assertEqual(app.bad_lines, [])
            self.assertIn("a bridge line holds at most 1048576 values", app.log_text())
        finally:
            app.finish()

    def test_a_call_with_an_unreadable_value_is_answered_under_its_id(self):
        app = App()
        try:
            app.window_state("main", ANSWER_LIMIT, "the main window")
            deep = "[" * 5000 + "]" * 5000
            lines = [
                ("1", '{"id":1,"cmd":"list_terminals","args":{"path":"\\ud800"}}'),
                ('"two"', '{"cmd":"list_terminals","args":{"path":1e309},"id":"two"}'),
                ("3", '{"id":3,"cmd":"list_terminals","args":{"path":%s}}' % deep),
                ("4", '{"cmd":"list_terminals","args":{"path":%s},"id":4}' % deep),
            ]
            for _, line in lines:
                self.write_raw(app, (line + "\n").encode())
            for ident, _ in lines:
                answer = self.answer(app, json.loads(ident))
                self.assertTrue(answer.get("error", "").startswith("invalid JSON: "), answer)
            # Each is answered once, with the id as spelled.
            answered = [l for l in app.raw if l.startswith('{"id":')]
            self.assertEqual(sorted(l.split(",")[0] for l in answered), sorted('{"id":' + i for i, _ in lines))
            app.close_input()
            line, code = app.wait_exit()
            self.assertEqual(code, 0)
        finally:
            app.finish()


class ClosedStandardStreams(unittest.TestCase):
    def test_without_standard_output_the_log_gets_no_bridge_line(self):
        app = App(closed="stdout")
        try:
            # Its window lines, two answers and its exit line go somewhere: never into the log.
            app.send({"id": 1, "cmd": "launch_ready"})
            app.send({"id": 2, "shell": "event:listen", "args": {"event": "x"}})
            app.close_input()
            self.assertEqual(app.proc.wait(timeout=30), 0, app.stderr_text())
            log = app.log_text()
            for bridge_text in ('{"window":', '{"exit":', '{"id":', '"ok":'):
                self.assertNotIn(bridge_text, log)
                self.assertNotIn(bridge_text, app.stderr_text())
        finally:
            app.finish()

    def test_without_standard_input_the_application_ends_as_at_the_end_of_input(self):
        app = App(closed="stdin")
        try:
            line, code = app.wait_exit()
            self.assertEqual(line, {"exit": 0})
            self.assertEqual(code, 0)
            self.assertEqual(app.bad_lines, [])
            for text in (app.log_text(), app.stderr_text()):
                self.assertNotIn("bridge input failed", text)
                self.assertNotIn("unreadable bridge line", text)
        finally:
            app.finish()


def app_taking_signals():
    """An App whose binary starts with SIGTERM and SIGINT at their default disposition.

    A signal ignored by whoever started this test would be ignored by the binary too (a shell
    starts background jobs with SIGINT ignored); exec resets a caught one to its default.
    """
    previous = {signal.SIGTERM: signal.signal(signal.SIGTERM, signal.SIG_DFL),
                signal.SIGINT: signal.signal(signal.SIGINT, signal.default_int_handler)}
    try:
        return App()
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


class Signals(unittest.TestCase):
    def run_until_signal(self, number):
        app = app_taking_signals()
        try:
            app.window_state("main", ANSWER_LIMIT, "the main window")
            answer = app.call("launch_ready")
            self.assertIn("ok", answer)
            app.window_state("main", HANDOVER_LIMIT, "the main window showing", visible=True)
            app.proc.send_signal(number)
            line, code = app.wait_exit()
            self.assertEqual(line, {"exit": 0})
            self.assertEqual(code, 0)
            self.assertEqual(app.bad_lines, [])
            self.assertIs(app.lines.get(timeout=5), None, "the exit line is the last line")
            state_file = os.path.join(app.env["XDG_CONFIG_HOME"], IDENTIFIER, ".window-state.json")
            with open(state_file) as f:
                self.assertIn("main", json.load(f), "the window state is saved on the way out")
        finally:
            app.finish()

    def test_sigterm_runs_the_exit_sequence(self):
        self.run_until_signal(signal.SIGTERM)

    def test_sigint_runs_the_exit_sequence(self):
        self.run_until_signal(signal.SIGINT)

    def test_a_second_signal_while_exiting_does_no_harm(self):
        app = app_taking_signals()
        try:
            app.window_state("main", ANSWER_LIMIT, "the main window")
            for number in (signal.SIGTERM, signal.SIGTERM, signal.SIGINT):
                app.proc.send_signal(number)
            line, code = app.wait_exit()
            self.assertEqual((line, code), ({"exit": 0}, 0))
        finally:
            app.finish()


class Arguments(unittest.TestCase):
    def test_arguments_are_accepted_and_never_logged(self):
        # Options and folders that do not exist are dropped from the launch paths, silently.
        app = App(extra_args=("--flag", "/nonexistent/folder"))
        try:
            app.window_state("main", ANSWER_LIMIT, "the main window")
            answer = app.call("launch_ready")
            self.assertIsNone(answer.get("ok", "missing"))
            app.send({"menu": "torva-quit"})
            line, code = app.wait_exit()
            self.assertEqual(code, 0)
            self.assertEqual(app.bad_lines, [])
            self.assertNotIn("/nonexistent/folder", app.stderr_text(), "arguments are never logged")
        finally:
            app.finish()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: bridge_e2e.py PATH-TO-VANTREL")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
