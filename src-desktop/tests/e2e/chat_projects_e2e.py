#!/usr/bin/env python3
"""A new user's road from a repository to a chat, on the real binary over its bridge.

Usage: chat_projects_e2e.py PATH-TO-VANTREL

Fresh XDG folders and home folder; a real git repository; the fake Claude program of
tests/support/fake_agent set as the "claude" instance's program in "agent/instances.json", each of
its launches taking the next part of the conversation from a folder of scenarios. The user opens
the repository, creates a worktree on a new temporary chat branch in the managed folder and opens
it, creates a chat there and watches it: a message whose file write the agent asks to approve, the
same message sent again, the turn's changes and the file's diff, a turn held open that blocks the
worktree's removal until it is interrupted, archiving and bringing back, and a turn under way when
the application is killed. The next start on the same folders finds every event it streamed under
its sequence, no work left open, the worktree intact and no agent program running; Quit ends it.
"""

import glob
import json
import os
import secrets
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
IDENTIFIER = "app.vantrel.desktop"
FAKE_CLAUDE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "support", "fake_agent", "fake_claude"))
# Generous for a sanitized build on a shared machine.
ANSWER_LIMIT = 30.0
# A start can take several times as long as an answer on a loaded machine.
STARTUP_LIMIT = 60.0
TURN_LIMIT = 60.0
WORKING_STATUSES = {"preparing", "queued", "starting", "running", "waiting"}
CHAT_WORKING = "A chat is working in this worktree. Interrupt it or wait for it to finish."


