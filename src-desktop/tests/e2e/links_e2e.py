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
import sys
import unittest

# The new user's folders, the binary's bridge and the fake Claude's conversation pieces are the
# chat test's own.
import chat_projects_e2e as chat
from chat_projects_e2e import claude_opening, claude_text, event_of

ANSWER_LIMIT = chat.ANSWER_LIMIT
TURN_LIMIT = 90.0
PULL_REQUEST = "https://github.com/o/r/pull/7"


class LinksTools(chat.NewUserTestCase):
    def test_an_agent_links_a_pull_request_through_its_tool_server(self):
        folders = self.folders
        repo = folders.make_repository()
        folders.git(repo, "remote", "add", "origin", "https://github.com/o/r.git")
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

        app = self.start("first")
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
    chat.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
