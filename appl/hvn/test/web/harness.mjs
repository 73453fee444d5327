// Browser side of the web UI tests: playwright-core (from the lock file beside this file)
// driving Debian's chromium headless against the real hvn that test_web_ui.py started.
// The scenario's name and hvn's address come from the environment; "STEP name" lines on
// stdout ask the Python side to act, which answers one line on stdin.
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

const modules = process.env.HVN_UI_NODE_MODULES || new URL('./node_modules', import.meta.url).pathname;
const { chromium } = createRequire(path.join(modules, 'x'))('playwright-core');

export const BASE = process.env.HVN_UI_BASE; // https://127.0.0.1:<port>
const SHOTS = process.env.HVN_UI_SHOTS || '';
export const WAIT = 20000; // ms an expected change may take on a loaded machine

const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();

// Asks the Python side to do `name` (with a JSON argument) and returns its one-line answer.
export async function step(name, arg = null) {
  process.stdout.write(`STEP ${name} ${JSON.stringify(arg)}\n`);
  const { value, done } = await lines.next();
  if (done) throw new Error(`no answer to step ${name}`);
  return value;
}

export class Harness {
  constructor(scenario) {
    this.scenario = scenario;
    this.problems = []; // console errors, page errors, requests to other hosts
    this.expected = []; // console errors a scenario causes on purpose (patterns)
    this.contexts = [];
    this.shot = 0;
  }

  async start() {
    const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--ignore-certificate-errors'];
    // CI runs as root, where chromium's sandbox cannot start.
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    this.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  }

  // A fresh, isolated context (its own cookies and storage) with one page, watched.
  async page() {
    const context = await this.browser.newContext();
    this.contexts.push(context);
    const page = await context.newPage();
    page.setDefaultNavigationTimeout(3 * WAIT); // the sanitizer build on a loaded machine
    const host = new URL(BASE).host;
    page.on('console', (m) => {
      if (m.type() === 'error' && !this.expected.some((re) => re.test(m.text())))
        this.problems.push(`console error: ${m.text()}`);
    });
    page.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
    context.on('request', (r) => {
      const u = new URL(r.url());
      if (!['https:', 'wss:'].includes(u.protocol) || u.host !== host) this.problems.push(`request to ${r.url()}`);
    });
    return page;
  }

  async screenshot(page, label) {
    if (!SHOTS) return;
    const dir = path.join(SHOTS, this.scenario);
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, `${String(++this.shot).padStart(2, '0')}-${label}.png`), fullPage: true });
  }

  // Every open page as it was when the scenario failed, with its live region's text.
  async failureShots() {
    for (const c of this.contexts)
      for (const p of c.pages()) {
        console.error(`live region: ${await p.locator('#live').textContent()}`);
        await this.screenshot(p, 'failure');
      }
  }

  // What every scenario must leave: no console error, no other host asked, no cookie.
  async finish() {
    for (const c of this.contexts) {
      const cookies = await c.cookies();
      if (cookies.length) this.problems.push(`cookies set: ${cookies.map((k) => k.name).join(', ')}`);
    }
    await this.browser.close();
    if (this.problems.length) throw new Error(this.problems.join('\n'));
  }
}

// Logs in by keyboard alone: the name field has the focus when the page opens.
export async function keyboardLogin(page, name, password) {
  await page.keyboard.type(name);
  await page.keyboard.press('Tab');
  await page.keyboard.type(password);
  await page.keyboard.press('Enter');
}

export async function openLogin(page) {
  const res = await page.goto(`${BASE}/hvn.html`);
  await page.locator('#login-name:focus').waitFor({ timeout: WAIT });
  return res;
}

export async function loginAs(page, name, password) {
  await openLogin(page);
  await keyboardLogin(page, name, password);
  await page.locator('#page-sites h1:visible').waitFor({ timeout: WAIT });
}

// Goes back by Shift+Tab from the page's main region (where the page puts the focus after
// each navigation) to the navigation link of `label` and follows it.
export async function goByKeyboard(page, label) {
  await page.locator('#main').focus();
  for (let i = 0; i < 12; ++i) {
    await page.keyboard.press('Shift+Tab');
    if ((await page.evaluate(() => document.activeElement.textContent)) === label) {
      await page.keyboard.press('Enter');
      await page.locator('h1:visible', { hasText: label }).waitFor({ timeout: WAIT });
      return;
    }
  }
  throw new Error(`no link "${label}" reached by Tab`);
}