class Folders:
    """A home folder, XDG folders, a repository and the fake agent's scenarios, shared by starts."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-e2e-chat-")
        self.root = self.tmp.name
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        # A new user has told git who they are; nothing else is configured.
        with open(os.path.join(self.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = New User\n\temail = new.user@example.com\n")
        self.scenarios = os.path.join(self.root, "scenarios")
        os.mkdir(self.scenarios)
        self.agent_log = os.path.join(self.root, "agent-log.jsonl")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_STATE_HOME": os.path.join(self.root, "state"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
            "FAKE_AGENT_SCENARIOS": self.scenarios,
            "FAKE_AGENT_LOG": self.agent_log,
        }
        self.data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self.log = os.path.join(self.env["XDG_STATE_HOME"], IDENTIFIER, "logs", "vantrel.log")

    def git(self, cwd, *args):
        return subprocess.run(["git", *args], cwd=cwd, env=self.env, check=True, capture_output=True,
                              text=True).stdout

    def make_repository(self):
        repo = os.path.join(self.root, "projects", "demo")
        os.makedirs(repo)
        self.git(repo, "init", "-q", "-b", "main")
        with open(os.path.join(repo, "README.md"), "w") as f:
            f.write("# Demo\n")
        self.git(repo, "add", "README.md")
        self.git(repo, "commit", "-q", "-m", "First")
        return repo

    def use_fake_claude(self):
        folder = os.path.join(self.data, "agent")
        os.makedirs(folder, mode=0o700)
        os.chmod(self.data, 0o700)
        instances = {"instances": [{"id": "claude", "harness": "claude", "displayName": "Claude",
                                    "executable": FAKE_CLAUDE, "enabled": True, "builtin": True}]}
        with open(os.path.join(folder, "instances.json"), "w") as f:
            json.dump(instances, f)
        # The agent browser is on by default; the sessions here run without one.
        with open(os.path.join(folder, "browser.json"), "w") as f:
            f.write('{"enabled":false}')

    def add_scenario(self, name, steps):
        with open(os.path.join(self.scenarios, name), "w") as f:
            for step in steps:
                f.write(json.dumps(step) + "\n")

    def agent_entries(self):
        if not os.path.exists(self.agent_log):
            return []
        entries = []
        with open(self.agent_log, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    entries.append(json.loads(line))
                except ValueError:
                    pass
        return entries

    def agent_received(self):
        return [e["received"] for e in self.agent_entries() if "received" in e]

    def agent_pids(self):
        return [e["pid"] for e in self.agent_entries() if "scenario" in e]

    def claimed(self):
        return [e["scenario"] for e in self.agent_entries() if "scenario" in e]

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def fake_agents_running(self):
        """Process ids whose environment holds this test's agent log and the owner marker that the
        application gives an agent it starts: the fake agents, and anything they left behind (the
        application itself has no marker)."""
        needle = ("FAKE_AGENT_LOG=" + self.agent_log).encode()
        marker = b"VANTREL_AGENT_PROCESS_OWNER="
        found = []
        for entry in glob.glob("/proc/[0-9]*"):
            try:
                with open(entry + "/environ", "rb") as f:
                    block = f.read()
                with open(entry + "/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            state = stat[stat.rfind(b")") + 2:stat.rfind(b")") + 3]
            entries = block.split(b"\0")
            if needle in entries and any(e.startswith(marker) for e in entries) and state not in (b"Z", b"X"):
                found.append(int(os.path.basename(entry)))
        return found

    def cleanup(self):
        self.tmp.cleanup()


class Process:
    """One start of the binary on the given folders; its output lines collected by a reader."""

    def __init__(self, folders, name):
        self.folders = folders
        self.stderr_path = os.path.join(folders.root, name + ".stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=folders.env, cwd=folders.root)
        self.cond = threading.Condition()
        self.lines = []
        self.ended = False
        self.next_id = 1
        self.next_channel = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw.decode("utf-8", "replace"))
            except ValueError:
                continue
            if not isinstance(line, dict):
                continue
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def diagnosis(self):
        tail = "\n".join(json.dumps(l)[:400] for l in self.lines[-30:])
        agent = "\n".join(json.dumps(e)[:400] for e in self.folders.agent_entries()[-30:])
        return (f"\nlast lines:\n{tail}\nagent log:\n{agent}\nstderr:\n{self.stderr_text()[-4000:]}"
                f"\napplication log:\n{self.folders.log_text()[-4000:]}")

    def wait(self, predicate, what, limit=ANSWER_LIMIT, start=0):
        """The index and the first line at or after `start` that satisfies predicate."""
        deadline = time.monotonic() + limit
        with self.cond:
            at = start
            while True:
                while at < len(self.lines):
                    if predicate(self.lines[at]):
                        return at, self.lines[at]
                    at += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"timed out waiting for {what}" + self.diagnosis())
                if self.ended:
                    raise AssertionError(f"output ended while waiting for {what}" + self.diagnosis())
                self.cond.wait(remaining)

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def call(self, cmd, args=None, limit=ANSWER_LIMIT):
        ident = self.next_id
        self.next_id += 1
        message = {"id": ident, "cmd": cmd}
        if args is not None:
            message["args"] = args
        self.send(message)
        return self.wait(lambda l: l.get("id") == ident and ("ok" in l or "error" in l), f"answer to {cmd}",
                         limit)[1]

    def ok(self, cmd, args=None, limit=ANSWER_LIMIT):
        answer = self.call(cmd, args, limit)
        if "ok" not in answer:
            raise AssertionError(f"{cmd} failed: {answer.get('error')!r}" + self.diagnosis())
        return answer["ok"]

    def new_channel(self):
        channel = self.next_channel
        self.next_channel += 1
        return channel

    def items(self, channel):
        """The stream items that reached `channel` so far, in order."""
        with self.cond:
            return [item_of(l) for l in self.lines if l.get("channel") == channel]

    def wait_item(self, channel, predicate, what, limit=TURN_LIMIT):
        return item_of(self.wait(lambda l: l.get("channel") == channel and predicate(item_of(l)), what, limit)[1])

    def first_window_line(self):
        return self.wait(lambda l: "window" in l, "the first window line", limit=STARTUP_LIMIT)

    def quit(self):
        self.send({"menu": "torva-quit"})
        line = self.wait(lambda l: "exit" in l, "the exit line", limit=60.0)[1]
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


def item_of(line):
    """A channel message as a stream item: the message itself, or the JSON text it carries."""
    message = line.get("message")
    if isinstance(message, str):
        try:
            return json.loads(message)
        except ValueError:
            return {"kind": "?", "text": message}
    return message if isinstance(message, dict) else {"kind": "?", "value": message}


def event_of(item, type_name=None, **payload):
    """Whether `item` is an "event" item of that type whose payload has these values."""
    if item.get("kind") != "event":
        return False
    event = item.get("event", {})
    if type_name is not None and event.get("type") != type_name:
        return False
    body = event.get("payload", {})
    return all(body.get(k) == v for k, v in payload.items())


def run_status(run_id, status):
    return lambda item: event_of(item, "run.updated", id=run_id, status=status)


def claude_opening():
    return [
        {"expect_keep": {"type": "control_request", "request": {"subtype": "initialize"}}, "keep": ["request_id"]},
        {"send": {"type": "control_response", "response": {
            "subtype": "success", "request_id": "$request_id",
            "response": {"models": [{"value": "claude-opus-4-1-20250805", "displayName": "Opus"}],
                         "account": {"subscriptionType": "max"}}}}},
    ]


def claude_text(message_id, text):
    return [
        {"send": {"type": "stream_event", "event": {"type": "message_start", "message": {"id": message_id}}}},
        {"send": {"type": "stream_event", "event": {"type": "content_block_start", "index": 0,
                                                     "content_block": {"type": "text"}}}},
        {"send": {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                                     "delta": {"type": "text_delta", "text": text}}}},
    ]


class NewUserTestCase(unittest.TestCase):
    """A new user's folders and the application processes a test starts, all gone after it."""

    def setUp(self):
        self.folders = Folders()
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            process.finish()
        # An agent program the test failed to see end is not left running on the machine.
        for pid in self.folders.fake_agents_running():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.folders.cleanup()

    def start(self, name):
        process = Process(self.folders, name)
        self.processes.append(process)
        process.first_window_line()
        return process

    def eventually(self, done, what, limit=ANSWER_LIMIT):
        deadline = time.monotonic() + limit
        while not done():
            if time.monotonic() > deadline:
                self.fail(f"timed out: {what}")
            time.sleep(0.05)


