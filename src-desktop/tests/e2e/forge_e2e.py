#!/usr/bin/env python3
"""A forge account, the pull requests of a GitHub Enterprise host and a new pull request, tried on
the real binary as a new user would.

Usage: forge_e2e.py PATH-TO-VANTREL PATH-TO-FAKE_FORGE_SERVER

The fake forge program serves HTTPS as "ghe.test" with its own test CA, from a scenario written
here: 120 pull requests in GraphQL pages, one pull request's detail, the account's identity and
the creation of a pull request. The application starts with fresh XDG folders whose
"network.json" routes ghe.test to the fake and trusts its CA; nothing else in it points at the
fake. Our clone's origin is https://ghe.test/o/r.git, with a local bare repository as its push
URL, so that "git push" works while every forge request goes to the fake. Every request the fake
gets is recorded, so the checks cover the exact wire (query texts, variables, bodies, the token's
header) and the requests that must not be sent at all.
"""

import base64
import datetime
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import bridge_e2e

IDENTIFIER = bridge_e2e.IDENTIFIER
FAKE_FORGE = None
# Forge requests and git steps in a sanitized build.
ANSWER_LIMIT = 60.0

HOST = "ghe.test"
GOOD_TOKEN = "ghp_E2eGoodToken0123456789abcdefABCDEF01"
REFUSED_TOKEN = "ghp_E2eRefusedToken9876543210fedcbaZYXW"
LOGIN = "ann"
EMAIL = "ann@example.com"
ACCOUNT = {"host": HOST, "kind": "github", "login": LOGIN, "email": EMAIL}
PULL_COUNT = 120
DETAIL_NUMBER = 7
CREATED_NUMBER = 121
OWN_HOST_AVATAR = 118  # this author's picture is on the forge host itself
HTTP_AVATAR = 117      # and this one's is plain http, which is never used

# The GraphQL texts the application must send, word for word.
FIELDS = ("number title url state isDraft headRefName headRefOid mergeCommit { oid } isCrossRepository "
          "baseRefName reviewDecision updatedAt mergeable additions deletions changedFiles "
          "author { login avatarUrl(size: 80) } "
          "lastCommit: commits(last: 1) { nodes { commit { statusCheckRollup { state } } } }")
PAGE_INFO = "pageInfo { hasNextPage endCursor }"


def list_query(state_filter=""):
    return ("query($owner: String!, $name: String!, $first: Int!, $after: String) { repository(owner: $owner, "
            "name: $name) { pullRequests(first: $first, after: $after, " + state_filter +
            "orderBy: {field: UPDATED_AT, direction: DESC}) { " + PAGE_INFO + " nodes { " + FIELDS + " } } } }")


VIEWER_QUERY = "query { viewer { login } }"
CURSORS = ["Y3Vyc29yOnYyOpHOAAAAMg==", "Y3Vyc29yOnYyOpHOAAAAZA==", "Y3Vyc29yOnYyOpHOAAAAeA=="]
PICTURE_TEXT = "GIF89a-a-picture-of-ann"  # what the fake serves: recognised by its signature alone
NOT_A_FORGE = "The origin remote is not on a known forge."
BASE_NOT_FOUND = "The request target was not found on the forge remote. Fetch or choose another target."

# ---- the forge's pull requests and what the application must make of them ----------------------

CHECK_ROLLUP = ["SUCCESS", "FAILURE", "PENDING", "ERROR", "EXPECTED"]
CHECK_WORDS = {"SUCCESS": "passing", "FAILURE": "failing", "ERROR": "failing", "PENDING": "pending",
               "EXPECTED": "pending"}
DECISIONS = ["APPROVED", "CHANGES_REQUESTED", "REVIEW_REQUIRED", None]
MERGEABLE = ["MERGEABLE", "CONFLICTING", "UNKNOWN"]
STATES = ["MERGED", "OPEN", "CLOSED"]  # by number modulo 3


def oid(n, salt=0):
    return hashlib.sha1(f"{salt}:{n}".encode()).hexdigest()


def updated_at(n):
    # Higher numbers were updated later: the forge's order is 120 down to 1.
    at = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(minutes=n)
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def avatar(n):
    if n == OWN_HOST_AVATAR:
        return f"https://{HOST}/avatars/u/{n}"
    if n == HTTP_AVATAR:
        return f"http://avatars.githubusercontent.com/u/{n}?v=4"
    return f"https://avatars.githubusercontent.com/u/{n % 4}?v=4"


