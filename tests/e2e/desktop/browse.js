// The person at the browser: headless Chromium (playwright-core, installed
// beside the connection tests' viewer) opens a page of the fake platform (its
// viewer page, or the page that approves a sign-in code) and reports what the
// page shows, as JSON lines on stdout:
//   {type:"browser", pid} {type:"page", url, text} {type:"state", state, detail, frames}
//   {type:"saved", path} {type:"error", text}
// "page" comes once the page has loaded and again after each click; "state"
// is the viewer page's own (window.viewer) whenever it changes.
// Commands, a line each on stdin: "end" presses the viewer's End button;
// "click NAME" presses the button named NAME and waits for what it loads;
// "screenshot PATH" saves the page; "quit" (or the end of stdin) closes the
// browser.
// Usage: node browse.js URL
'use strict';
const path = require('path');
const readline = require('readline');
const { chromium } = require(require.resolve('playwright-core', {
  paths: [path.join(__dirname, '../../../torvex-server/tests/connection/viewer')],
}));

const out = obj => process.stdout.write(JSON.stringify(obj) + '\n');

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.TORVEX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
           '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
  });
  out({ type: 'browser', pid: browser.process ? browser.process()?.pid : null });
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  page.on('pageerror', e => out({ type: 'error', text: String(e) }));
  const shown = async () => out({ type: 'page', url: page.url(), text: await page.innerText('body') });
  await page.goto(process.argv[2]);
  await shown();
  let last = '';
  const poll = setInterval(async () => {
    try {
      const v = await page.evaluate(() => ({ state: viewer.state, detail: viewer.detail, frames: viewer.frames }));
      // Frame counts change all the time: report the first one and state changes.
      const key = v.state + '|' + v.detail + '|' + (v.frames > 0);
      if (key !== last) { last = key; out({ type: 'state', ...v }); }
    } catch (e) { /* the page is navigating or closing */ }
  }, 200);
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    try {
      if (line === 'end') await page.click('#end');
      else if (line.startsWith('click ')) {
        await page.getByRole('button', { name: line.slice(6), exact: true }).click();
        await page.waitForLoadState();
        await shown();
      }
      else if (line.startsWith('screenshot ')) { await page.screenshot({ path: line.slice(11) }); out({ type: 'saved', path: line.slice(11) }); }
      else if (line === 'quit') break;
    } catch (e) { out({ type: 'error', text: String(e) }); }
  }
  clearInterval(poll);
  await browser.close().catch(() => {});
  process.exit(0);
})().catch(e => { out({ type: 'error', text: String(e) }); process.exit(1); });
