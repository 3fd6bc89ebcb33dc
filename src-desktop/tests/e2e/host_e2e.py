#!/usr/bin/env python3
"""Usage telemetry and Jira sites, tried on the real binary as a new user would.

Usage: host_e2e.py PATH-TO-VANTREL PATH-TO-FAKE_FORGE_SERVER

A copy of the binary starts with fresh XDG folders and home. The test build sends its usage events
to "telemetry.test" and looks for updates at "updates.test"; the "network.json" written here routes
those names and two Jira sites to the fake forge program (serving HTTPS with its own test CA), which
records every request it gets: the events' bodies as posted, the Jira requests with their headers.
"acme.jira.test" is a Jira Cloud site, "intranet.test/jira" a site that answers its API with a web
page, as a sign-in portal in front of a Jira server does.
"""

import base64
import json
import os
import stat
import sys
import tempfile
import time
import unittest
import uuid

import bridge_e2e
import forge_e2e
import updates_e2e

IDENTIFIER = bridge_e2e.IDENTIFIER
# Events are sent one at a time by a task of their own, so their arrival is waited for.
ARRIVAL_LIMIT = 20.0
# How long to watch the endpoint for events that must not come.
QUIET_WATCH = 2.0

EVENTS_PATH = "/i/v0/e/"
TELEMETRY_KEY = "phc_testkeytestkeytestkeytestkeytestkeytestk123"  # the test preset's key

CLOUD = "acme.jira.test"
PORTAL = "intranet.test"
EMAIL = "ann@example.com"
GOOD_TOKEN = "ATATT3xE2eGoodJiraToken0123456789"
REFUSED_TOKEN = "ATATT3xE2eRefusedJiraToken987654"
PORTAL_TOKEN = "NjE2NTE2E2ePortalToken24680"
ISSUE_FIELDS = "summary,status,issuetype,assignee,priority,updated"
ACCOUNT = {"host": CLOUD, "baseUrl": f"https://{CLOUD}", "kind": "cloud", "login": "Ann Example",
           "projects": ["AB", "CD", "OLD"]}


def scenario():
    return {"tls": True, "names": ["telemetry.test", "updates.test", CLOUD, PORTAL], "routes": [
        {"path": updates_e2e.feed_path(), "answers": [{"status": 204}]},
        {"method": "POST", "path": EVENTS_PATH, "answers": [{"json": {"status": 1}}]},
        # The first sign-in is refused (with the JSON error Jira Cloud sends), the next accepted.
        {"path": "/rest/api/3/myself", "answers": [
            {"status": 401, "json": {"errorMessages": ["Client must be authenticated to access this resource."]}},
            {"json": {"displayName": " Ann Example ", "emailAddress": EMAIL, "accountId": "5b10ac8d82e05b22cc7d4ef5"}}]},
        {"path": "/rest/api/3/project/search", "answers": [{"json": {
            "values": [{"key": "AB", "projectKeys": ["AB", "OLD"]}, {"key": "CD"}], "isLast": True}}]},
        {"path": "/rest/api/3/issue/AB-7", "answers": [{"json": {"key": "AB-7", "fields": {
            "summary": "Fix the login", "issuetype": {"name": "Bug"},
            "status": {"name": "In Progress", "statusCategory": {"key": "indeterminate"}},
            "assignee": {"displayName": "Ann Example"}, "priority": {"name": "High"},
            "updated": "2024-03-05T10:20:30.000+0100"}}}]},
        {"path": "/jira/rest/api/2/myself", "answers": [{"status": 200, "html": True}]},
    ]}


