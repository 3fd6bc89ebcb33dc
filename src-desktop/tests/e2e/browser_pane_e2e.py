#!/usr/bin/env python3
"""The browser pane on the real binary, driven over its bridge as the front end drives it.

Usage: browser_pane_e2e.py PATH-TO-VANTREL

Showing the pane on a loopback address makes the pane window, attached to the main window, and
reports its page load to the main window as it starts and as it ends; a public address is refused
and changes nothing; "automation_result" always refuses; Quit ends with {"exit": 0}.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_e2e  # noqa: E402  (the bridge driver)

ANSWER_LIMIT = bridge_e2e.ANSWER_LIMIT
BOUNDS = {"x": 10, "y": 20, "width": 640, "height": 480}
PAGE = "http://127.0.0.1:4173/"


def navigated(line):
    return line.get("event") == "browser-pane:navigated"


class BrowserPane(unittest.TestCase):
    def test_show_reports_loads_to_the_main_window_and_refuses_public_sites(self):
        app = bridge_e2e.App()
        self.addCleanup(app.finish)
        app.window_state("main", ANSWER_LIMIT, "the main window")

        self.assertIsNone(app.call("browser_pane_show", {"url": PAGE, "bounds": BOUNDS}).get("ok", "missing"))
        started = app.wait_for(lambda l: navigated(l) and l["payload"]["loading"], ANSWER_LIMIT, "the load's start")
        finished = app.wait_for(lambda l: navigated(l) and not l["payload"]["loading"], ANSWER_LIMIT, "the load's end")
        for line in (started, finished):
            self.assertEqual(line["target"], "main", line)
            self.assertEqual(line["payload"]["url"], PAGE, line)
        self.assertLess(app.seen.index(started), app.seen.index(finished))
        app.window_state("browser-pane", ANSWER_LIMIT, "the pane attached", visible=True, parent="main", url=PAGE)

        refused = app.call("browser_pane_show", {"url": "https://example.com/", "bounds": BOUNDS})
        self.assertEqual(refused.get("error"), "browser_pane_local_only")
        self.assertEqual(app.call("automation_result", {"text": ""}).get("error"), "Automation is off.")
        earlier = {id(line) for line in app.seen}
        self.assertIsNone(app.call("browser_pane_hide").get("ok", "missing"))
        hidden = app.wait_for(
            lambda l: id(l) not in earlier and l.get("window") == "browser-pane" and l.get("visible") is False,
            ANSWER_LIMIT, "the pane hidden")
        self.assertNotIn("parent", hidden)
        self.assertEqual(hidden["url"], PAGE)
        self.assertEqual(len([l for l in app.seen if navigated(l)]), 2, "nothing else loaded in the pane")

        app.send({"menu": "torva-quit"})
        line, code = app.wait_exit()
        self.assertEqual((line, code), ({"exit": 0}, 0))
        self.assertEqual(app.bad_lines, [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: browser_pane_e2e.py PATH-TO-VANTREL")
    bridge_e2e.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