class ChatOnAWorktree(NewUserTestCase):
    def test_from_a_repository_to_a_chat_and_back_after_a_crash(self):
        folders = self.folders
        repo = folders.make_repository()
        folders.use_fake_claude()
        tag = secrets.token_hex(4)
        branch = "van/" + tag
        notes = "Notes of the first turn.\nA second line.\n"

        app = self.start("first")

        # The repository, then a worktree on a new temporary chat branch in the managed folder.
        info = app.ok("open_repository", {"path": repo})
        self.assertEqual(os.path.realpath(info["path"]), os.path.realpath(repo))
        self.assertEqual(info["name"], "demo")
        self.assertEqual(info["head"]["branch"], "main")
        project = info["path"]
        location = app.ok("get_worktree_location")
        self.assertEqual(location["mode"], "managed")
        self.assertEqual(location["managedRoot"], os.path.join(folders.home, ".vantrel", "worktrees"))
        parent = os.path.join(location["managedRoot"], "demo")
        self.assertFalse(os.path.exists(parent))
        created = app.ok("create_worktree", {"path": project, "input": {
            "parent": parent, "name": tag, "branch": branch, "base": "main", "newBranch": True}})
        self.assertEqual(created, os.path.join(os.path.realpath(parent), tag))
        self.assertTrue(os.path.isdir(created), "the worktree's folder appears")
        self.assertEqual(folders.git(created, "branch", "--show-current").strip(), branch)
        worktree_info = app.ok("open_repository", {"path": created})
        worktree = worktree_info["path"]
        self.assertEqual(worktree, created)
        self.assertEqual(os.path.realpath(worktree_info["mainPath"]), os.path.realpath(repo))
        self.assertEqual(worktree_info["head"]["branch"], branch)

        # The first launch: a turn whose file write needs an approval, then a turn held open until
        # it is interrupted. The second launch (after the chat is archived and brought back): a turn
        # that never ends on its own.
        written = os.path.join(worktree, "notes.txt")
        first_agent = claude_opening() + [
            {"serve_until": {"type": "user"}},
            *claude_text("m1", "I will write the notes."),
            {"send": {"type": "assistant", "message": {"id": "m1", "content": [
                {"type": "text", "text": "I will write the notes."},
                {"type": "tool_use", "id": "tu_1", "name": "Write",
                 "input": {"file_path": written, "content": notes}}]}}},
            {"send": {"type": "control_request", "request_id": "cli-1", "request": {
                "subtype": "can_use_tool", "tool_name": "Write", "tool_use_id": "tu_1",
                "input": {"file_path": written, "content": notes}}}},
            {"serve_until": {"type": "control_response"}},
            {"write_file": {"path": written, "text": notes}},
            {"send": {"type": "user", "message": {"content": [
                {"type": "tool_result", "tool_use_id": "tu_1", "content": "File created."}]}}},
            {"send": {"type": "assistant", "message": {"id": "m2", "content": [{"type": "text", "text": "Done."}]}}},
            {"send": {"type": "result", "subtype": "success", "usage": {"input_tokens": 3, "output_tokens": 2}}},
            {"serve_until": {"type": "user"}},
            *claude_text("m3", "Thinking it over"),
            {"serve_until": {"type": "control_request", "request": {"subtype": "interrupt"}}, "keep": ["request_id"]},
            {"send": {"type": "control_response", "response": {"subtype": "success", "request_id": "$request_id"}}},
            {"send": {"type": "result", "subtype": "error_during_execution", "is_error": True}},
            {"serve_until": {"type": "never sent"}},
        ]
        second_agent = claude_opening() + [
            {"serve_until": {"type": "user"}},
            *claude_text("m4", "Working on it"),
            {"serve_until": {"type": "never sent"}},
        ]
        folders.add_scenario("1.jsonl", first_agent)
        folders.add_scenario("2.jsonl", second_agent)

        # A chat in the worktree, named after its branch until it gets a name.
        row = app.ok("create_agent_thread", {"path": worktree, "instanceId": "claude", "mode": "approval_required",
                                             "model": {"model": "opus"}, "namingBranch": branch})
        thread = row["id"]
        self.assertEqual(len(thread), 36)
        self.assertEqual(row["title"], "New chat")
        self.assertEqual(row["branch"], branch)
        self.assertEqual(row["worktreePath"], worktree)
        listed = app.ok("list_project_agent_threads", {"path": project})
        self.assertEqual([r["id"] for r in listed], [thread])

        # Watching the chat: its state once, then the moment from which the window is in step.
        channel = app.new_channel()
        subscription = app.ok("open_agent_thread", {"threadId": thread, "events": {"$channel": channel}})
        self.assertIsInstance(subscription, int)
        app.wait_item(channel, lambda i: i.get("kind") == "synchronized", "the synchronized item", ANSWER_LIMIT)
        opening = app.items(channel)
        self.assertEqual([i.get("kind") for i in opening[:2]], ["snapshot", "synchronized"])
        snapshot = opening[0]
        self.assertNotIn("historyCursor", snapshot)
        self.assertNotIn("hasMoreHistory", snapshot)
        self.assertEqual(snapshot["projection"]["thread"]["id"], thread)
        self.assertEqual(snapshot["projection"]["runs"], [])
        watched_from = snapshot["snapshotSequence"]

        # A message: the agent asks to write a file, the user allows it, the agent writes it.
        receipt = app.ok("send_agent_message", {"threadId": thread, "text": "Write the notes", "messageId": "msg-1"})
        self.assertEqual(receipt, {"messageId": "msg-1"})
        asked = app.wait_item(channel, lambda i: event_of(i, "runtime-request.updated", status="pending"),
                              "the approval request", TURN_LIMIT)
        request = asked["event"]["payload"]["id"]
        run1 = asked["event"]["runId"]
        self.assertEqual(app.ok("respond_agent_request", {"threadId": thread, "response": {
            "requestId": request, "decision": "allow"}}), None)
        app.wait_item(channel, run_status(run1, "completed"), "the end of the first turn", TURN_LIMIT)
        with open(os.path.join(worktree, "notes.txt")) as f:
            self.assertEqual(f.read(), notes)
        answers = [r for r in folders.agent_received() if '"control_response"' in r]
        self.assertEqual(len(answers), 1, answers)
        self.assertIn('"request_id":"cli-1"', answers[0])
        self.assertIn('"behavior":"allow"', answers[0])

        # The turn's changes, once its closing checkpoint is taken, and the file's patch.
        deadline = time.monotonic() + TURN_LIMIT
        while True:
            changes = app.call("agent_turn_changes", {"threadId": thread, "turnId": run1})
            if "ok" in changes or changes.get("error") != "agent_checkpoint_missing":
                break
            self.assertLess(time.monotonic(), deadline, "the turn's closing checkpoint is never taken")
            time.sleep(0.1)
        self.assertIn("ok", changes, changes)
        changes = changes["ok"]
        self.assertEqual([(f["path"], f["kind"], f["additions"], f["deletions"]) for f in changes["files"]],
                         [("notes.txt", "added", 2, 0)])
        diff = app.ok("agent_checkpoint_file_diff", {"threadId": thread, "from": changes["from"],
                                                     "to": changes["to"], "path": "notes.txt"})
        self.assertFalse(diff["binary"])
        self.assertIn("+Notes of the first turn.\n+A second line.\n", diff["patch"])
        refused = app.call("agent_checkpoint_file_diff", {"threadId": thread, "from": changes["from"],
                                                          "to": changes["to"], "path": "../outside"})
        self.assertIn("is not a path in the repository.", refused.get("error", ""))

        # Every event so far came once, in rising order, after the snapshot, to the run's end.
        def events_on(target):
            return [(i["sequence"], i["event"]) for i in app.items(target) if i.get("kind") == "event"]

        def wait_quiet(target):
            count = len(events_on(target))
            while True:
                time.sleep(1.0)
                now = len(events_on(target))
                if now == count:
                    return
                count = now

        wait_quiet(channel)
        streamed = events_on(channel)
        sequences = [s for s, _ in streamed]
        self.assertTrue(sequences, "no event was streamed")
        self.assertGreater(sequences[0], watched_from)
        self.assertEqual(sequences, sorted(set(sequences)), "sequences rise and none repeats")
        self.assertTrue(any(event_of({"kind": "event", "event": e}, "run.updated", id=run1, status="completed")
                            for _, e in streamed))

        # The same message again: answered with its id, nothing added.
        again = app.ok("send_agent_message", {"threadId": thread, "text": "Write the notes", "messageId": "msg-1"})
        self.assertEqual(again, {"messageId": "msg-1"})
        time.sleep(1.5)
        self.assertEqual(events_on(channel), streamed, "a repeated message adds no event")
        second = app.new_channel()
        second_subscription = app.ok("open_agent_thread", {"threadId": thread, "events": {"$channel": second}})
        self.assertNotEqual(second_subscription, subscription)
        app.wait_item(second, lambda i: i.get("kind") == "synchronized", "the second synchronized item", ANSWER_LIMIT)
        resnapshot = app.items(second)[0]
        self.assertEqual(resnapshot["kind"], "snapshot")
        self.assertEqual(resnapshot["snapshotSequence"], sequences[-1])
        self.assertEqual([r["id"] for r in resnapshot["projection"]["runs"]], [run1])
        self.assertIsNone(app.ok("close_agent_thread", {"threadId": thread, "subscription": second_subscription}))

        # A turn held open keeps the worktree from being removed until it is interrupted.
        app.ok("send_agent_message", {"threadId": thread, "text": "Think it over", "messageId": "msg-2"})
        running = app.wait_item(channel, lambda i: event_of(i, "run.updated", status="running")
                                and i["event"]["payload"]["id"] != run1, "the second turn running", TURN_LIMIT)
        run2 = running["event"]["payload"]["id"]
        app.wait_item(channel, lambda i: i.get("kind") == "live", "a live item of the held turn", TURN_LIMIT)
        preview = app.ok("preview_worktree_removal", {"path": project, "worktree": worktree})
        self.assertEqual(preview["blocked"], CHAT_WORKING)
        self.assertEqual(preview["branch"], branch)
        self.assertIsNone(app.ok("interrupt_agent_turn", {"threadId": thread}))
        app.wait_item(channel, run_status(run2, "interrupted"), "the interrupted turn", TURN_LIMIT)
        self.assertTrue(any('"subtype":"interrupt"' in r for r in folders.agent_received()))
        preview = app.ok("preview_worktree_removal", {"path": project, "worktree": worktree})
        self.assertIsNone(preview["blocked"])
        self.assertEqual(preview["changes"], 1, "the agent's file is the worktree's one change")

        # Archived (its agent stops) and brought back; it stays in the project's list throughout.
        first_pid = folders.agent_pids()[0]
        archived = app.ok("set_agent_thread_archived", {"path": project, "threadId": thread, "archived": True})
        self.assertEqual(archived["id"], thread)
        self.assertIsNotNone(archived["settledAt"])
        self.assertEqual([r["id"] for r in app.ok("list_project_agent_threads", {"path": project})], [thread])
        # Archiving ends the chat's agent session; the chat is brought back once the session's end is
        # recorded, as the window shows it (a message sent before that starts on the ending session).
        app.wait_item(channel, lambda i: event_of(i, "provider-session.detached", reason="Stopped."),
                      "the end of the archived chat's session", TURN_LIMIT)
        self.eventually(lambda: first_pid not in folders.fake_agents_running(), "the archived chat's agent ends")
        restored = app.ok("set_agent_thread_archived", {"path": project, "threadId": thread, "archived": False})
        self.assertIsNone(restored["settledAt"])
        self.assertIsNotNone(restored.get("unsettledAt"))

        # A third turn, under way when the application is killed.
        app.ok("send_agent_message", {"threadId": thread, "text": "Keep going", "messageId": "msg-3"})
        running = app.wait_item(channel, lambda i: event_of(i, "run.updated", status="running")
                                and i["event"]["payload"]["id"] not in (run1, run2), "the third turn", TURN_LIMIT)
        run3 = running["event"]["payload"]["id"]
        self.eventually(lambda: any("Keep going" in r for r in folders.agent_received()),
                        "the second agent receiving the third message", TURN_LIMIT)
        self.assertEqual(folders.claimed(), ["1.jsonl", "2.jsonl"])
        self.assertTrue(folders.fake_agents_running(), "the second agent runs")
        seen = {}
        for target in (channel, second):
            for sequence, event in events_on(target):
                self.assertEqual(seen.setdefault(sequence, event), event, "one sequence, one event")
        all_sequences = sorted(seen)
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait(timeout=30)

        # The next start on the same folders.
        later = self.start("second")
        self.assertEqual(later.ok("open_repository", {"path": repo, "restore": True})["path"], project)
        self.assertEqual(later.ok("open_repository", {"path": worktree, "restore": True})["path"], worktree)
        watch = later.new_channel()
        later.ok("open_agent_thread", {"threadId": thread, "events": {"$channel": watch}})
        later.wait_item(watch, lambda i: i.get("kind") == "synchronized", "the synchronized item", ANSWER_LIMIT)
        restart_snapshot = later.items(watch)[0]
        self.assertEqual(restart_snapshot["kind"], "snapshot")
        self.assertGreaterEqual(restart_snapshot["snapshotSequence"], all_sequences[-1])
        projection = restart_snapshot["projection"]
        runs = {r["id"]: r["status"] for r in projection["runs"]}
        self.assertEqual(runs[run1], "completed")
        self.assertEqual(runs[run2], "interrupted")
        self.assertNotIn(runs[run3], WORKING_STATUSES, "the lost turn is settled")
        self.assertFalse([r for r in projection["runtimeRequests"] if r["status"] == "pending"])
        rows = later.ok("list_project_agent_threads", {"path": project})
        self.assertEqual([r["id"] for r in rows], [thread])
        self.assertIsNone(rows[0]["activeRunId"])
        self.assertIsNone(rows[0]["pendingRuntimeRequest"])
        self.assertNotIn(rows[0]["status"], WORKING_STATUSES)

        # Every event streamed before the crash is stored under its sequence, as streamed.
        database = os.path.join(folders.data, "state.sqlite")
        with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
            stored = {s: (i, json.loads(e)) for s, i, e in db.execute(
                "SELECT sequence, event_id, event FROM engine_events WHERE thread_id = ?", (thread,))}
        db.close()
        for sequence in all_sequences:
            self.assertIn(sequence, stored)
            self.assertEqual(stored[sequence][0], seen[sequence]["id"])
            self.assertEqual(stored[sequence][1], seen[sequence])

        # The worktree, its branch and the agent's file are as they were; no agent program is left.
        self.assertTrue(os.path.isdir(worktree))
        self.assertIn(worktree, folders.git(repo, "worktree", "list", "--porcelain"))
        self.assertEqual(folders.git(worktree, "branch", "--show-current").strip(), branch)
        with open(os.path.join(worktree, "notes.txt")) as f:
            self.assertEqual(f.read(), notes)
        self.eventually(lambda: not folders.fake_agents_running(), "no agent program left")
        self.assertEqual(folders.claimed(), ["1.jsonl", "2.jsonl"], "the restart launches no agent")

        self.assertEqual(later.quit(), ({"exit": 0}, 0))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: chat_projects_e2e.py PATH-TO-VANTREL")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
