// Loads one page in the machine's Chromium under a given content-security policy and reports what
// the browser refused, so that a test compares a computed policy with what a browser enforces.
//
//   node csp_check.mjs <export folder> <page file> <policy file>
//
// Serves the page at http://127.0.0.1:<port>/remote/ with the policy as its Content-Security-Policy
// header, and every other path from the export folder (the page's own script and style files).
// Prints {"violations":[{"directive","blocked","sample"}...],"errors":[console errors...]} once the
// page has loaded. Headless, on /usr/bin/chromium (or $CHROMIUM); never downloads a browser.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [root, pageFile, policyFile] = process.argv.slice(2);
if (!root || !pageFile || !policyFile) {
  process.stderr.write('usage: node csp_check.mjs <export folder> <page file> <policy file>\n');
  process.exit(2);
}
const page = fs.readFileSync(pageFile);
const policy = fs.readFileSync(policyFile, 'utf8');
const exportRoot = path.resolve(root);
const types = { '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.html': 'text/html' };

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  if (url.pathname === '/remote/') {
    response.writeHead(200, { 'Content-Type': 'text/html', 'Content-Security-Policy': policy });
    response.end(page);
    return;
  }
  const file = path.resolve(exportRoot, '.' + path.posix.normalize(decodeURIComponent(url.pathname)));
  if (!file.startsWith(exportRoot + path.sep)) {
    response.writeHead(404);
    response.end();
    return;
  }
  fs.readFile(file, (error, data) => {
    if (error) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(data);
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox'],
});
try {
  const tab = await browser.newPage();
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
  await tab.goto(`http://127.0.0.1:${server.address().port}/remote/`, { waitUntil: 'load' });
  // Reports travel through the binding asynchronously: let those of the load arrive.
  await tab.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
  process.stdout.write(JSON.stringify({ violations, errors }));
} finally {
  await browser.close();
  server.close();
}
