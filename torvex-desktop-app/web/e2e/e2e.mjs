// Drives the built pages in headless Chromium with a mock of the shell's
// bridge installed in each page, and checks what the pages show and which
// commands they send. The pages are served with the same kind
// of policy the shell sends: scripts from the app itself and the page's
// inline bootstrap by hash, nothing else inline.
// Usage: node e2e/e2e.mjs BUILT_PAGES_DIR
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import { installMockBridge } from '../test-support/mock-bridge.js';

const root = process.argv[2];
if (!root) {
  console.error('usage: e2e.mjs BUILT_PAGES_DIR');
  process.exit(2);
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
const index = await readFile(join(root, 'index.html'), 'utf8');
const inline = [...index.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
  (m) => `'sha256-${createHash('sha256').update(m[1]).digest('base64')}'`,
);
const policy = `default-src 'self'; script-src 'self' ${inline.join(' ')}; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; object-src 'none'; base-uri 'none'`;

// Requests are answered inside the browser's request interception, as the
// shell answers its own scheme: no socket is opened, so the network changes
// that other programs on the machine make cannot abort a page load.
const base = 'http://127.0.0.1:9';
async function serve(route) {
  const path = normalize(decodeURIComponent(new URL(route.request().url()).pathname)).replace(/^(\.\.[/\\])+/, '');
  let body;
  let type = 'text/html';
  try {
    body = await readFile(join(root, path));
    type = types[extname(path)] ?? 'application/octet-stream';
  } catch {
    body = Buffer.from(index);
  }
  await route.fulfill({ status: 200, body, headers: { 'content-type': type, 'content-security-policy': policy } });
}

const running = {
  state: 'running',
  identity: { compute_id: 'c0ffee12-aaaa', org_id: 'o1', workspace_id: 'w1', public_nkey: 'UKEY', api_origin: 'https://p.example' },
};
// What a back end that has nothing to tell answers.
const quietAnswers = {
  live_sessions: [],
  pending_consent: [],
  host_capabilities: [],
  reachability: 'unknown',
  update_state: { phase: 'idle', version: null, notes: null, lastCheckedUnixMs: null, failure: null },
};
const runningAnswers = {
  ...quietAnswers,
  compute_status: running,
  local_policy: { host_access: 'allowed', container_execution: 'blocked' },
  app_preferences: { launch_at_login: true },
  live_sessions: [],
  machine_description: {
    compute: { id: 'c', name: 'Studio' },
    organization: { id: 'o', name: 'Acme' },
    workspace: { id: 'w', name: 'Design' },
    owner: { userId: 'u', displayName: 'Ada', email: 'ada@example.com' },
  },
  pending_consent: [],
  host_capabilities: [{ kind: 'desktop_capture', version: '1' }],
  capture_permissions: { screen_recording: true, accessibility: true },
  reachability: 'reachable',
  update_state: { phase: 'idle', version: null, notes: null, lastCheckedUnixMs: null, failure: null },
  app_version: '1.1.0',
  container_engine: { name: 'Docker', or_another: false, denied: false },
};

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--headless=new'] });
const problems = [];
const started = Date.now();

async function open(route, answers, viewport = { width: 560, height: 700 }, { clock = false } = {}) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(20000);
  await context.route('**/*', serve);
  const page = await context.newPage();
  // The page's timers under the test's hand, where a check must land inside
  // a short window that a loaded machine would otherwise let pass.
  if (clock) await page.clock.install();
  page.on('pageerror', (e) => problems.push(`${route}: ${e.stack ?? e}`));
  page.on('console', (m) => {
    // The error page's own report of a missing route is expected.
    if (m.type() === 'error' && !m.text().includes('Not found: /nowhere')) problems.push(`${route}: console: ${m.text()}`);
  });
  await page.addInitScript(installMockBridge, answers);
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__violations ??= []).push(e.violatedDirective);
    });
  });
  await page.goto(base + route);
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__mock.callsOf(c), cmd);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const settle = (page, cmd, outcome) => page.evaluate(([c, o]) => window.__mock.settle(c, o), [cmd, outcome]);
const text = (page, selector) => page.locator(selector).first().innerText();
const button = (page, name) => page.getByRole('button', { name, exact: true });

