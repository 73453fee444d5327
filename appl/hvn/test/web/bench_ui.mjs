// Benchmark of the browser UI against the real hvn (not a test; bench_web_ui.py starts hvn
// with 500 sites and runs this): what an operator waits for beside the bare web-socket
// round trips of the same run, 5 repetitions each, min/median/max in milliseconds.
import { Harness, BASE, WAIT } from './harness.mjs';

const RUNS = Number(process.env.HVN_UI_RUNS || 5);
const SITES = Number(process.env.HVN_UI_SITES || 500);
const ADMIN = process.env.HVN_UI_ADMIN || 'hvn';
const ADMIN_PW = process.env.HVN_UI_ADMIN_PW;

const h = new Harness('bench');
await h.start();
const page = await h.page();
const times = { navigation: [], login: [], sitesPage: [], chkAct: [], getCvn: [] };
const SHOWN = { selector: '#page-sites .toolbar .note', text: `of ${SITES}` };

// Milliseconds from the page's start (or from an action, a click on `act`) to the first state
// in which `ready` shows, both taken inside the page: the driver's polling does not count.
// Selectors and texts only: the page's policy allows no code built from text.
const inPage = (ready, act = null) =>
  page.evaluate(({ ready, act }) => new Promise((resolve) => {
    const shown = () => {
      const e = document.querySelector(ready.selector);
      return e && e.offsetParent !== null && e.textContent.includes(ready.text);
    };
    const t0 = act ? performance.now() : 0;
    const done = () => {
      if (!shown()) return false;
      resolve(performance.now() - t0);
      return true;
    };
    const watch = new MutationObserver(() => done() && watch.disconnect());
    watch.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    if (act) document.querySelector(act).click();
    if (done()) watch.disconnect();
  }), { ready, act });

for (let i = 0; i < RUNS; ++i) {
  // Navigation to the sites page with all sites counted: the page's load, the login (filled
  // in by the driver at once) and the first page of rows, from the navigation's start.
  await page.goto(`${BASE}/hvn.html`);
  await page.locator('#login-name:focus').waitFor({ timeout: WAIT });
  const navigated = inPage(SHOWN);
  await page.fill('#login-name', ADMIN);
  await page.fill('#login-pw', ADMIN_PW);
  // The login round trip: chkAct and the agreement's state asked, the pages built.
  times.login.push(await inPage({ selector: '#page-sites h1', text: 'Sites' }, '#login-form button[type="submit"]'));
  times.navigation.push(await navigated);

  // The sites page again from the navigation: one getCvn and the rows drawn.
  await page.click('#nav a[data-page="system"]');
  await page.locator('#page-system h1:visible').waitFor({ timeout: WAIT });
  // The system page's own requests answered first, so that getCvn waits behind none.
  await page.waitForTimeout(500);
  await page.locator(SHOWN.selector).evaluate((e) => { e.textContent = ''; });
  times.sitesPage.push(await inPage(SHOWN, '#nav a[data-page="sites"]'));

  // The same requests on a bare socket of the same page: no UI around them.
  const bare = await page.evaluate(async ({ name, pw }) => {
    const ws = new WebSocket(`wss://${location.host}/websock/`);
    await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = fail; });
    let n = 0;
    const ask = (m) => new Promise((ok) => {
      const id = String(++n);
      ws.onmessage = (e) => { if (JSON.parse(e.data).id === id) ok(); };
      ws.send(JSON.stringify({ ...m, id }));
    }).then(() => performance.now());
    const time = async (m) => { const t = performance.now(); return (await ask(m)) - t; };
    const act = { idx: '0', aNm: name, aPw: pw, aPo: '', aPR: false, aPW: false, aEn: true, aUc: false };
    const chkAct = await time({ do: 'chkAct', act });
    const getCvn = await time({ do: 'getCvn', idx: '1', cnt: 20 });
    ws.close();
    return { chkAct, getCvn };
  }, { name: ADMIN, pw: ADMIN_PW });
  times.chkAct.push(bare.chkAct);
  times.getCvn.push(bare.getCvn);
}
await h.finish();

const stats = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
const row = (name, what) => {
  const { min, median, max } = stats(times[name]);
  console.log(`${what.padEnd(56)} ${[min, median, max].map((x) => x.toFixed(1).padStart(8)).join(' ')}`);
  return median;
};
console.log(`${RUNS} runs against ${BASE} with ${SITES} sites; milliseconds`);
console.log(`${''.padEnd(56)} ${['min', 'median', 'max'].map((x) => x.padStart(8)).join(' ')}`);
row('navigation', `navigation to the sites page showing ${SITES} sites`);
const login = row('login', 'login round trip (submit to the sites page)');
const sites = row('sitesPage', 'sites page from the navigation (rows drawn)');
const chkAct = row('chkAct', 'bare chkAct round trip');
const getCvn = row('getCvn', 'bare getCvn round trip (20 rows)');
console.log(`login / bare chkAct: ${(login / chkAct).toFixed(1)}x; sites page / bare getCvn: ${(sites / getCvn).toFixed(1)}x (goal at most 3x)`);