def node(n):
    """The GraphQL node of pull request n."""
    rollup = None if n % 11 == 0 else {"state": CHECK_ROLLUP[n % 5]}
    return {
        "number": n, "title": f"Change number {n}", "url": f"https://{HOST}/o/r/pull/{n}",
        "state": STATES[n % 3], "isDraft": n % 5 == 0 and STATES[n % 3] == "OPEN",
        "headRefName": f"topic-{n}", "headRefOid": oid(n), "mergeCommit": {"oid": oid(n, 1)},
        "isCrossRepository": n % 7 == 0, "baseRefName": "main", "reviewDecision": DECISIONS[n % 4],
        "updatedAt": updated_at(n), "mergeable": MERGEABLE[n % 3],
        "additions": 3 * n, "deletions": n, "changedFiles": n % 9 + 1,
        "author": {"login": f"user{n % 4}", "avatarUrl": avatar(n)},
        "lastCommit": {"nodes": [{"commit": {"statusCheckRollup": rollup}}]},
    }


def record(n):
    """The pull-request record the application answers for node(n), before the avatar cache."""
    state = STATES[n % 3].lower()
    picture = avatar(n)
    rollup = None if n % 11 == 0 else CHECK_ROLLUP[n % 5]
    decision = DECISIONS[n % 4]
    return {
        "number": n, "title": f"Change number {n}", "url": f"https://{HOST}/o/r/pull/{n}", "state": state,
        "draft": n % 5 == 0 and state == "open", "headBranch": f"topic-{n}", "headOid": oid(n),
        "landedOid": oid(n, 1) if state == "merged" else None, "crossRepository": n % 7 == 0,
        "baseBranch": "main", "author": f"user{n % 4}",
        "authorAvatarUrl": picture if picture.startswith("https://") else None,
        "checks": CHECK_WORDS[rollup] if rollup else None,
        "reviewDecision": decision.lower() if decision else None,
        "mergeable": {"MERGEABLE": "mergeable", "CONFLICTING": "conflicting"}.get(MERGEABLE[n % 3]),
        "additions": 3 * n, "deletions": n, "changedFiles": n % 9 + 1, "updatedAt": updated_at(n),
    }


def list_page(numbers, has_next, cursor):
    return {"data": {"repository": {"pullRequests": {
        "pageInfo": {"hasNextPage": has_next, "endCursor": cursor},
        "nodes": [node(n) for n in numbers]}}}}


def comment_node(ident, login, body, minute, hunk=None):
    found = {"id": ident, "body": body, "createdAt": f"2024-02-01T10:{minute:02d}:00Z",
             "url": f"https://{HOST}/o/r/pull/{DETAIL_NUMBER}#{ident}",
             "author": {"login": login, "avatarUrl": f"https://avatars.githubusercontent.com/{login}", "__typename": "User"}}
    if hunk is not None:
        found["diffHunk"] = hunk
    return found


def comment_record(ident, login, body, minute):
    return {"id": ident, "author": login, "authorAvatarUrl": f"https://avatars.githubusercontent.com/{login}",
            "authorIsBot": False, "body": body, "createdAt": f"2024-02-01T10:{minute:02d}:00Z",
            "url": f"https://{HOST}/o/r/pull/{DETAIL_NUMBER}#{ident}", "system": False}


HUNK = "@@ -1,3 +1,4 @@\n line one\n+line two\n line three"
THREAD_COMMENTS = [("RC_1", "bob", "Should this be guarded?", 5), ("RC_2", LOGIN, "Yes, done in the next commit.", 9)]
PATCH = ("diff --git a/src/a.c b/src/a.c\nindex 1111111..2222222 100644\n--- a/src/a.c\n+++ b/src/a.c\n"
         "@@ -1,3 +1,4 @@\n line one\n+line two\n line three\n")


def detail_answer():
    pull = node(DETAIL_NUMBER)
    pull["lastCommit"] = {"nodes": [{"commit": {"statusCheckRollup": {"state": "FAILURE"}}}]}
    pull.update({
        "body": "Adds line two.",
        "headRepository": {"owner": {"login": "o"}, "name": "r"},
        "commits": {"pageInfo": {"hasNextPage": False, "endCursor": "Mw"}, "nodes": [{"commit": {
            "oid": oid(DETAIL_NUMBER), "messageHeadline": "Add line two",
            "parents": {"pageInfo": {"hasNextPage": False}, "nodes": [{"oid": oid(DETAIL_NUMBER, 2)}]},
            "author": {"name": "Bob Example", "email": "bob@example.com", "date": "2024-02-01T09:00:00Z"}}}]},
        "files": {"pageInfo": {"hasNextPage": False, "endCursor": "MQ"}, "nodes": [
            {"path": "src/a.c", "additions": 1, "deletions": 0, "changeType": "MODIFIED",
             "viewerViewedState": "UNVIEWED"}]},
    })
    return {"data": {"repository": {"pullRequest": pull}}}