async function finish(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations ?? []), [], 'the page broke its policy');
  await page.context().close();
}

const scenarios = {
  async 'spinner until the status is known'() {
    const page = await open('/', { ...runningAnswers, compute_status: { hold: true } });
    await page.getByRole('status', { name: 'Loading' }).waitFor();
    assert.equal(await page.locator('nav a').count(), 0);
    await emit(page, 'compute://status', running);
    await page.getByRole('link', { name: 'Home' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Home' }).getAttribute('aria-current'), 'page');
    assert.equal(await text(page, '[data-testid=machine-name]'), 'Studio');
    assert.equal(await text(page, '[data-testid=machine-place]'), 'Acme / Design');
    await finish(page);
  },

  async 'wizard: sign in, choose a workspace, join'() {
    const page = await open('/', {
      ...quietAnswers,
      compute_status: { state: 'not_enrolled' },
      begin_sign_in: { user_code: 'ABCD-EFGH', verification_uri: 'https://console.example/device' },
      complete_sign_in: { hold: true },
    });
    assert.equal(await text(page, 'h1'), 'Connect this machine');
    assert.equal(await text(page, 'header'), 'Torvex');
    await button(page, 'Continue').click();
    await page.getByTestId('user-code').waitFor();
    assert.equal(await text(page, '[data-testid=user-code]'), 'ABCD-EFGH');
    assert.equal(await text(page, '[data-testid=step]'), 'Step 2 of 3 · Sign in');
    assert.deepEqual(await calls(page, 'begin_sign_in'), [{}]);
    await settle(page, 'complete_sign_in', {
      email: 'ada@example.com', display_name: 'Ada', default_machine_name: 'ada-desk', more_workspaces_exist: false,
      workspaces: [
        { org_id: 'o1', org_name: 'Acme', workspace_id: 'w1', workspace_name: 'Design' },
        { org_id: 'o2', org_name: 'Beta', workspace_id: 'w2', workspace_name: 'Ops' },
      ],
    });
    await page.getByLabel('Machine name').waitFor();
    assert.equal(await page.getByLabel('Machine name').inputValue(), 'ada-desk');
    assert.equal(await page.evaluate(() => document.querySelector('#machine-name').dispatchEvent(
      new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))), true, 'text fields keep their menu');
    // The browser's own form check stops an empty name.
    await page.getByLabel('Machine name').fill('');
    await button(page, 'Join').click();
    assert.deepEqual(await calls(page, 'enroll_in_workspace'), []);
    await page.getByLabel('Machine name').fill(' Studio ');
    await page.getByLabel('Workspace').selectOption({ label: 'Beta / Ops' });
    await button(page, 'Join').click();
    await page.waitForFunction(() => window.__mock.callsOf('enroll_in_workspace').length === 1);
    assert.deepEqual(await calls(page, 'enroll_in_workspace'), [{ orgId: 'o2', workspaceId: 'w2', machineName: 'Studio' }]);
    await page.evaluate((a) => Object.assign(window.__mock.answers, a), runningAnswers);
    await emit(page, 'compute://status', running);
    await emit(page, 'compute://policy', runningAnswers.local_policy);
    await emit(page, 'compute://reachability', 'reachable');
    await page.getByRole('link', { name: 'Settings' }).waitFor();
    await page.getByTestId('headline').waitFor();
    await finish(page);
  },

  async 'consent: allow is locked for 500 ms, deny answers, the dialog waits for the back end'() {
    const page = await open('/', runningAnswers, undefined, { clock: true });
    await page.getByTestId('headline').waitFor();
    // The lock's 500 ms pass only when the test says so.
    await page.clock.pauseAt(Date.now() + 1000);
    const pageNow = () => page.evaluate(() => Date.now());
    const start = await pageNow();
    const request = (id) => ({
      request_id: id, session_id: `s${id}`, viewer_name: 'Bo', viewer_email: null,
      capabilities: ['view', 'input'], expires_at_unix_ms: start + 30000,
    });
    await emit(page, 'compute://consent', [request(7)]);
    await page.getByRole('dialog', { name: 'Bo wants to view this desktop' }).waitFor();
    const clicked = await page.evaluate(() => {
      const allow = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Allow');
      allow.click();
      return allow.disabled;
    });
    assert.equal(clicked, true);
    await page.keyboard.press('Enter');
    await page.clock.runFor(100);
    assert.deepEqual(await calls(page, 'decide_consent'), []);
    await page.clock.runFor(400);
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Deny');
    await page.keyboard.press('Escape');
    await button(page, 'Deny').click();
    assert.deepEqual(await calls(page, 'decide_consent'), [{ requestId: 7, approved: false }]);
    assert.equal(await page.getByRole('dialog').count(), 1, 'the dialog stays until the back end withdraws the request');
    await emit(page, 'compute://consent', [request(8)]);
    await page.clock.runFor(600);
    await button(page, 'Allow').click();
    assert.deepEqual((await calls(page, 'decide_consent')).at(-1), { requestId: 8, approved: true });
    await page.clock.resume();
    await emit(page, 'compute://consent', []);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await finish(page);
  },

  async 'failure screen: repair, then forget'() {
    const page = await open('/', {
      ...quietAnswers,
      compute_status: { state: 'failed', failure: { code: 'identityRejected', detail: 'HTTP 401 from /presence' }, needs_recovery: true },
      recover: { error: { code: 'grantRejected', detail: 'used' } },
      sign_out: { hold: true },
    });
    await page.getByTestId('failure-heading').waitFor();
    assert.match(await text(page, '[data-testid=failure-heading]'), /^The server no longer accepts this machine/);
    await page.getByLabel('Recovery grant').fill(' rg-1 ');
    await button(page, 'Repair this machine').click();
    await page.getByTestId('failure-error').waitFor();
    assert.deepEqual(await calls(page, 'recover'), [{ grant: 'rg-1' }]);
    assert.equal(await page.getByLabel('Recovery grant').inputValue(), ' rg-1 ');
    await page.getByText('What the log says').click();
    assert.equal(await text(page, '[data-testid=failure-detail]'), 'HTTP 401 from /presence');
    await button(page, 'Forget this machine and set it up again').click();
    await button(page, 'Forget it').click();
    assert.equal(await button(page, 'Keep trying').isDisabled(), true);
    assert.deepEqual(await calls(page, 'sign_out'), [{}]);
    await settle(page, 'sign_out', null);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await emit(page, 'compute://status', { state: 'not_enrolled' });
    await page.getByRole('heading', { name: 'Connect this machine' }).waitFor();
    await finish(page);
  },

  async 'home: switches and ending sessions'() {
    const page = await open('/', runningAnswers);
    await page.getByTestId('headline').waitFor();
    assert.equal(await text(page, '[data-testid=headline]'), 'Nobody is viewing this desktop');
    const stripe = () => page.evaluate(() => document.querySelector('[data-state]').dataset.state);
    assert.equal(await stripe(), 'ready');
    // The webview's own menu is kept for text fields only.
    const menu = (selector) => page.evaluate((sel) => {
      const target = sel ? document.querySelector(sel) : document.body;
      return target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    }, selector);
    assert.equal(await menu(null), false);
    await page.getByRole('switch', { name: 'Allow remote access' }).click();
    await page.getByRole('switch', { name: 'Run workspace apps' }).click();
    assert.deepEqual(await calls(page, 'set_host_access'), [{ allowed: false }]);
    assert.deepEqual(await calls(page, 'set_container_execution'), [{ allowed: true }]);
    await emit(page, 'compute://sessions', [
      { session_id: 'a', viewer: 'Bo', since_unix_ms: Date.now() },
      { session_id: 'b', viewer: null, since_unix_ms: Date.now() },
    ]);
    await page.getByText('2 people are viewing this desktop').waitFor();
    assert.equal(await stripe(), 'viewed');
    await page.getByRole('button', { name: 'End', exact: true }).nth(1).click();
    assert.deepEqual(await calls(page, 'end_session'), [{ sessionId: 'b' }]);
    await emit(page, 'compute://sessions', [{ session_id: 'a', viewer: 'Bo', since_unix_ms: Date.now() }]);
    await button(page, 'End this session').click();
    assert.deepEqual((await calls(page, 'end_session')).at(-1), { sessionId: 'a' });
    // An update cannot be installed while someone is viewing.
    await emit(page, 'compute://update', { phase: 'idle', version: '1.2.0', notes: null, lastCheckedUnixMs: 1, failure: null });
    await page.getByText('Version 1.2.0 is available').waitFor();
    assert.equal(await button(page, 'Update and restart').isDisabled(), true);
    await emit(page, 'compute://sessions', []);
    await button(page, 'Update and restart').click();
    assert.deepEqual(await calls(page, 'install_update'), [{}]);
    await finish(page);
  },

  async 'settings: update check, start at login, disconnect; the tray navigates there'() {
    const page = await open('/', { ...runningAnswers, sign_out: { error: { code: 'secretStoreUnavailable', detail: '' } } });
    await page.getByTestId('headline').waitFor();
    await emit(page, 'compute://update', { phase: 'idle', version: '1.2.0', notes: 'Faster.', lastCheckedUnixMs: Date.now(), failure: null });
    await page.getByTestId('update-banner').waitFor();
    await emit(page, 'compute://navigate', '/settings');
    await page.getByTestId('version').waitFor();
    assert.equal(new URL(page.url()).pathname, '/settings');
    assert.equal(await page.getByRole('link', { name: 'Settings' }).getAttribute('aria-current'), 'page');
    assert.equal(await text(page, '[data-testid=version]'), '1.1.0');
    assert.equal(await page.getByTestId('update-banner').count(), 0, 'no banner on the settings route');
    assert.equal(await text(page, '[data-testid=update-line]'), '1.2.0 is available. Checked just now.');
    await emit(page, 'compute://update', { phase: 'idle', version: null, notes: null, lastCheckedUnixMs: null, failure: null });
    await button(page, 'Check now').click();
    assert.deepEqual(await calls(page, 'check_for_update'), [{}]);
    await page.getByRole('switch', { name: 'Start at login' }).click();
    assert.deepEqual(await calls(page, 'set_launch_at_login'), [{ enabled: false }]);
    await button(page, 'Disconnect this machine').click();
    await page.getByRole('dialog', { name: 'Disconnect Studio?' }).waitFor();
    await button(page, 'Disconnect').click();
    await page.getByTestId('disconnect-error').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 1);
    await page.evaluate(() => (window.__mock.answers.sign_out = null));
    await button(page, 'Disconnect').click();
    await page.waitForURL(`${base}/`);
    await page.getByRole('link', { name: 'Home' }).click();
    await page.getByTestId('headline').waitFor();
    await finish(page);
  },

  async 'indicator: one viewer, ending, the collapsed dot'() {
    const page = await open('/indicator', { live_sessions: [{ session_id: 's', viewer: 'Bo', since_unix_ms: 1 }] }, { width: 340, height: 56 });
    await page.getByText('Bo is viewing your screen').waitFor();
    await button(page, 'End').click();
    assert.deepEqual(await calls(page, 'end_session'), [{ sessionId: 's' }]);
    await page.getByTestId('indicator-text').click();
    assert.deepEqual(await calls(page, 'show_main'), [{}]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    await page.setViewportSize({ width: 119, height: 44 });
    assert.equal(await page.getByTestId('indicator-text').isVisible(), false);
    assert.equal(await button(page, 'End').isVisible(), false);
    await page.setViewportSize({ width: 120, height: 44 });
    assert.equal(await page.getByTestId('indicator-text').isVisible(), true);
    await finish(page);
  },

  async 'wizard: "Copied" takes the room of "Copy code", so "Cancel" stays where it was'() {
    const page = await open('/', {
      ...quietAnswers,
      compute_status: { state: 'not_enrolled' },
      begin_sign_in: { user_code: 'ABCD-EFGH', verification_uri: 'https://console.example/device' },
      complete_sign_in: { hold: true },
    });
    await page.evaluate(() => { navigator.clipboard.writeText = async () => {}; });
    await button(page, 'Continue').click();
    await page.getByTestId('user-code').waitFor();
    const boxes = async (copy) => ({ copy: await button(page, copy).boundingBox(), cancel: await button(page, 'Cancel').boundingBox() });
    const before = await boxes('Copy code');
    await button(page, 'Copy code').click();
    await button(page, 'Copied').waitFor();
    const after = await boxes('Copied');
    assert.equal(after.copy.width, before.copy.width, 'the copy button keeps its width');
    assert.deepEqual([after.cancel.x, after.cancel.y], [before.cancel.x, before.cancel.y], 'Cancel does not move');
    await finish(page);
  },

  async 'fonts of the first screen: asked for at once, and their stand-ins take the same room'() {
    // Beside the style sheet: the two latin files the first screen is set in.
    for (const name of ['geist-latin-wght-normal', 'geist-mono-latin-wght-normal'])
      assert.match(index, new RegExp(`<link href="/_app/immutable/assets/${name}\\.[\\w-]+\\.woff2" rel="preload" as="font" type="font/woff2" crossorigin>`), name);
    const page = await open('/', { ...quietAnswers, compute_status: { state: 'not_enrolled' } });
    await page.locator('h1').waitFor();
    // A line set in the fonts' stand-ins (this machine's, whichever the
    // stack finds) is as wide as the same line in the fonts themselves.
    const widths = await page.evaluate(async () => {
      const sample = 'Connect this machine to your workspace: sign in with the code shown, then choose where it belongs.';
      const root = getComputedStyle(document.documentElement);
      const width = (family, weight) => {
        const s = document.createElement('span');
        s.style.font = `${weight} 14px ${family}`;
        s.style.whiteSpace = 'pre';
        s.textContent = sample;
        document.body.append(s);
        const w = s.getBoundingClientRect().width;
        s.remove();
        return w;
      };
      const out = [];
      for (const [variable, font] of [['--font-sans', 'Geist Variable'], ['--font-mono', 'Geist Mono Variable']]) {
        const stack = root.getPropertyValue(variable);
        const standIns = stack.slice(stack.indexOf(',') + 1);
        for (const weight of [400, 600]) {
          await document.fonts.load(`${weight} 14px '${font}'`);
          out.push({ variable, weight, font: width(`'${font}'`, weight), standIns: width(standIns, weight) });
        }
      }
      return out;
    });
    for (const w of widths) {
      const ratio = w.standIns / w.font;
      assert.ok(ratio > 0.97 && ratio < 1.03, `${w.variable} at ${w.weight}: the stand-ins take ${(ratio * 100).toFixed(1)} % of the width`);
    }
    await finish(page);
  },

  async 'unknown route shows the error page'() {
    const page = await open('/nowhere', {});
    await page.getByRole('heading', { name: '404' }).waitFor();
    await finish(page);
  },
};

let failed = 0;
try {
  for (const [name, run] of Object.entries(scenarios).filter(([n]) => !process.env.ONLY || n.startsWith(process.env.ONLY))) {
    const t = Date.now();
    try {
      await run();
      console.log(`ok   ${name} (${Date.now() - t} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}\n${e.stack ?? e}`);
    }
  }
  if (problems.length) {
    failed++;
    console.log(`page errors:\n${problems.join('\n')}`);
  }
} finally {
  await browser.close();
}
console.log(`${failed ? 'FAILED' : 'passed'} in ${Date.now() - started} ms`);
process.exit(failed ? 1 : 0);
