// A browser session against a running server: headless Chromium loads a
// small page from an allowed origin; the page logs in through the API (a
// cross-origin request), opens /ws with the token and joins a device's room.
// Once it has joined this prints "READY"; then something must publish a
// reading of that device. Exits 0 when the page has seen it arrive as
// "telemetry" and as "telemetry.all", 1 otherwise.
//
// Settings (environment): API (http://127.0.0.1:PORT), DEVICE_KEY, USERNAME,
// PASSWORD, CHROMIUM (default /usr/bin/chromium), TIMEOUT_MS (default 30000).
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const api = process.env.API;
const deviceKey = process.env.DEVICE_KEY ?? 'e2e-board-1';
const username = process.env.USERNAME ?? 'admin';
const password = process.env.PASSWORD ?? 'mave@406';
const timeoutMs = Number(process.env.TIMEOUT_MS ?? 30000);

const page = `<!doctype html>
<meta charset="utf-8">
<title>cocoon live</title>
<pre id="log"></pre>
<script>
window.seen = [];
window.joined = false;
window.failure = null;
function log(line) { document.getElementById('log').textContent += line + '\\n'; }
window.start = async function (api, deviceKey, username, password) {
  try {
    const r = await fetch(api + '/api/v1/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username, password }),
    });
    if (r.status !== 200) throw new Error('login answered ' + r.status);
    const { accessToken } = await r.json();
    const ws = new WebSocket(api.replace(/^http/, 'ws') + '/ws?token=' + encodeURIComponent(accessToken));
    ws.onmessage = (m) => {
      const frame = JSON.parse(m.data);
      log(m.data);
      if (frame.event === 'auth.ok') ws.send(JSON.stringify({ event: 'subscribe.device', deviceKey }));
      else if (frame.event === 'auth.fail') window.failure = 'auth.fail';
      else if (frame.event === 'subscribed') window.joined = true;
      else if (frame.data && frame.data.deviceKey === deviceKey) window.seen.push(frame.event);
    };
    ws.onclose = (e) => { if (!window.failure) window.failure = 'closed ' + e.code; };
  } catch (e) {
    window.failure = String(e);
  }
};
</script>`;

// The page must come from an origin the server allows; 127.0.0.1:5174 may be
// busy with another run for a moment, so wait for it, then try the other.
async function servePage() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  const deadline = Date.now() + 60000;
  for (;;) {
    for (const port of [5174, 3000]) {
      const ok = await new Promise((resolve) => {
        server.once('error', () => resolve(false));
        server.listen(port, '127.0.0.1', () => resolve(true));
      });
      if (ok) return { server, origin: `http://127.0.0.1:${port}` };
    }
    if (Date.now() > deadline) throw new Error('no allowed origin port is free');
    await new Promise((r) => setTimeout(r, 500));
  }
}

const profile = mkdtempSync(join(tmpdir(), 'cocoon-chromium-'));
let context;
let status = 1;
const { server, origin } = await servePage();
try {
  context = await chromium.launchPersistentContext(profile, {
    headless: true,
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    // The machine has no network: without these Chromium waits on refused
    // connections of its own (updates, sync, QUIC probes).
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    timeout: timeoutMs,
  });
  const tab = context.pages()[0] ?? await context.newPage();
  await tab.goto(origin + '/', { timeout: timeoutMs });
  await tab.evaluate(([a, d, u, p]) => window.start(a, d, u, p), [api, deviceKey, username, password]);
  await tab.waitForFunction(() => window.joined || window.failure, null, { timeout: timeoutMs });
  const failure = await tab.evaluate(() => window.failure);
  if (failure) throw new Error(failure);
  console.log('READY');
  await tab.waitForFunction(
    () => window.failure || (window.seen.includes('telemetry') && window.seen.includes('telemetry.all')),
    null, { timeout: timeoutMs });
  const seen = await tab.evaluate(() => window.seen);
  const late = await tab.evaluate(() => window.failure);
  if (late) throw new Error(late);
  // In each reading's pair the room frame comes first.
  if (seen[0] !== 'telemetry') throw new Error('frames in the wrong order: ' + seen.join(','));
  console.log('SEEN ' + seen.join(','));
  status = 0;
} catch (e) {
  console.log('FAILED ' + (e && e.message ? e.message : e));
} finally {
  if (context) await context.close().catch(() => {});
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
