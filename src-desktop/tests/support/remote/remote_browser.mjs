// A user's Chromium on a running remote server: loads the interface, signs in from the page, opens
// the socket from the page, and tries the socket from places that must not have it (a page of
// another loopback origin, a sandboxed render frame) and a frame of the interface in another origin's
// page. Prints one JSON object of what the browser saw.
//
//   node remote_browser.mjs <server base URL> <access token> <render path>
//
// The render path names a stored page ("/api/render/<thread>/<page>.html") whose script tries the
// socket and posts {"opened":bool,"code":<close code>} to its parent. Headless, on /usr/bin/chromium
// (or $CHROMIUM); never downloads a browser.

import http from 'node:http';
import { chromium } from 'playwright-core';

const [base, token, renderPath] = process.argv.slice(2);
if (!base || !token || !renderPath) {
  process.stderr.write('usage: node remote_browser.mjs <base URL> <token> <render path>\n');
  process.exit(2);
}
const socketUrl = base.replace(/^http/, 'ws') + '/api/ws';
// Generous for a loaded machine: a socket that is refused fails at once, one that opens says so.
const SOCKET_LIMIT_MS = 20000;

// Runs in a page: opens the socket and settles with whether it opened, its first message and, when
// a call is given, the message that follows sending it.
function trySocket([url, limit, call]) {
  return new Promise((resolve) => {
    let opened = false;
    const received = [];
    const socket = new WebSocket(url);
    const timer = setTimeout(() => {
      socket.close();
      resolve({ opened, first: received[0] ?? null, timedOut: true });
    }, limit);
    socket.onopen = () => {
      opened = true;
    };
    socket.onmessage = (event) => {
      received.push(String(event.data));
      if (call && received.length === 1) {
        socket.send(JSON.stringify(call));
        return;
      }
      clearTimeout(timer);
      socket.close();
      resolve(call ? { opened, first: received[0], answer: received[1] } : { opened, first: received[0] });
    };
    socket.onclose = (event) => {
      clearTimeout(timer);
      resolve({ opened, first: null, code: event.code });
    };
  });
}

const pause = (tab, ms) => tab.evaluate((wait) => new Promise((resolve) => setTimeout(resolve, wait)), ms);

const other = http.createServer((request, response) => {
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end('<!DOCTYPE html><html><body><p>Another site on this machine.</p></body></html>');
});
await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox'],
});
const result = {};
try {
  const context = await browser.newContext();
  const tab = await context.newPage();
  const violations = [];
  const errors = [];
  // The binding and the init script come from the driver, which the page's policy does not govern.
  await tab.exposeFunction('__reportViolation', (v) => violations.push(v));
  await tab.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__reportViolation({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample }));
  });
  tab.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });

  const loaded = await tab.goto(`${base}/remote/`, { waitUntil: 'load' });
  await pause(tab, 300);
  result.load = { status: loaded.status(), violations: [...violations], errors: [...errors] };

  // A script the page inserts itself: the policy's hashes do not cover it.
  violations.length = 0;
  await tab.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__insertedRan = true;';
    document.body.appendChild(script);
  });
  await pause(tab, 300);
  result.inserted = { ran: await tab.evaluate(() => window.__insertedRan === true), violations: [...violations] };

  // Sign-in as the interface does it: the token posted from the page.
  result.signIn = await tab.evaluate(async (secret) => {
    const response = await fetch('/api/session', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token: secret }),
    });
    return response.status;
  }, token);
  result.socket = await tab.evaluate(trySocket, [socketUrl, SOCKET_LIMIT_MS, { id: 1, command: 'remote_probe' }]);

  // The session cookie: stored, sent, yet out of reach of a script even under its own path.
  const cookies = await context.cookies();
  result.cookies = cookies.map((c) => ({ name: c.name, path: c.path, httpOnly: c.httpOnly, sameSite: c.sameSite }));
  const api = await context.newPage();
  // The session route answers a document under the cookie's own path.
  await api.goto(`${base}/api/session`);
  result.underApi = await api.evaluate(async () => {
    const session = await fetch('/api/session');
    return { documentCookie: document.cookie, session: await session.json() };
  });
  await api.close();

  // A page of another origin on the same machine: the browser sends the cookie (same site), the
  // server refuses the origin.
  const foreign = await context.newPage();
  const foreignErrors = [];
  foreign.on('console', (message) => {
    if (message.type() === 'error') foreignErrors.push(message.text());
  });
  await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
  result.otherOrigin = await foreign.evaluate(trySocket, [socketUrl, SOCKET_LIMIT_MS]);
  await pause(foreign, 300);
  result.otherOrigin.errors = [...foreignErrors];
  // Nor may it frame the interface (a click-jacking frame).
  foreignErrors.length = 0;
  await foreign.evaluate(
    (url) =>
      new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.onload = resolve;
        frame.src = url;
        document.body.appendChild(frame);
        setTimeout(resolve, 10000);
      }),
    `${base}/remote/`,
  );
  await pause(foreign, 300);
  const interfaceFrames = foreign.frames().filter((f) => f !== foreign.mainFrame() && f.url().startsWith(base));
  result.otherOrigin.framed = { interfaceFrames: interfaceFrames.length, errors: [...foreignErrors] };
  await foreign.close();

  // A stored render page in its frame of the interface: scripts run, the socket stays shut.
  errors.length = 0;
  result.renderFrame = await tab.evaluate(
    ([path, limit]) =>
      new Promise((resolve) => {
        const timer = setTimeout(() => resolve({ reported: false }), limit);
        window.addEventListener('message', (event) => {
          clearTimeout(timer);
          resolve({ reported: true, origin: event.origin, ...event.data });
        });
        const frame = document.createElement('iframe');
        frame.src = path;
        document.body.appendChild(frame);
      }),
    [renderPath, SOCKET_LIMIT_MS * 2],
  );
  await pause(tab, 300);
  result.renderFrame.errors = [...errors];
  await context.close();
} finally {
  await browser.close();
  other.close();
}
process.stdout.write(JSON.stringify(result));
