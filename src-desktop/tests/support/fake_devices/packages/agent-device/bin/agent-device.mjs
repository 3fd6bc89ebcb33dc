// A fake agent-device for the device tests, run with the real Node.js through the launcher the
// application writes. Every call appends {"argv", "cwd", "stateDir", "noUpdateNotifier"} as one JSON
// line to "calls.jsonl" in AGENT_DEVICE_STATE_DIR; "daemon stop" also removes "daemon.json" there.

import fs from "node:fs";
import path from "node:path";

const args = process.argv.slice(2);
const stateDir = process.env.AGENT_DEVICE_STATE_DIR;
fs.mkdirSync(stateDir, { recursive: true });
fs.appendFileSync(
  path.join(stateDir, "calls.jsonl"),
  JSON.stringify({
    argv: args,
    cwd: process.cwd(),
    stateDir,
    noUpdateNotifier: process.env.AGENT_DEVICE_NO_UPDATE_NOTIFIER ?? null,
  }) + "\n",
);
if (args[0] === "daemon" && args[1] === "stop") fs.rmSync(path.join(stateDir, "daemon.json"), { force: true });
