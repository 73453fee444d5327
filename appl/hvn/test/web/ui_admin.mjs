// Browser scenarios of the users and devices grid, conference rooms, configuration files and
// statistics; run by ui_test.mjs like its own (test_web_ui_admin.py starts hvn for them).
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { WAIT, step, loginAs, goByKeyboard } from './harness.mjs';

const ADMIN = process.env.HVN_UI_ADMIN || 'hvn';
const ADMIN_PW = process.env.HVN_UI_ADMIN_PW;
const MASK = '\u2022'.repeat(8);

const live = (page) => page.locator('#live');
// The grid's rows of a number as HVN has them once they are `want` ("name/PPN" each).
const rowsOf = (number, want) => step('userByNumber', { number, want });

// The users page of a logged-in browser, with helpers over its grid.
async function usersPage(h) {
  const page = await h.page();
  page.on('dialog', (d) => d.accept());
  await loginAs(page, ADMIN, ADMIN_PW);
  await goByKeyboard(page, 'Users');
  const grid = {
    page,
    rows: page.locator('#users-table tbody tr'),
    status: page.locator('#users-status'),
    // Waits until the status line says `text` (the page's rows are drawn with it).
    async shows(text) {
      await grid.status.filter({ hasText: text }).waitFor({ timeout: WAIT });
    },
    column: (n) => grid.rows.locator(`:is(th, td):nth-child(${n})`).allTextContents(),
    async search(text) {
      await page.fill('#users-search', text);
      await page.locator('#users-search').press('Enter');
    },
  };
  return grid;
}

