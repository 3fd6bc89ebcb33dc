// A fake preview hub for the device tests, run with the real Node.js.
//
// It listens on 127.0.0.1 at the "--port" given, answers GET /readyz with 200, serves each stream
// helper's stream at GET /vendor/serve-sim/helper/<device id>/stream.mjpeg by passing on the
// helper's own (found through "server-<device id>.json" in SERVE_SIM_STATE_DIR), and writes what it
// was started with to "hub.json" there: {"argv" (its script first), "cwd", "pid", "path"}.
// "fake-hub.json" beside "package.json" (written by a test into the installed package) changes
// that: {"ready": false} never becomes ready, {"exit": code} ends at once.
// It ends by itself once the process that started it is gone, so no test leaves it behind.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const port = Number(args[args.indexOf("--port") + 1]);
const stateDir = process.env.SERVE_SIM_STATE_DIR;
const packageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

let config = {};
try {
  config = JSON.parse(fs.readFileSync(path.join(packageDir, "fake-hub.json"), "utf8"));
} catch {}
if (config.exit !== undefined) process.exit(config.exit);

fs.writeFileSync(
  path.join(stateDir, "hub.json"),
  JSON.stringify({ argv: process.argv.slice(1), cwd: process.cwd(), pid: process.pid, path: process.env.PATH ?? null }),
);

function passOnStream(device, response) {
  let helper;
  try {
    helper = JSON.parse(fs.readFileSync(path.join(stateDir, `server-${device}.json`), "utf8"));
  } catch {
    response.writeHead(404);
    response.end();
    return;
  }
  const upstream = http.get({ host: "127.0.0.1", port: helper.port, path: "/stream.mjpeg" }, (answer) => {
    response.writeHead(answer.statusCode, answer.headers);
    response.flushHeaders();
    answer.pipe(response);
    // A helper that goes away ends the stream it served.
    answer.on("close", () => response.destroy());
  });
  upstream.on("error", () => response.destroy());
  response.on("close", () => upstream.destroy());
}

const server = http.createServer((request, response) => {
  const stream = /^\/vendor\/serve-sim\/helper\/([^/]+)\/stream\.mjpeg$/.exec(request.url);
  if (request.method === "GET" && stream) {
    passOnStream(stream[1], response);
    return;
  }
  if (request.method === "GET" && request.url === "/readyz" && config.ready !== false) {
    response.writeHead(200, { "content-type": "text/plain" });
    response.end("ok");
    return;
  }
  response.writeHead(config.ready === false && request.url === "/readyz" ? 503 : 404);
  response.end();
});
server.listen(port, "127.0.0.1");

const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 200).unref();