def basic(email, token):
    return "Basic " + base64.b64encode(f"{email}:{token}".encode()).decode()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class HostTest(unittest.TestCase):
    def setUp(self):
        outside = tempfile.TemporaryDirectory(prefix="vantrel-e2e-host-")
        self.addCleanup(outside.cleanup)
        self.fake = forge_e2e.FakeForge(outside.name, first_scenario=scenario())
        self.addCleanup(self.fake.stop)
        binary = bridge_e2e.copied_binary(outside.name)
        self.app = bridge_e2e.App(
            prepare=lambda app: self.fake.write_network(app, ["telemetry.test", "updates.test", CLOUD, PORTAL]),
            binary=binary)
        self.addCleanup(self.app.finish)
        self.data = os.path.join(self.app.env["XDG_DATA_HOME"], IDENTIFIER)

    # ---- telemetry -------------------------------------------------------------------------------

    def events(self):
        return [json.loads(r["body"]) for r in self.fake.requests(EVENTS_PATH)]

    def wait_events(self, count, what):
        deadline = time.monotonic() + ARRIVAL_LIMIT
        while time.monotonic() < deadline:
            got = self.events()
            if len(got) >= count:
                return got
            time.sleep(0.1)
        self.fail(f"timed out waiting for {what}; events so far: {self.events()}")

    def preferences(self):
        """The telemetry preferences, which are kept as one compact JSON object."""
        with open(os.path.join(self.data, "telemetry.json")) as f:
            text = f.read()
        read = json.loads(text)
        self.assertEqual(text, json.dumps(read, separators=(",", ":")))
        return read

    def assert_private(self, secrets=()):
        """No posted body holds the home folder, a folder of the application's or a secret."""
        root = os.path.dirname(self.app.home)
        for request in self.fake.requests(EVENTS_PATH):
            for text in (self.app.home, root, self.data, *secrets):
                self.assertNotIn(text, request["body"])

    def quit(self):
        self.app.close_input()
        line, code = self.app.wait_exit()
        self.assertEqual(line, {"exit": 0})
        self.assertEqual(code, 0)

    def test_telemetry_opens_with_an_id_counts_a_view_and_stops_when_switched_off(self):
        app = self.app
        app.show_main_window()
        installation = self.preferences()["installationId"]
        self.assertEqual(str(uuid.UUID(installation)), installation)
        self.assertEqual(uuid.UUID(installation).version, 4)
        self.assertEqual(self.preferences(), {"version": 1, "enabled": True, "installationId": installation})

        opened = self.wait_events(1, "app_opened")[0]
        self.assertEqual(opened["event"], "app_opened")
        self.assertEqual((opened["api_key"], opened["distinct_id"]), (TELEMETRY_KEY, installation))
        self.assertEqual(opened["properties"]["$os"], "linux")
        self.assertEqual(self.fake.requests(EVENTS_PATH)[0]["method"], "POST")

        self.assertIsNone(app.ok("capture_telemetry", {"event": {"kind": "viewOpened", "view": "graph"}}))
        viewed = self.wait_events(2, "view_opened")[1]
        self.assertEqual((viewed["event"], viewed["properties"]["view"]), ("view_opened", "graph"))
        self.assertEqual(viewed["distinct_id"], installation)
        time.sleep(QUIET_WATCH)
        self.assertEqual([e["event"] for e in self.events()], ["app_opened", "view_opened"])

        status = app.ok("set_telemetry_enabled", {"enabled": False})
        self.assertEqual({k: v for k, v in status.items() if k != "revision"},
                         {"available": True, "enabled": False, "settingsError": False})
        told = app.wait_for(lambda l: l.get("event") == "telemetry-status", bridge_e2e.ANSWER_LIMIT,
                            "the telemetry-status event")
        self.assertEqual(told["payload"], status)
        self.assertEqual(app.ok("get_telemetry_status"), status)
        self.assertEqual(self.preferences(), {"version": 1, "enabled": False, "installationId": None})
        sent = len(self.fake.requests(EVENTS_PATH))
        self.assertIsNone(app.ok("capture_telemetry", {"event": {"kind": "viewOpened", "view": "merge"}}))
        self.assertIsNone(app.ok("capture_telemetry", {"event": {"kind": "active"}}))
        time.sleep(QUIET_WATCH)
        self.assertEqual(len(self.fake.requests(EVENTS_PATH)), sent)
        self.assert_private()
        self.quit()

    # ---- Jira ------------------------------------------------------------------------------------

    def jira_file(self, host):
        return os.path.join(self.data, "jira", f"{host}.json")

    def test_a_jira_site_refused_then_connected_an_issue_read_and_a_portal_page_refused(self):
        app = self.app
        app.show_main_window()
        add = {"kind": "cloud", "baseUrl": " https://ACME.jira.test/ ", "email": EMAIL}
        self.assertEqual(app.error("add_jira_account", {**add, "token": REFUSED_TOKEN}),
                         f"The Jira token for {CLOUD} was refused. Connect the account again.")
        self.assertFalse(os.path.exists(os.path.join(self.data, "jira")))

        self.assertEqual(app.ok("add_jira_account", {**add, "token": f"  {GOOD_TOKEN}\n"}), ACCOUNT)
        self.assertEqual(mode_of(os.path.join(self.data, "jira")), 0o700)
        self.assertEqual(mode_of(self.jira_file(CLOUD)), 0o600)
        self.assertEqual(os.listdir(os.path.join(self.data, "jira")), [f"{CLOUD}.json"])
        with open(self.jira_file(CLOUD)) as f:
            stored = json.load(f)
        self.assertLessEqual(abs(stored.pop("projects_checked") - time.time()), 120)
        self.assertEqual(stored, {"kind": "cloud", "base_url": f"https://{CLOUD}", "login": "Ann Example",
                                  "email": EMAIL, "token": GOOD_TOKEN, "projects": ["AB", "CD", "OLD"]})
        asked = self.fake.requests("/rest/api/3/myself")
        self.assertEqual([forge_e2e.header(r, "authorization") for r in asked],
                         [[basic(EMAIL, REFUSED_TOKEN)], [basic(EMAIL, GOOD_TOKEN)]])
        for request in asked:
            self.assertEqual(forge_e2e.header(request, "accept"), ["application/json"])
            self.assertEqual(forge_e2e.header(request, "user-agent"), ["vantrel/0.1"])
        self.assertEqual(app.ok("list_jira_accounts"), [ACCOUNT])

        self.assertEqual(app.ok("get_jira_issue", {"host": CLOUD, "key": "AB-7"}), {
            "key": "AB-7", "summary": "Fix the login", "issueType": "Bug", "status": "In Progress",
            "statusCategory": "indeterminate", "assignee": "Ann Example", "priority": "High",
            "updated": 1709630430, "url": f"https://{CLOUD}/browse/AB-7"})
        [issue_request] = self.fake.requests("/rest/api/3/issue/AB-7")
        self.assertEqual(issue_request["query"], f"fields={ISSUE_FIELDS}")
        self.assertEqual(forge_e2e.header(issue_request, "authorization"), [basic(EMAIL, GOOD_TOKEN)])

        portal = {"kind": "data_center", "baseUrl": f"https://{PORTAL}/jira/", "email": None, "token": PORTAL_TOKEN}
        self.assertEqual(app.error("add_jira_account", portal),
                         f"Could not read the {PORTAL} response: expected value at line 1 column 1")
        [portal_request] = self.fake.requests("/jira/rest/api/2/myself")
        self.assertEqual(forge_e2e.header(portal_request, "authorization"), [f"Bearer {PORTAL_TOKEN}"])
        self.assertEqual(os.listdir(os.path.join(self.data, "jira")), [f"{CLOUD}.json"])
        self.assertEqual(app.ok("list_jira_accounts"), [ACCOUNT])

        # The tokens went to the sites and into the account file, nowhere else.
        self.quit()
        tokens = (GOOD_TOKEN, REFUSED_TOKEN, PORTAL_TOKEN, basic(EMAIL, GOOD_TOKEN).split()[1])
        for token in tokens:
            self.assertNotIn(token, "\n".join(app.raw))
            self.assertNotIn(token, app.log_text())
            self.assertNotIn(token, app.stderr_text())
        self.assert_private(tokens)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: host_e2e.py PATH-TO-VANTREL PATH-TO-FAKE_FORGE_SERVER")
    bridge_e2e.BINARY = os.path.abspath(sys.argv.pop(1))
    forge_e2e.FAKE_FORGE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