export const moreScenarios = {
  // 50 000 users and 50 000 devices: the store's total, the last page and page 1 000, a
  // search by name, a descending sort by name; the DOM never holds more than one page.
  async usersGrid(h) {
    const total = Number(await step('udvTotal'));
    assert.ok(total > 99000, `total ${total}`);
    const g = await usersPage(h);
    await g.shows(`Rows 1 to 50 of ${total}`);
    assert.equal(await g.rows.count(), 50);
    const pages = Math.ceil(total / 50);
    assert.equal(await g.page.locator('#users-pages').textContent(), `of ${pages}`);

    await g.page.getByRole('button', { name: 'Last page' }).click();
    await g.shows(`Rows ${(pages - 1) * 50 + 1} to ${total} of ${total}`);
    assert.equal(await g.page.locator('#users-page').inputValue(), String(pages));
    assert.equal(await g.page.getByRole('button', { name: 'Next page' }).isDisabled(), true);
    // The last device of the store closes the last page.
    assert.equal((await g.column(3)).at(-1), await step('ipei', 50000));

    await g.page.fill('#users-page', '1000');
    await g.page.locator('#users-page').press('Enter');
    await g.shows(`Rows 49951 to 50000 of ${total}`);
    assert.equal(await g.rows.count(), 50);
    // Users without a device come first, then the devices: page 1 000 ends with user 50 000
    // and the pair of device 1 and user 1.
    assert.deepEqual((await g.column(2)).slice(-2), ['u50000', 'u00001']);
    assert.deepEqual((await g.column(4)).slice(-2), ['0x0000', '0x0001']);
    await h.screenshot(g.page, 'page-1000');

    await g.search('u31415');
    await g.shows('Rows 1 to 1 of 1');
    assert.deepEqual(await g.column(2), ['u31415']);
    assert.deepEqual(await g.column(1), ['131415']);

    await g.search('');
    await g.shows(`Rows 1 to 50 of ${total}`);
    const nameHead = g.page.locator('#users-table thead th', { hasText: 'Name' });
    await nameHead.getByRole('button').click();
    await g.page.locator('#users-table th[aria-sort="ascending"]', { hasText: 'Name' }).waitFor({ timeout: WAIT });
    await nameHead.getByRole('button').click();
    await g.page.locator('#users-table th[aria-sort="descending"]', { hasText: 'Name' }).waitFor({ timeout: WAIT });
    await g.page.waitForFunction(() => document.querySelector('#users-table tbody td')?.textContent === 'u50000');
    const names = await g.column(2);
    assert.equal(names.length, 50);
    assert.deepEqual(names, [...names].sort().reverse());
    assert.equal(await g.page.locator('#users-table th[aria-sort]').count(), 1);
    await h.screenshot(g.page, 'sorted-desc');
  },

  // A user added in one browser appears in the other's view without a reload; a duplicate
  // number is refused on its field; deleting a dynamic pair from the devices view keeps its
  // user.
  async usersLive(h) {
    const a = await usersPage(h);
    const b = await usersPage(h);
    await b.search('live-added');
    await b.shows('No rows (0 in all)');

    // The store is full: a user goes first, from the users view, named in the confirmation.
    let asked = '';
    a.page.on('dialog', (d) => { asked = d.message(); });
    await a.page.selectOption('#users-view', 'users');
    await a.search('u49999');
    await a.shows('Rows 1 to 1 of 1');
    await a.page.getByRole('button', { name: 'Delete 149999 u49999' }).click();
    await a.shows('No rows (0 in all)');
    assert.equal(asked, 'Delete user 149999 u49999?');
    assert.equal(await rowsOf('149999', ''), '');

    await a.page.getByRole('button', { name: 'Add user or device' }).click();
    const dialog = a.page.locator('dialog[open]');
    await dialog.locator('[name="puNu"]').fill('777777');
    await dialog.locator('[name="puNm"]').fill('live-added');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: WAIT });
    await b.shows('Rows 1 to 1 of 1');
    assert.deepEqual(await b.column(1), ['777777']);
    assert.equal(await rowsOf('777777', 'live-added/0x0000'), 'live-added/0x0000');

    // Another user's number (the store counts users before it looks at numbers, so the
    // full store answers a second add with "Too many Users!").
    await a.search('live-added');
    await a.shows('Rows 1 to 1 of 1');
    await a.page.getByRole('button', { name: 'Change 777777 live-added' }).click();
    await dialog.locator('[name="puNu"]').fill('100003');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.locator('.error:visible').waitFor({ timeout: WAIT });
    assert.equal(await dialog.locator('.error').textContent(), 'Number is already in use!');
    const number = dialog.locator('[name="puNu"]');
    assert.equal(await number.getAttribute('aria-invalid'), 'true');
    assert.equal(await a.page.evaluate(() => document.activeElement.name), 'puNu');
    assert.equal(await dialog.locator('[aria-invalid="true"]').count(), 1);
    await h.screenshot(a.page, 'duplicate-number');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await rowsOf('777777', 'live-added/0x0000'), 'live-added/0x0000');

    // The pair of user 1 and device 1, from the devices view: the confirmation names the
    // device only, and the user stays.
    await a.page.selectOption('#users-view', 'devices');
    const ipei1 = await step('ipei', 1);
    await a.search(ipei1);
    await a.shows('Rows 1 to 1 of 1');
    await a.page.getByRole('button', { name: 'Delete 100001 u00001' }).click();
    await a.shows('No rows (0 in all)');
    assert.equal(asked, `Delete device 0x0001 (IPEI ${ipei1})? Its user 100001 u00001 stays.`);
    assert.equal(await rowsOf('100001', 'u00001/0x0000'), 'u00001/0x0000');
    await a.page.selectOption('#users-view', 'users');
    await a.search('u00001');
    await a.shows('Rows 1 to 1 of 1');
    assert.deepEqual(await a.column(4), ['0x0000']);
  },

  // A user found, opened, changed and saved with the keyboard alone; the secrets show the
  // mask.
  async usersKeyboard(h) {
    const g = await usersPage(h);
    const { page } = g;
    await g.shows('Rows 1 to 50');
    await page.locator('#main').focus();
    await tabTo(page, '#users-search');
    await page.keyboard.type('100002'); // the number: it stays when the name changes
    await page.keyboard.press('Enter');
    await g.shows('Rows 1 to 1 of 1');
    await tabTo(page, '[aria-label="Change 100002 u00002"]');
    await page.keyboard.press('Enter');
    const dialog = page.locator('dialog[open]');
    await dialog.waitFor({ timeout: WAIT });
    assert.equal(await page.evaluate(() => document.activeElement.name), 'puNu');
    assert.equal(await dialog.locator('[name="puPi"]').inputValue(), MASK);
    assert.equal(await dialog.locator('[name="puSp"]').inputValue(), MASK);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'puNm');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('renamed-by-keys');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'hidden', timeout: WAIT });
    await page.locator('#users-table tbody td', { hasText: 'renamed-by-keys' }).waitFor({ timeout: WAIT });
    assert.equal(await rowsOf('100002', 'renamed-by-keys/0x0000'), 'renamed-by-keys/0x0000');
    await h.screenshot(page, 'changed-by-keys');
  },

  // Rooms in pages of 20; add, change, a number in use refused on its field, delete; a room
  // added elsewhere appears.
  async rooms(h) {
    const page = await h.page();
    page.on('dialog', (d) => d.accept());
    await loginAs(page, ADMIN, ADMIN_PW);
    await goByKeyboard(page, 'Rooms');
    const rows = page.locator('#page-rooms tbody tr');
    const status = page.locator('#page-rooms .toolbar .note');
    const shows = (text) => status.filter({ hasText: text }).waitFor({ timeout: WAIT });
    await shows('Rows 1 to 20 of 21');
    await page.getByRole('button', { name: 'Next page' }).click();
    await shows('Rows 21 to 21 of 21');
    assert.deepEqual(await rows.locator('th').allTextContents(), ['0020']);
    await page.getByRole('button', { name: 'Previous page' }).click();
    await shows('Rows 1 to 20 of 21');

    await page.getByRole('button', { name: 'Add room' }).click();
    const dialog = page.locator('dialog[open]');
    for (const [k, v] of [['cNm', 'added'], ['cNu', '9001'], ['cSu', 'sipuser'], ['cSp', 'Room-Pw-61'], ['cPf', '5062']])
      await dialog.locator(`[name="${k}"]`).fill(v);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: WAIT });
    await shows('of 22');
    assert.equal(await step('roomByNumber', '9001'), 'added');

    await page.getByRole('button', { name: 'Next page' }).click();
    await page.getByRole('button', { name: 'Change room added' }).click();
    assert.equal(await dialog.locator('[name="cSp"]').inputValue(), MASK);
    assert.equal(await dialog.locator('[name="cPf"]').inputValue(), '5062');
    await dialog.locator('[name="cNm"]').fill('changed');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await rows.filter({ hasText: 'changed' }).waitFor({ timeout: WAIT });
    assert.equal(await step('roomByNumber', '9001'), 'changed');

    await page.getByRole('button', { name: 'Change room changed' }).click();
    await dialog.locator('[name="cNu"]').fill('8001');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.locator('.error:visible').waitFor({ timeout: WAIT });
    assert.equal(await dialog.locator('.error').textContent(), 'Number is already in use!');
    assert.equal(await dialog.locator('[name="cNu"]').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'cNu');
    await h.screenshot(page, 'room-number-in-use');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await step('roomByNumber', '8001'), 'room1');

    await page.getByRole('button', { name: 'Delete room changed' }).click();
    await shows('Rows 21 to 21 of 21');
    assert.equal(await step('roomByNumber', '9001'), '');

    const idx = await step('addRoomElsewhere', '9002');
    await shows('Rows 21 to 22 of 22');
    assert.equal(await rows.filter({ hasText: '9002' }).locator('th').textContent(), idx);
  },

  // Backup and dump downloaded and whole; the stored files edited as plain text through
  // HVN's paragraph form; a corrupt upload refused; a valid one activated after the
  // confirmation, which stops HVN.
  async configuration(h) {
    const page = await h.page();
    let asked = '';
    page.on('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    await loginAs(page, ADMIN, ADMIN_PW);
    await goByKeyboard(page, 'Configuration');
    const folder = mkdtempSync(path.join(tmpdir(), 'hvn-ui-'));
    for (const [button, name] of [['Download configuration backup', /_hvn_conf\.gz$/],
      ['Download system dump', /^hvn_sys_dump_[0-9A-F]{8}\.txt\.gz$/]]) {
      const [file] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }),
        page.getByRole('button', { name: button }).click()]);
      assert.match(file.suggestedFilename(), name);
      const saved = path.join(folder, file.suggestedFilename());
      await file.saveAs(saved);
      assert.equal(await step('gzipTest', saved), 'ok', button);
    }

    // Double blanks, "<", "&" and a placeholder survive the way to HVN and back.
    const editor = page.locator('#config-fct');
    const load = async (type, site = '1') => {
      await page.selectOption('#config-ftype', type);
      if (type !== 'tmp') await page.fill('#config-fid', site);
      await page.getByRole('button', { name: 'Load', exact: true }).click();
      await page.locator('#config-fct:not([aria-busy])').waitFor({ timeout: WAIT });
    };
    const save = async () => {
      await page.getByRole('button', { name: 'Save file' }).click();
      await page.locator('#config-fct:not([aria-busy])').waitFor({ timeout: WAIT });
      assert.equal(await page.locator('#config-file-error').isVisible(), false);
    };
    await load('tmp');
    assert.match(await editor.inputValue(), /\n#[^\n]*\n/, 'the shipped template, line by line');
    await editor.fill('key=%MY_KEY%  <x> & c %UNKNOWN%\nzwei');
    await save();
    assert.equal(await step('storedFile', { fTy: 'tmp', fId: '0' }),
      'key=%MY_KEY%&nbsp; &lt;x&gt; &amp; c %UNKNOWN%</p><p>zwei</p><p>');
    await load('asg');
    await editor.fill('MY_KEY = v1');
    await save();
    await load('tmp');
    assert.equal(await editor.inputValue(), 'key=%MY_KEY%  <x> & c %UNKNOWN%\nzwei\n');
    // The site's file: placeholders filled, the unknown one marked by HVN, shown as text
    // (HVN's expansion keeps a blank where each CR was).
    await load('cfg');
    assert.equal(await editor.inputValue(), 'key=v1  <x> & c %UNKNOWN% \nzwei \n');
    assert.equal(await editor.getAttribute('readonly'), '');
    assert.equal(await page.getByRole('button', { name: 'Save file' }).isDisabled(), true);
    await h.screenshot(page, 'stored-files');

    const upload = async (file) => {
      await page.setInputFiles('#config-file', file);
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
    };
    // Chromium reports the refusal of the corrupt file itself.
    h.expected.push(/status of 406 \(Not Acceptable\)/);
    await upload({ name: 'corrupt.txt', mimeType: 'text/plain', buffer: Buffer.from('not a configuration file\r\n'.repeat(100)) });
    await page.locator('#config-upload-error:visible').waitFor({ timeout: WAIT });
    assert.equal(await page.locator('#config-upload-error').textContent(), 'Invalid DB file');
    assert.equal(await page.locator('#config-file').getAttribute('aria-invalid'), 'true');
    const activate = page.getByRole('button', { name: 'Activate uploaded configuration' });
    assert.equal(await activate.isDisabled(), true);

    await upload(await step('validConfig'));
    await live(page).filter({ hasText: 'The configuration file is valid.' }).waitFor({ timeout: WAIT });
    assert.equal(await page.locator('#config-upload-error').isVisible(), false);
    await activate.click();
    assert.match(asked, /stops HVN/);
    assert.equal(await step('waitStopped'), 'exit 0');
    await live(page).filter({ hasText: 'The connection to HVN was lost.' }).waitFor({ timeout: WAIT });
    await page.locator('#login-name:focus').waitFor({ timeout: WAIT });
  },

  // A counter's chart: one bar a value of the "tVa" that HVN sent for it, a table of the same
  // numbers, the period named.
  async statistics(h) {
    const page = await h.page();
    const answers = [];
    page.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => {
      const m = JSON.parse(payload);
      if (m.do === 'getStCResp' && Array.isArray(m.tcos) && m.tcos.length === 1) answers.push(m.tcos[0]);
    }));
    await loginAs(page, ADMIN, ADMIN_PW);
    const name = await step('filledCounter');
    await goByKeyboard(page, 'Statistics');
    const button = page.getByRole('button', { name: `Chart of ${name}` });
    const status = page.locator('#page-stats .toolbar .note');
    await status.filter({ hasText: 'Rows 1 to' }).waitFor({ timeout: WAIT });
    while (!(await button.count())) {
      const next = page.getByRole('button', { name: 'Next page' });
      assert.equal(await next.isDisabled(), false, `no counter ${name}`);
      const before = await status.textContent();
      await next.click();
      await page.waitForFunction((b) => document.querySelector('#page-stats .toolbar .note').textContent !== b, before);
    }
    await button.click();
    const chart = page.locator('#stats-chart');
    await chart.locator('svg').waitFor({ timeout: WAIT });
    const o = answers.at(-1);
    assert.equal(o.tNm, name);
    assert.equal(await chart.getAttribute('data-idx'), o.idx);
    assert.ok(o.tVa.length >= 10, `${o.tVa.length} values`);
    const bars = chart.locator('svg rect.bar');
    assert.equal(await bars.count(), o.tVa.length);
    const heights = await bars.evaluateAll((rs) => rs.map((r) => Number(r.getAttribute('height'))));
    const biggest = Math.max(...o.tVa);
    heights.forEach((hgt, i) => assert.equal(hgt === 0, o.tVa[i] === 0, `bar ${i}`));
    assert.equal(heights[o.tVa.indexOf(biggest)], Math.max(...heights));
    assert.deepEqual(await bars.evaluateAll((rs) => rs.map((r) => Number(r.getAttribute('data-value')))), o.tVa);
    assert.deepEqual((await chart.locator('table.values tbody td').allTextContents()).map(Number), o.tVa);
    assert.match(await chart.locator('h2').textContent(), new RegExp(`per ${o.tRe}$`));
    assert.equal(await chart.locator('svg').getAttribute('role'), 'img');
    await h.screenshot(page, 'chart');
  },

  // Not a test: the timings of ui_bench.py, measured in the page up to the frame after the
  // status line shows the rows. A fresh login each repetition, as its first view is built.
  async usersBench(h) {
    const reps = Number(process.env.HVN_UI_REPS || 5);
    for (let i = 0; i < reps; ++i) {
      const page = await h.page();
      await loginAs(page, ADMIN, ADMIN_PW);
      const name = `u${String(10007 + i * 7919).padStart(5, '0')}`;
      const ms = [
        await shownAfter(page, { click: 'a[data-page="users"]' }, '^Rows 1 to 50 of'),
        await shownAfter(page, { click: '#users-next' }, '^Rows 51 to 100 of'),
        await shownAfter(page, { search: name }, '^Rows 1 to 1 of 1$'),
      ];
      assert.equal(await step('measured', { ms, name }), 'ok');
    }
  },
};

// Milliseconds from `action` (a click on a selector, or a search) to the frame after the users
// status line matches `pattern`.
function shownAfter(page, action, pattern) {
  return page.evaluate(([act, re]) => new Promise((resolve) => {
    const status = document.querySelector('#users-status');
    const seen = new MutationObserver(() => {
      if (!new RegExp(re).test(status.textContent)) return;
      seen.disconnect();
      requestAnimationFrame(() => resolve(performance.now() - t0));
    });
    seen.observe(status, { childList: true, characterData: true, subtree: true });
    const t0 = performance.now();
    if (act.click) document.querySelector(act.click).click();
    else {
      const field = document.querySelector('#users-search');
      field.value = act.search;
      field.form.requestSubmit();
    }
  }), [action, pattern]);
}

// Presses Tab until the focused element matches the CSS selector `sel`.
async function tabTo(page, sel) {
  for (let i = 0; i < 30; ++i) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((s) => document.activeElement.matches(s), sel)) return;
  }
  throw new Error(`no element matching ${sel} reached by Tab`);
}
