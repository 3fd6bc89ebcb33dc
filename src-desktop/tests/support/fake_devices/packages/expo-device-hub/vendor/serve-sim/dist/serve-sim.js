// A fake stream helper for the device tests, run with the real Node.js.
//
// As the stream helper ("serve-sim.js <device id> ... --port <port> ..."): it listens on 127.0.0.1
// at that port, serves GET /stream.mjpeg as a Motion-JPEG multipart stream of made-up pictures
// (each FF D8, a four-byte picture number, filler, FF D9), and then reports itself ready by writing
// "server-<device id>.json" ({"device", "pid", "port"}) into SERVE_SIM_STATE_DIR.
// "fake-helper.json" beside the package's "package.json" (written by a test) changes that:
//   "fps" (default 30), "bytes" per picture (default 2048), "frames" to send before going silent,
//   "mode": "good" | "badType" | "badBoundary" | "zeroLength" | "notJpeg" | "exit" (ends the
//   process after "frames") | "neverReady" (never writes its report).
// As the permissions tool ("serve-sim.js permissions <decision> notifications <app> -d <device>"):
// it appends its arguments as one JSON line to "helper-calls.jsonl" beside "package.json".
// It ends by itself once the process that started it is gone.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const args = process.argv.slice(2);
const packageDir = path.resolve(__dirname, "..", "..", "..");

if (args[0] === "permissions") {
  fs.appendFileSync(path.join(packageDir, "helper-calls.jsonl"), JSON.stringify(args) + "\n");
  process.exit(0);
}

let config = {};
try {
  config = JSON.parse(fs.readFileSync(path.join(packageDir, "fake-helper.json"), "utf8"));
} catch {}
const device = args[0];
const port = Number(args[args.indexOf("--port") + 1]);
const fps = config.fps ?? 30;
const size = Math.max(config.bytes ?? 2048, 8);
const mode = config.mode ?? "good";

function picture(number) {
  const bytes = Buffer.alloc(size, 0x20);
  bytes[0] = 0xff;
  bytes[1] = 0xd8;
  bytes.writeUInt32BE(number, 2);
  bytes[size - 2] = 0xff;
  bytes[size - 1] = 0xd9;
  if (mode === "notJpeg") bytes[1] = 0x00;
  return bytes;
}

function part(number) {
  const body = picture(number);
  const boundary = mode === "badBoundary" ? "--frameX" : "--frame";
  const length = mode === "zeroLength" ? 0 : body.length;
  return Buffer.concat([
    Buffer.from(`${boundary}\r\nContent-Type: image/jpeg\r\nContent-Length: ${length}\r\n\r\n`),
    body,
    Buffer.from("\r\n"),
  ]);
}

const server = http.createServer((request, response) => {
  if (request.url !== "/stream.mjpeg") {
    response.writeHead(404);
    response.end();
    return;
  }
  const boundary = mode === "badType" ? "other" : "frame";
  response.writeHead(200, { "content-type": `multipart/x-mixed-replace; boundary=${boundary}` });
  response.flushHeaders();
  let sent = 0;
  const timer = setInterval(() => {
    if (config.frames !== undefined && sent >= config.frames) {
      if (mode === "exit") process.exit(0);
      return;
    }
    response.write(part(++sent));
  }, 1000 / fps);
  request.on("close", () => clearInterval(timer));
});

server.listen(port, "127.0.0.1", () => {
  if (mode === "neverReady") return;
  const report = path.join(process.env.SERVE_SIM_STATE_DIR, `server-${device}.json`);
  fs.writeFileSync(report, JSON.stringify({ device, pid: process.pid, port, argv: args }));
});

const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 200).unref();