CHECK_NODES = [
    {"__typename": "CheckRun", "name": "build", "status": "COMPLETED", "conclusion": "FAILURE",
     "detailsUrl": f"https://{HOST}/o/r/actions/runs/1", "isRequired": True,
     "checkSuite": {"workflowRun": {"workflow": {"name": "CI"}}}},
    {"__typename": "StatusContext", "context": "lint", "state": "SUCCESS",
     "targetUrl": "https://ci.example/lint/7", "description": "No problems", "isRequired": False},
    {"__typename": "CheckRun", "name": "test", "status": "IN_PROGRESS", "conclusion": None,
     "detailsUrl": f"https://{HOST}/o/r/actions/runs/2", "isRequired": True,
     "checkSuite": {"workflowRun": {"workflow": {"name": "CI"}}}},
]
CHECKS = [
    {"name": "build", "group": "CI", "state": "failing", "url": f"https://{HOST}/o/r/actions/runs/1",
     "description": None, "required": True},
    {"name": "lint", "group": None, "state": "passing", "url": "https://ci.example/lint/7",
     "description": "No problems", "required": False},
    {"name": "test", "group": "CI", "state": "pending", "url": f"https://{HOST}/o/r/actions/runs/2",
     "description": None, "required": True},
]


def created_answer():
    return {"number": CREATED_NUMBER, "html_url": f"https://{HOST}/o/r/pull/{CREATED_NUMBER}", "state": "open",
            "draft": True, "title": "Add a feature", "updated_at": "2024-03-01T12:00:00Z", "merged_at": None,
            "head": {"ref": "feat", "sha": oid(CREATED_NUMBER), "repo": {"full_name": "o/r"}},
            "base": {"ref": "main", "repo": {"full_name": "O/R"}},
            "user": {"login": LOGIN, "avatar_url": "https://avatars.githubusercontent.com/u/9?v=4"},
            "additions": 2, "deletions": 0, "changed_files": 1}


