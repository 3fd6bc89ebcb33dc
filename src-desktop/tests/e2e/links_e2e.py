#!/usr/bin/env python3
"""An agent's links tools on the real binary, as a new user's chat would use them.

Usage: links_e2e.py PATH-TO-VANTREL

Fresh XDG folders and home folder; a real git repository whose origin is https://github.com/o/r.git
(no forge account, so nothing is asked of the network); the fake Claude program of
tests/support/fake_agent as the "claude" instance. A message starts the agent, which starts the
"vantrel" tool server declared in its --mcp-config file (the links script under Node.js) and calls
link_pull_request and list_thread_pull_requests through it. Checked: both calls answer, the chat's
snapshot lists pull request #7, and the session's token is in no argument list, tool-server
configuration, log or standard error. Quit ends with {"exit":0}.
"""

import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
IDENTIFIER = "app.vantrel.desktop"
FAKE_CLAUDE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "support", "fake_agent", "fake_claude"))
ANSWER_LIMIT = 30.0
TURN_LIMIT = 90.0
PULL_REQUEST = "https://github.com/o/r/pull/7"


class Folders:
    """A home folder, XDG folders, a repository and the fake agent's scenarios."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-e2e-links-")
        self.root = self.tmp.name
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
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
        self.git(repo, "remote", "add", "origin", "https://github.com/o/r.git")
        return repo

    def use_fake_claude(self):
        folder = os.path.join(self.data, "agent")
        os.makedirs(folder, mode=0o700)
        os.chmod(self.data, 0o700)
        instances = {"instances": [{"id": "claude", "harness": "claude", "displayName": "Claude",
                                    "executable": FAKE_CLAUDE, "enabled": True, "builtin": True}]}
        with open(os.path.join(folder, "instances.json"), "w") as f:
            json.dump(instances, f)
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

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def fake_agents_running(self):
        """Process ids whose environment holds this test's agent log and the owner marker that the
        application gives an agent it starts."""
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
        return self.wait(lambda l: "window" in l, "the first window line")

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


class LinksTools(unittest.TestCase):
    def setUp(self):
        self.folders = Folders()
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            process.finish()
        for pid in self.folders.fake_agents_running():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.folders.cleanup()

    def test_an_agent_links_a_pull_request_through_its_tool_server(self):
        folders = self.folders
        repo = folders.make_repository()
        folders.use_fake_claude()
        folders.add_scenario("1.jsonl", claude_opening() + [
            {"serve_until": {"type": "user"}},
            {"mcp_calls": {"server": "vantrel", "calls": [
                {"name": "link_pull_request", "arguments": {"url": PULL_REQUEST, "title": "Fix the build"}},
                {"name": "list_thread_pull_requests", "arguments": {}},
            ]}},
            *claude_text("m1", "Linked."),
            {"send": {"type": "assistant", "message": {"id": "m1", "content": [{"type": "text", "text": "Linked."}]}}},
            {"send": {"type": "result", "subtype": "success", "usage": {"input_tokens": 3, "output_tokens": 2}}},
            {"serve_until": {"type": "never sent"}},
        ])

        app = Process(folders, "first")
        self.processes.append(app)
        app.first_window_line()
        project = app.ok("open_repository", {"path": repo})["path"]
        row = app.ok("create_agent_thread", {"path": project, "instanceId": "claude", "mode": "approval_required",
                                             "model": {"model": "opus"}})
        thread = row["id"]
        channel = app.new_channel()
        app.ok("open_agent_thread", {"threadId": thread, "events": {"$channel": channel}})
        app.wait_item(channel, lambda i: i.get("kind") == "synchronized", "the synchronized item", ANSWER_LIMIT)

        app.ok("send_agent_message", {"threadId": thread, "text": "Link the pull request", "messageId": "msg-1"})
        app.wait_item(channel, lambda i: event_of(i, "run.updated", status="completed"), "the end of the turn",
                      TURN_LIMIT)

        entries = folders.agent_entries()
        results = [e["mcp_result"] for e in entries if "mcp_result" in e]
        self.assertEqual(len(results), 2, app.diagnosis())
        for result in results:
            self.assertNotIn("isError", result, result)
        linked = json.loads(results[0]["content"][0]["text"])
        self.assertEqual(linked["alreadyLinked"], False)
        self.assertEqual(linked["pullRequest"]["url"], PULL_REQUEST)
        self.assertEqual(linked["pullRequest"]["title"], "Fix the build")
        listed = json.loads(results[1]["content"][0]["text"])
        self.assertEqual([p["number"] for p in listed["pullRequests"]], [7])
        self.assertIn({"mcp_exit": 0}, entries, "the tool server ends when its input does")

        # The chat's snapshot lists the pull request.
        watch = app.new_channel()
        app.ok("open_agent_thread", {"threadId": thread, "events": {"$channel": watch}})
        snapshot = app.wait_item(watch, lambda i: i.get("kind") == "snapshot", "the snapshot", ANSWER_LIMIT)
        links = snapshot["projection"]["thread"].get("pullRequests") or []
        self.assertEqual([l.get("number") for l in links], [7], json.dumps(snapshot["projection"]["thread"])[:2000])

        # The token stays in its private file: in no argument list, configuration, log or stderr.
        token_files = glob.glob(os.path.join(folders.data, "agent", "links", "*"))
        self.assertEqual(len(token_files), 1)
        self.assertEqual(os.stat(token_files[0]).st_mode & 0o777, 0o600)
        with open(token_files[0]) as f:
            token = f.read()
        self.assertEqual(len(token), 64)
        argv = [e["argv"] for e in entries if "argv" in e]
        self.assertTrue(argv)
        config = argv[0][argv[0].index("--mcp-config") + 1]
        with open(config) as f:
            declared = json.load(f)["mcpServers"]["vantrel"]
        self.assertEqual(declared["env"]["VANTREL_LINKS_TOKEN_FILE"], token_files[0])
        for place, text in (("argv", json.dumps(argv)), ("tool-server configuration", json.dumps(declared)),
                            ("agent environment", json.dumps([e["env"] for e in entries if "env" in e])),
                            ("application log", folders.log_text()), ("standard error", app.stderr_text())):
            self.assertNotIn(token, text, place)
        for entry in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(entry, "rb") as f:
                    self.assertNotIn(token.encode(), f.read(), entry)
            except OSError:
                pass

        line, status = app.quit()
        self.assertEqual(line, {"exit": 0})
        self.assertEqual(status, 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: links_e2e.py PATH-TO-VANTREL", file=sys.stderr)
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
