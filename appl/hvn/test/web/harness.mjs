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

  // The problems seen so far, taken out of the scenario's tally (for a planted fault).
  takeProblems() {
    return this.problems.splice(0);
  }

  // The cookies of a context as problems: HVN's UI sets none.
  static async cookieProblems(context) {
    const cookies = await context.cookies();
    return cookies.length ? [`cookies set: ${cookies.map((k) => k.name).join(', ')}`] : [];
  }

  // Closes the context of a page, which no longer counts for the scenario's end.
  async drop(page) {
    const context = page.context();
    this.contexts = this.contexts.filter((c) => c !== context);
    await context.close();
  }

  // What every scenario must leave: no console error, no other host asked, no cookie.
  async finish() {
    for (const c of this.contexts) this.problems.push(...(await Harness.cookieProblems(c)));
    await this.browser.close();
    if (this.problems.length) throw new Error(this.problems.join('\n'));
  }
}

// The checks every page must pass; each returns a list of problems (empty: passed), so a
// planted fault can show that the check finds it.

// Focusable nodes of chromium's accessibility tree without a name (the document and the
// main region, which only the page's script focuses, excepted).
export async function unnamedFocusable(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const focusable = nodes.filter((n) => !n.ignored && (n.properties || []).some((p) => p.name === 'focusable' && p.value.value));
  if (focusable.length <= 5) return [`only ${focusable.length} focusable nodes`];
  return focusable
    .filter((n) => !(n.name && String(n.name.value).trim()) && n.role.value !== 'RootWebArea' && n.role.value !== 'main')
    .map((n) => `unnamed focusable ${n.role.value} #${n.backendDOMNodeId}`);
}

export async function h1Problems(page) {
  const n = await page.locator('h1:visible').count();
  return n === 1 ? [] : [`${n} visible h1`];
}

// Opens the dialog by its button from the keyboard, tabs 25 times, and closes it with
// Escape: the focus must stay inside and come back to the button.
export async function dialogFocusProblems(page, button) {
  await button.focus();
  await page.keyboard.press('Enter');
  await page.locator('dialog[open]').waitFor({ timeout: WAIT });
  const inside = () => page.evaluate(() => !!document.activeElement.closest('dialog[open]'));
  const problems = [];
  if (!(await inside())) problems.push('focus not moved into the dialog');
  for (let i = 0; i < 25; ++i) await page.keyboard.press('Tab');
  if (!(await inside())) problems.push('focus left the dialog');
  await page.keyboard.press('Escape');
  try {
    await page.locator('dialog[open]').waitFor({ state: 'detached', timeout: WAIT });
  } catch {
    problems.push('Escape left the dialog open');
    await page.evaluate(() => document.querySelector('dialog[open]').close());
  }
  const back = await page.evaluate(() => document.activeElement.textContent);
  if (back !== (await button.textContent())) problems.push(`focus went to "${back}"`);
  return problems;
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