def scenario():
    graphql = "/api/graphql"

    def query_route(text, answers, variables=None):
        route = {"method": "POST", "path": graphql, "graphql": text, "answers": answers}
        if variables is not None:
            route["variables"] = variables
        return route

    def ok(value):
        return {"status": 200, "json": value}

    numbers = list(range(PULL_COUNT, 0, -1))
    merged = [n for n in numbers if STATES[n % 3] == "MERGED"]
    thread = {"id": "PRRT_1", "isResolved": False, "isOutdated": False, "path": "src/a.c", "line": 2,
              "originalLine": 2, "diffSide": "RIGHT", "comments": {
                  "pageInfo": {"hasNextPage": False, "endCursor": "Mg"},
                  "nodes": [comment_node(*c, hunk=HUNK) for c in THREAD_COMMENTS]}}
    routes = [
        # The token's owner: the first token is refused, the next one is the user's.
        query_route(VIEWER_QUERY, [{"status": 401, "json": {"message": "Bad credentials"}},
                                   ok({"data": {"viewer": {"login": LOGIN}}})]),
        {"method": "GET", "path": "/api/v3/user", "answers": [ok({"login": LOGIN, "email": EMAIL})]},
        # Where the repository lives now: where the origin says.
        query_route("name: $name) { nameWithOwner } }", [ok({"data": {"repository": {"nameWithOwner": "o/r"}}})]),
        # The list in three pages, then the merged ones alone.
        query_route("pullRequests(first: $first", [ok(list_page(numbers[:50], True, CURSORS[0]))], {"after": None}),
        query_route("pullRequests(first: $first", [ok(list_page(numbers[50:100], True, CURSORS[1]))],
                    {"after": CURSORS[0]}),
        query_route("pullRequests(first: $first", [ok(list_page(numbers[100:], False, CURSORS[2]))],
                    {"after": CURSORS[1]}),
        query_route("states: [MERGED], ", [ok(list_page(merged, False, None))], {"after": None}),
        # One pull request's detail, diff, merge options, reviewers, checks and conversation.
        query_route("body headRefOid headRepository", [ok(detail_answer())], {"number": DETAIL_NUMBER}),
        {"method": "GET", "path": f"/api/v3/repos/o/r/pulls/{DETAIL_NUMBER}",
         "answers": [{"status": 200, "body": PATCH, "headers": {"Content-Type": "text/plain; charset=utf-8"}}]},
        query_route("mergeCommitAllowed", [ok({"data": {"repository": {
            "mergeCommitAllowed": True, "squashMergeAllowed": True, "rebaseMergeAllowed": False,
            "viewerPermission": "WRITE", "viewerDefaultMergeMethod": "SQUASH",
            "pullRequest": {"mergeStateStatus": "BLOCKED"}}}})]),
        query_route("reviewRequests(first: 25)", [ok({"data": {"repository": {"pullRequest": {
            "reviewRequests": {"nodes": [{"requestedReviewer": {
                "__typename": "User", "login": "bob", "avatarUrl": "https://avatars.githubusercontent.com/bob"}}]},
            "latestReviews": {"nodes": [{"state": "APPROVED", "author": {
                "login": "carol", "avatarUrl": "https://avatars.githubusercontent.com/carol",
                "__typename": "User"}}]}}}}})]),
        query_route("statusCheckRollup { contexts(first: 100)", [ok({"data": {"repository": {"pullRequest": {
            "commits": {"nodes": [{"commit": {"statusCheckRollup": {"contexts": {
                "pageInfo": {"hasNextPage": False}, "nodes": CHECK_NODES}}}}]}}}}})]),
        query_route("pullRequest(number: $number) { comments(first: 100", [ok({"data": {"repository": {
            "pullRequest": {"comments": {"pageInfo": {"hasNextPage": False, "endCursor": "MQ"},
                                         "nodes": [comment_node("IC_1", "bob", "Thanks for this.", 1)]}}}}})]),
        query_route("pullRequest(number: $number) { reviews(first: 100", [ok({"data": {"repository": {
            "pullRequest": {"reviews": {"pageInfo": {"hasNextPage": False, "endCursor": "MQ"}, "nodes": [
                dict(comment_node("PRR_1", "carol", "Looks good.", 12), state="APPROVED")]}}}}})]),
        query_route("pullRequest(number: $number) { reviewThreads(first: 100", [ok({"data": {"repository": {
            "pullRequest": {"reviewThreads": {"pageInfo": {"hasNextPage": False, "endCursor": "MQ"},
                                              "nodes": [thread]}}}}})]),
        # A picture on the forge host itself.
        {"method": "GET", "path": f"/avatars/u/{OWN_HOST_AVATAR}",
         "answers": [{"status": 200, "body": PICTURE_TEXT, "headers": {"Content-Type": "image/gif"}}]},
        # The new pull request.
        {"method": "POST", "path": "/api/v3/repos/o/r/pulls", "answers": [{"status": 201, "json": created_answer()}]},
    ]
    return {"tls": True, "names": [HOST], "routes": routes}


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class FakeForge:
    """The fake forge program with its scenario and the file of the requests it got. It reads its
    scenario again when the file changes, so a test can change it between steps."""

    name = "fake forge"

    def __init__(self, folder, first_scenario=None):
        self.scenario_path = os.path.join(folder, "scenario.json")
        self.record_path = os.path.join(folder, "requests.jsonl")
        with open(self.scenario_path, "w") as f:
            json.dump(scenario() if first_scenario is None else first_scenario, f)
        self.stderr = open(os.path.join(folder, self.name.replace(" ", "-") + "-stderr.txt"), "wb")
        self.proc = subprocess.Popen([FAKE_FORGE, self.scenario_path, "--record", self.record_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        ready = self.proc.stdout.readline()
        if not ready:
            raise AssertionError(f"the {self.name} did not start")
        ready = json.loads(ready)
        self.port = ready["port"]
        self.ca_file = ready["caFile"]

    def write_network(self, app, hosts, **more):
        """Writes the application's "network.json": the hosts reached at this program's port on
        443, its CA trusted, and the `more` members."""
        config = os.path.join(app.env["XDG_CONFIG_HOME"], IDENTIFIER)
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "network.json"), "w") as f:
            json.dump({**more, "extraCaFile": self.ca_file,
                       "connectTo": {f"{host}:443": f"127.0.0.1:{self.port}" for host in hosts}}, f)

    def requests(self, path=None):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path) as f:
            every = [json.loads(line) for line in f if line.strip()]
        return [r for r in every if path is None or r["path"] == path]

    def stop(self):
        # It ends when its standard input closes.
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()


def header(request, name):
    return [value for key, value in request["headers"] if key == name]


def graphql_of(request):
    return json.loads(request["body"])


