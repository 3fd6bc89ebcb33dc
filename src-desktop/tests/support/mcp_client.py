#!/usr/bin/env python3
"""A small MCP client over standard input and output, for tests of tool-server declarations.

Called as: mcp_client.py DECLARATION_JSON. The declaration is {"command", "args", "env"} (env a
list of [name, value]). It serves one page on 127.0.0.1, starts the server, initializes, lists the
tools, calls "navigate_page" with the page's address (opening a page with "new_page" first when
the server offers it), and prints one JSON object: {"tools": [names], "page": address,
"navigate": the call's result}. Any failure exits non-zero with the reason on standard error.
"""

import http.server
import json
import os
import subprocess
import sys
import threading

PAGE = b"<!doctype html><title>Vantrel test page</title><p>hello"


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def main():
    declared = json.loads(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = f"http://127.0.0.1:{server.server_address[1]}/page.html"

    env = dict(os.environ)
    env.update({name: value for name, value in declared["env"]})
    proc = subprocess.Popen([declared["command"], *declared["args"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=env, text=True)
    next_id = [0]

    def request(method, params):
        next_id[0] += 1
        proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": next_id[0], "method": method, "params": params}) + "\n")
        proc.stdin.flush()
        while True:
            line = proc.stdout.readline()
            if not line:
                sys.exit(f"the server ended before answering {method}")
            message = json.loads(line)
            if message.get("id") == next_id[0]:
                if "error" in message:
                    sys.exit(f"{method} failed: {message['error']}")
                return message["result"]

    try:
        request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                               "clientInfo": {"name": "vantrel-test", "version": "1"}})
        proc.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
        proc.stdin.flush()
        tools = [tool["name"] for tool in request("tools/list", {})["tools"]]
        if "new_page" in tools:
            request("tools/call", {"name": "new_page", "arguments": {"url": page}})
        navigate = request("tools/call", {"name": "navigate_page", "arguments": {"url": page}})
        print(json.dumps({"tools": tools, "page": page, "navigate": navigate}))
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        server.shutdown()


main()