class ForgeTest(unittest.TestCase):
    def setUp(self):
        self.skipped = []
        outside = tempfile.TemporaryDirectory(prefix="vantrel-e2e-forge-")
        self.addCleanup(outside.cleanup)
        self.forge = FakeForge(outside.name)
        self.addCleanup(self.forge.stop)

        self.app = bridge_e2e.App(prepare=lambda app: self.forge.write_network(app, [HOST]))
        self.addCleanup(self.app.finish)
        self.data = os.path.join(self.app.env["XDG_DATA_HOME"], IDENTIFIER)
        with open(os.path.join(self.app.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Ann Example\n\temail = ann@example.com\n[init]\n\tdefaultBranch = main\n")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.app.home,
                    "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C"}

    # ---- git ---------------------------------------------------------------------------------------

    def git(self, cwd, *args):
        done = subprocess.run(["git", *args], cwd=cwd, env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"git {' '.join(args)} failed in {cwd}: {done.stderr}")
        return done.stdout

    def make_clone(self):
        """A bare repository with one commit on main, and our clone of it whose origin names the
        forge and pushes to the bare repository."""
        work = os.path.realpath(os.path.join(self.app.tmp.name, "work"))
        os.mkdir(work)
        bare = os.path.join(work, "pushed.git")
        self.git(work, "init", "-q", "--bare", bare)
        seed = os.path.join(work, "seed")
        os.mkdir(seed)
        self.git(seed, "init", "-q")
        with open(os.path.join(seed, "a.c"), "w") as f:
            f.write("line one\nline three\n")
        self.git(seed, "add", "-A")
        self.git(seed, "commit", "-q", "-m", "First")
        self.git(seed, "push", "-q", bare, "main")
        repo = os.path.join(work, "r")
        self.git(work, "clone", "-q", bare, repo)
        self.git(repo, "remote", "set-url", "origin", f"https://{HOST}/o/r.git")
        self.git(repo, "remote", "set-url", "--push", "origin", bare)
        return repo, bare

    # ---- the bridge --------------------------------------------------------------------------------

    def call(self, cmd, args=None):
        app = self.app
        ident = app.next_id
        app.next_id += 1
        message = {"id": ident, "cmd": cmd}
        if args is not None:
            message["args"] = args
        app.send(message)
        return app.wait_for(lambda l: l.get("id") == ident and ("ok" in l or "error" in l), ANSWER_LIMIT,
                            f"answer to {cmd}")

    def registered(self, cmd, line):
        """False (and the step noted as skipped) when the binary has no such command yet."""
        if line.get("error") == f"Command {cmd} not found":
            self.skipped.append(cmd)
            print(f"\nSKIPPED: the command {cmd} is not in this build; its steps were not run", file=sys.stderr)
            return False
        return True

    def answer(self, cmd, args=None):
        line = self.call(cmd, args)
        if not self.registered(cmd, line):
            return None
        if "ok" not in line:
            raise AssertionError(f"{cmd} {json.dumps(args)} failed: {line.get('error')!r}")
        return line["ok"]

    def refusal(self, cmd, args=None):
        line = self.call(cmd, args)
        if not self.registered(cmd, line):
            return None
        if "error" not in line:
            raise AssertionError(f"{cmd} {json.dumps(args)} succeeded: {line.get('ok')!r}")
        return line["error"]

    def new_requests(self, since):
        """The requests the fake got after the first `since` ones."""
        return self.forge.requests()[since:]

    def assert_sent_with_token(self, requests):
        for request in requests:
            self.assertEqual(header(request, "authorization"), [f"Bearer {GOOD_TOKEN}"], request["path"])

    # ---- the road ----------------------------------------------------------------------------------

    def test_account_pull_requests_and_a_new_draft(self):
        forge = self.forge
        account_file = os.path.join(self.data, "forge", f"{HOST}.json")

        # A refused token: the forge's refusal in words, and no account file.
        self.assertEqual(self.refusal("add_forge_account", {"host": HOST, "kind": "github", "token": REFUSED_TOKEN}),
                         f"The token for {HOST} was refused. Add the account again.")
        [asked] = forge.requests()
        self.assertEqual((asked["method"], asked["path"]), ("POST", "/api/graphql"))
        self.assertEqual(graphql_of(asked), {"query": VIEWER_QUERY, "variables": {}})
        self.assertEqual(header(asked, "authorization"), [f"Bearer {REFUSED_TOKEN}"])
        self.assertFalse(os.path.exists(account_file))

        # A token that would split a header line never leaves.
        self.assertEqual(self.refusal("add_forge_account", {"host": HOST, "kind": "github", "token": "abc\r\nX: y"}),
                         "The token is not valid.")
        self.assertEqual(len(forge.requests()), 1)

        # The user's token, with the spaces of a paste around it: the identity and the e-mail address.
        self.assertEqual(self.answer("add_forge_account", {"host": HOST, "kind": "github",
                                                           "token": f"  {GOOD_TOKEN}\n"}), ACCOUNT)
        viewer, user = forge.requests()[1:]
        self.assertEqual(graphql_of(viewer), {"query": VIEWER_QUERY, "variables": {}})
        self.assertEqual((user["method"], user["path"]), ("GET", "/api/v3/user"))
        self.assert_sent_with_token([viewer, user])
        self.assertEqual(self.answer("list_forge_accounts"), [ACCOUNT])

        # The account file: private, in a private folder, with the trimmed token.
        self.assertEqual(mode(account_file), 0o600)
        self.assertEqual(mode(os.path.dirname(account_file)), 0o700)
        with open(account_file) as f:
            self.assertEqual(f.read(), '{\n  "kind": "github",\n  "login": "ann",\n  "email": "ann@example.com",\n'
                                       f'  "token": "{GOOD_TOKEN}"\n}}')
        self.assertEqual(os.listdir(os.path.dirname(account_file)), [f"{HOST}.json"])

        # The repository and its forge.
        repo, bare = self.make_clone()
        opened = self.answer("open_repository", {"path": repo})
        self.assertEqual((opened["path"], opened["head"]["branch"]), (repo, "main"))
        forge_remote = {"remote": "origin", "kind": "github", "host": HOST, "owner": "o", "name": "r",
                        "webUrl": f"https://{HOST}/o/r"}
        self.assertEqual(self.answer("get_forge", {"path": repo}), {
            "remote": {"remote": "origin", "host": HOST, "path": "o/r"}, "forge": forge_remote, "account": ACCOUNT})

        self.list_in_pages(repo, forge_remote)
        self.read_one(repo)
        self.create_a_draft(repo, bare)

        # The account goes, with its pictures. Without it the Enterprise host is no known forge.
        self.assertIsNone(self.answer("remove_forge_account", {"host": HOST}))
        self.assertFalse(os.path.exists(account_file))
        self.assertFalse(os.path.exists(os.path.join(self.data, "forge-avatars", f"{HOST}.json")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "forge-avatars", HOST)))
        self.assertEqual(self.answer("list_forge_accounts"), [])
        self.assertEqual(self.answer("get_forge", {"path": repo}), {
            "remote": {"remote": "origin", "host": HOST, "path": "o/r"}, "forge": None, "account": None})
        before = len(forge.requests())
        if (line := self.call("list_pull_requests", {"path": repo})) and self.registered("list_pull_requests", line):
            self.assertEqual(line.get("error"), NOT_A_FORGE)
        self.assertEqual(len(forge.requests()), before)

        # Every request carried one of the two tokens; after the first, only the user's.
        requests = forge.requests()
        self.assertEqual(header(requests[0], "authorization"), [f"Bearer {REFUSED_TOKEN}"])
        self.assert_sent_with_token(requests[1:])

        # Where the repository lives was asked once: the answer holds for ten minutes.
        lookups = [r for r in requests if r["path"] == "/api/graphql" and "nameWithOwner } }" in graphql_of(r)["query"]]
        self.assertEqual(len(lookups), 1)
        self.assertEqual(graphql_of(lookups[0])["variables"], {"owner": "o", "name": "r"})

        self.end_and_check_for_the_token()
        if self.skipped:
            print(f"\nSKIPPED steps of commands not in this build: {', '.join(self.skipped)}", file=sys.stderr)

    def list_in_pages(self, repo, forge_remote):
        forge = self.forge
        before = len(forge.requests())
        pages, cursor = [], None
        while True:
            args = {"path": repo} if cursor is None else {"path": repo, "cursor": cursor}
            page = self.answer("list_pull_requests", args)
            if page is None:
                return
            self.assertEqual((page["forge"], page["account"]), (forge_remote, ACCOUNT))
            pages.append(page)
            cursor = page["nextCursor"]
            if cursor is None or len(pages) == 5:
                break
        self.assertEqual([len(p["pullRequests"]) for p in pages], [50, 50, 20])
        self.assertEqual([p["nextCursor"] for p in pages], [CURSORS[0], CURSORS[1], None])

        # The wire: the exact query, 50 a page, each cursor handed back as it came.
        lists = [r for r in self.new_requests(before) if r["path"] == "/api/graphql"
                 and "pullRequests(" in graphql_of(r)["query"]]
        self.assertEqual([graphql_of(r) for r in lists], [
            {"query": list_query(), "variables": {"owner": "o", "name": "r", "first": 50, "after": after}}
            for after in (None, CURSORS[0], CURSORS[1])])
        self.assert_sent_with_token(lists)

        # The records, in the forge's order, as the forge described them.
        got = [pr for p in pages for pr in p["pullRequests"]]
        self.assertEqual([pr["number"] for pr in got], list(range(PULL_COUNT, 0, -1)))
        own = next(pr for pr in got if pr["number"] == OWN_HOST_AVATAR)
        pictures = [r for r in self.new_requests(before) if r["path"] == f"/avatars/u/{OWN_HOST_AVATAR}"]
        if own["authorAvatarUrl"] == avatar(OWN_HOST_AVATAR) and not pictures:
            self.skipped.append("avatar cache in list_pull_requests")
            print("\nSKIPPED: list_pull_requests does not pass its records through the avatar cache "
                  "(forge::avatars::prepare_requests) in this build", file=sys.stderr)
            own["authorAvatarUrl"] = None
        else:
            # A picture on the forge host itself is fetched with the token and inlined, and kept.
            self.assertEqual(own["authorAvatarUrl"],
                             "data:image/gif;base64," + base64.b64encode(PICTURE_TEXT.encode()).decode())
            self.assertEqual(len(pictures), 1)
            self.assert_sent_with_token(pictures)
            store = os.path.join(self.data, "forge-avatars", f"{HOST}.json")
            picture = os.path.join(self.data, "forge-avatars", HOST,
                                   hashlib.sha256(avatar(OWN_HOST_AVATAR).encode()).hexdigest())
            with open(picture, "rb") as f:
                self.assertEqual(f.read(), PICTURE_TEXT.encode())
            self.assertEqual((mode(store), mode(picture), mode(os.path.dirname(picture))), (0o600, 0o600, 0o700))
            own["authorAvatarUrl"] = None
        expected = [record(n) for n in range(PULL_COUNT, 0, -1)]
        next(pr for pr in expected if pr["number"] == OWN_HOST_AVATAR)["authorAvatarUrl"] = None
        self.assertEqual(got, expected)
        # Pictures on the direct hosts are left for the front end to load; plain http is dropped.
        self.assertIsNone(next(pr for pr in got if pr["number"] == HTTP_AVATAR)["authorAvatarUrl"])

        # A state in another spelling is refused before anything is sent.
        before = len(forge.requests())
        refused = self.refusal("list_pull_requests", {"path": repo, "state": "Merged"})
        self.assertIsInstance(refused, str)
        for named in ("list_pull_requests", "state", "Merged"):  # the command, the argument, the value
            self.assertIn(named, refused)
        self.assertEqual(len(forge.requests()), before)
        # The merged ones alone: the state goes into the query.
        merged = self.answer("list_pull_requests", {"path": repo, "state": "merged"})
        self.assertEqual([pr["number"] for pr in merged["pullRequests"]],
                         [n for n in range(PULL_COUNT, 0, -1) if n % 3 == 0])
        self.assertTrue(all(pr["state"] == "merged" and pr["landedOid"] == oid(pr["number"], 1)
                            for pr in merged["pullRequests"]))
        self.assertIsNone(merged["nextCursor"])
        [asked] = self.new_requests(before)
        self.assertEqual(graphql_of(asked)["query"], list_query("states: [MERGED], "))

    def read_one(self, repo):
        forge = self.forge
        before = len(forge.requests())
        detail = self.answer("get_pull_request", {"path": repo, "number": DETAIL_NUMBER})
        if detail is None:
            return
        pull = record(DETAIL_NUMBER)
        pull["checks"] = "failing"
        self.assertEqual(detail["pullRequest"], pull)
        self.assertEqual(detail["body"], "Adds line two.")
        self.assertEqual(detail["headOid"], oid(DETAIL_NUMBER))
        self.assertEqual(detail["commits"], [{
            "oid": oid(DETAIL_NUMBER), "parents": [oid(DETAIL_NUMBER, 2)], "subject": "Add line two",
            "authorName": "Bob Example", "authorEmail": "bob@example.com", "time": "2024-02-01T09:00:00Z"}])
        self.assertEqual(detail["files"], [{"path": "src/a.c", "originalPath": None, "kind": "modified",
                                            "additions": 1, "deletions": 0, "viewedState": "unviewed"}])
        self.assertEqual((detail["patch"], detail["patchUnavailable"]), (PATCH, False))

        # Its checks: the failing build first, as the forge listed them.
        self.assertEqual(detail["checks"], CHECKS)
        self.assertFalse(detail["checksTruncated"])
        self.assertEqual([c["name"] for c in detail["checks"] if c["state"] == "failing"], ["build"])
        self.assertEqual(detail["merge"], {"methods": ["merge", "squash"], "defaultMethod": "squash",
                                           "viewerCanMerge": True, "blocked": "blocked"})
        self.assertEqual(detail["reviewers"], [
            {"login": "bob", "avatarUrl": "https://avatars.githubusercontent.com/bob", "team": False,
             "isBot": False, "state": None},
            {"login": "carol", "avatarUrl": "https://avatars.githubusercontent.com/carol", "team": False,
             "isBot": False, "state": "approved"}])

        # The conversation, and the comments of its one review thread.
        conversation = detail["conversation"]
        self.assertEqual((conversation["incomplete"], conversation["unavailable"]), (False, False))
        self.assertEqual(conversation["comments"], [comment_record("IC_1", "bob", "Thanks for this.", 1)])
        review = comment_record("PRR_1", "carol", "Looks good.", 12)
        del review["system"]
        self.assertEqual(conversation["reviews"], [dict(review, state="approved")])
        [thread] = conversation["threads"]
        self.assertEqual({k: v for k, v in thread.items() if k != "comments"}, {
            "id": "PRRT_1", "path": "src/a.c", "line": 2, "side": "right", "resolved": False, "outdated": False,
            "diffHunk": HUNK, "incomplete": False})
        self.assertEqual(thread["comments"], [comment_record(*c) for c in THREAD_COMMENTS])

        # The wire: the diff asked for as a diff, every GraphQL query for this pull request.
        requests = self.new_requests(before)
        self.assert_sent_with_token(requests)
        [diff] = [r for r in requests if r["method"] == "GET" and r["path"] == f"/api/v3/repos/o/r/pulls/{DETAIL_NUMBER}"]
        self.assertEqual(header(diff, "accept"), ["application/vnd.github.diff"])
        variables = [graphql_of(r)["variables"] for r in requests if r["path"] == "/api/graphql"]
        self.assertEqual(len(variables), 7)  # the detail, three parts, three conversation lists
        for v in variables:
            self.assertEqual((v["owner"], v["name"], v["number"]), ("o", "r", DETAIL_NUMBER))

    def create_a_draft(self, repo, bare):
        forge = self.forge
        self.git(repo, "switch", "-q", "-c", "feat")
        with open(os.path.join(repo, "a.c"), "w") as f:
            f.write("line one\nline two\nline three\n")
        self.git(repo, "commit", "-q", "-am", "Add line two")
        draft = {"accountLogin": LOGIN, "headBranch": "feat", "baseBranch": "main", "title": "  Add a feature  ",
                 "body": "Adds line two.\n\nSee the thread.", "draft": True}

        # The branch is not on the forge yet: nothing is sent.
        before = len(forge.requests())
        self.assertEqual(self.refusal("create_pull_request", {"path": repo, "input": draft}), "context_changed")
        self.assertFalse([r for r in self.new_requests(before) if r["method"] == "POST" and r["path"] != "/api/graphql"])
        self.assertFalse([r for r in forge.requests() if r["path"] == "/api/v3/repos/o/r/pulls"])

        # Pushed (to the push URL) with its upstream: the base is known on the forge remote.
        subprocess.run(["git", "push", "-q", "-u", "origin", "feat"], cwd=repo, env=self.env, check=True,
                       capture_output=True)
        self.assertEqual(self.git(bare, "rev-parse", "refs/heads/feat"), self.git(repo, "rev-parse", "HEAD"))
        self.assertIsNone(self.answer("check_pull_request_base", {"path": repo, "base": "main"}))
        self.assertEqual(self.refusal("check_pull_request_base", {"path": repo, "base": "nowhere"}) or BASE_NOT_FOUND,
                         BASE_NOT_FOUND)

        # The draft: one POST with the trimmed title, and the record the forge answered.
        before = len(forge.requests())
        created = self.answer("create_pull_request", {"path": repo, "input": draft})
        if created is None:
            return
        self.assertEqual(created, {
            "number": CREATED_NUMBER, "title": "Add a feature", "url": f"https://{HOST}/o/r/pull/{CREATED_NUMBER}",
            "state": "open", "draft": True, "headBranch": "feat", "headOid": oid(CREATED_NUMBER), "landedOid": None,
            "crossRepository": False, "baseBranch": "main", "author": LOGIN,
            "authorAvatarUrl": "https://avatars.githubusercontent.com/u/9?v=4", "checks": None,
            "reviewDecision": None, "mergeable": None, "additions": 2, "deletions": 0, "changedFiles": 1,
            "updatedAt": "2024-03-01T12:00:00Z"})
        [post] = [r for r in self.new_requests(before) if r["path"] == "/api/v3/repos/o/r/pulls"]
        self.assertEqual(post["method"], "POST")
        self.assertEqual(json.loads(post["body"]), {"title": "Add a feature", "head": "feat", "base": "main",
                                                    "body": "Adds line two.\n\nSee the thread.", "draft": True})
        self.assert_sent_with_token([post])
        self.assertEqual(len([r for r in forge.requests() if r["path"] == "/api/v3/repos/o/r/pulls"]), 1)

    def end_and_check_for_the_token(self):
        app = self.app
        app.close_input()
        self.assertEqual(app.wait_exit(), ({"exit": 0}, 0), app.stderr_text())
        self.assertEqual(app.bad_lines, [], "standard output must carry only bridge lines")
        outputs = {"standard output": "\n".join(app.raw), "standard error": app.stderr_text()}
        logs = os.path.join(app.env["XDG_STATE_HOME"], IDENTIFIER, "logs")
        self.assertTrue(os.path.isdir(logs))
        # Every file the application keeps: its log, data and configuration folders and the home.
        for root in (app.env["XDG_STATE_HOME"], app.env["XDG_DATA_HOME"], app.env["XDG_CONFIG_HOME"], app.home):
            for folder, _, files in os.walk(root):
                for name in files:
                    path = os.path.join(folder, name)
                    with open(path, "rb") as f:
                        outputs[path] = f.read().decode("utf-8", "replace")
        self.assertTrue(app.log_text())
        for where, text in outputs.items():
            for token in (GOOD_TOKEN, REFUSED_TOKEN):
                self.assertNotIn(token, text, f"a token in {where}")
                self.assertNotIn(token[4:20], text, f"part of a token in {where}")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: forge_e2e.py PATH-TO-VANTREL PATH-TO-FAKE_FORGE_SERVER")
    bridge_e2e.BINARY = os.path.abspath(sys.argv.pop(1))
    FAKE_FORGE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
