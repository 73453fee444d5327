// The web UI's browser scenarios, one per run: node ui_test.mjs <scenario>. Each throws
// (exit 1) on the first failed check; test_web_ui.py starts hvn and runs them.
import assert from 'node:assert/strict';
import { Harness, BASE, WAIT, step, keyboardLogin, openLogin, loginAs, goByKeyboard, unnamedFocusable,
  h1Problems, dialogFocusProblems } from './harness.mjs';
import { moreScenarios } from './ui_admin.mjs';
import { firstHourScenarios } from './ui_first_hour.mjs';

const ADMIN = process.env.HVN_UI_ADMIN || 'hvn';
const ADMIN_PW = process.env.HVN_UI_ADMIN_PW;
const READER_PW = process.env.HVN_UI_READER_PW;

const live = (page) => page.locator('#live');

const scenarios = {
  // The login page comes from hvn with its policy; nothing else is loaded.
  async loginPage(h) {
    const page = await h.page();
    const res = await openLogin(page);
    assert.equal(res.status(), 200);
    const csp = res.headers()['content-security-policy'] || '';
    for (const part of ["script-src 'self'", "connect-src 'self'", "frame-ancestors 'none'", "default-src 'none'"])
      assert.ok(csp.includes(part), `policy lacks ${part}: ${csp}`);
    assert.ok(!/unsafe-(inline|eval)/.test(csp), csp);
    assert.equal(await page.locator('h1:visible').textContent(), 'Log in');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await h.screenshot(page, 'login');
  },

  // Keyboard alone: a wrong password is announced and marked, the right one opens the sites.
  async loginKeyboard(h) {
    const page = await h.page();
    await openLogin(page);
    await keyboardLogin(page, ADMIN, `${ADMIN_PW}x`);
    await live(page).filter({ hasText: 'Permission denied!' }).waitFor({ timeout: WAIT });
    assert.equal(await page.locator('#login-pw').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-pw');
    assert.equal(await page.locator('#login-pw').inputValue(), '', 'the typed password stays');
    await h.screenshot(page, 'refused');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Control+A');
    await keyboardLogin(page, ADMIN, ADMIN_PW);
    await page.locator('#page-sites h1:visible').waitFor({ timeout: WAIT });
    const sites = Number(process.env.HVN_UI_SITES || 0);
    await page.locator('#page-sites tbody tr').nth(sites - 1).waitFor({ timeout: WAIT });
    assert.equal(await page.locator('#page-sites tbody tr').count(), sites);
    assert.match(await page.locator('#who').textContent(), new RegExp(`Logged in as ${ADMIN}$`));
    await h.screenshot(page, 'sites');
  },

  // An account with its initial password is led to a new one first; the old one is gone.
  async initialPassword(h) {
    const page = await h.page();
    await openLogin(page);
    await keyboardLogin(page, ADMIN, ADMIN_PW);
    await page.locator('#page-newpw h1:visible').waitFor({ timeout: WAIT });
    assert.equal(await page.locator('#nav').isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'newpw-1');
    const fresh = 'Zr5#kite-Mono41';
    await page.keyboard.type(fresh);
    await page.keyboard.press('Tab');
    await page.keyboard.type(`${fresh}?`);
    await page.keyboard.press('Enter');
    await page.locator('#newpw-error:visible').waitFor({ timeout: WAIT });
    await page.fill('#newpw-1', fresh);
    await page.fill('#newpw-2', fresh);
    await page.keyboard.press('Enter');
    await page.locator('#login-name:focus').waitFor({ timeout: WAIT });
    await keyboardLogin(page, ADMIN, ADMIN_PW);
    await live(page).filter({ hasText: 'Permission denied!' }).waitFor({ timeout: WAIT });
    await page.fill('#login-name', ADMIN);
    await page.fill('#login-pw', fresh);
    await page.keyboard.press('Enter');
    await page.locator('#page-sites h1:visible').waitFor({ timeout: WAIT });
    await h.screenshot(page, 'after-new-password');
  },

  // A refused system name is marked; the stored values show, the level is applied anyway.
  async systemRefused(h) {
    const page = await h.page();
    await loginAs(page, ADMIN, ADMIN_PW);
    await goByKeyboard(page, 'System');
    const form = page.locator('#page-system form');
    await form.locator('[name="secLevel"]').waitFor({ timeout: WAIT });
    await page.waitForFunction(() => document.querySelector('#page-system [name="secLevel"]').value === 'secLevel_H');
    assert.equal(await step('legacyHandshake'), 'refused');
    // One character more than the field takes, as a script (not the keyboard) could put it.
    await form.locator('[name="sSn"]').evaluate((e) => { e.value = 'ABCDEFGHIJK'; });
    await form.locator('[name="secLevel"]').selectOption('secLevel_L');
    await form.locator('[name="secSuitesLevel"]').selectOption('secSuitesLevel_L');
    await form.locator('button[type="submit"]').press('Enter');
    await page.locator('#system-error:visible').waitFor({ timeout: WAIT });
    assert.equal(await page.locator('#system-error').textContent(), 'System name too long. At most 10 characters.');
    const name = form.locator('[name="sSn"]');
    assert.equal(await name.getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'sSn');
    assert.equal(await name.inputValue(), '', 'the stored (empty) name is shown');
    assert.equal(await form.locator('[name="secLevel"]').inputValue(), 'secLevel_L');
    assert.match(await page.locator('#system-note').textContent(), /applied anyway/);
    // The live region takes its text a moment after it was cleared (announced anew).
    await live(page).filter({ hasText: 'System name too long' }).waitFor({ timeout: WAIT });
    await h.screenshot(page, 'refused-name');
    assert.equal(await step('legacyHandshake'), 'accepted');
  },

  // Names typed by anyone stay text: an account list row and an event-log line.
  async accountXss(h) {
    const evil = '<img src=x onerror=pwned=1>';
    const page = await h.page();
    page.on('dialog', (d) => d.accept());
    await loginAs(page, ADMIN, ADMIN_PW);
    await goByKeyboard(page, 'Accounts');
    await page.getByRole('button', { name: 'Add account' }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.locator('[name="aNm"]').fill(evil);
    await dialog.locator('[name="aPw"]').fill('Tq9-lamp-Vest3');
    await dialog.locator('[name="aUc"]').uncheck();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: WAIT });
    const row = page.locator('#page-accounts tbody tr', { hasText: evil });
    await row.waitFor({ timeout: WAIT });
    assert.equal(await row.locator('td').first().textContent(), evil);
    // The other browser fails to log in with that name: the event log carries it.
    const other = await h.page();
    await openLogin(other);
    await keyboardLogin(other, evil, 'wrong-Pw-551');
    await live(other).filter({ hasText: 'Permission denied!' }).waitFor({ timeout: WAIT });
    await goByKeyboard(page, 'Event log');
    const line = page.locator('#page-events tbody tr', { hasText: `User '${evil}' login failed!` });
    await line.waitFor({ timeout: WAIT });
    await h.screenshot(page, 'event-log');
    for (const p of [page, other]) {
      assert.equal(await p.evaluate(() => typeof window.pwned), 'undefined');
      assert.equal(await p.locator('img[src="x"]').count(), 0);
    }
  },

  // Sites in pages of 20; add, change and delete through the dialog; update.
  async sites(h) {
    const page = await h.page();
    page.on('dialog', (d) => d.accept());
    await loginAs(page, ADMIN, ADMIN_PW);
    const rows = page.locator('#page-sites tbody tr');
    const status = page.locator('#page-sites .toolbar .note');
    await status.filter({ hasText: 'Rows 1 to 20 of 25' }).waitFor({ timeout: WAIT });
    assert.equal(await rows.count(), 20);
    await page.getByRole('button', { name: 'Next page' }).click();
    await status.filter({ hasText: 'Rows 21 to 25 of 25' }).waitFor({ timeout: WAIT });
    assert.deepEqual(await rows.locator('th').allTextContents(), ['0021', '0022', '0023', '0024', '0025']);
    assert.equal(await page.getByRole('button', { name: 'Next page' }).isDisabled(), true);

    await page.getByRole('button', { name: 'Add site' }).click();
    const dialog = page.locator('dialog[open]');
    for (const [k, v] of [['oNm', 'added'], ['oD1', '192.0.2.77'], ['oUs', 'siteuser'], ['oPw', 'Site-Pw-774']])
      await dialog.locator(`[name="${k}"]`).fill(v);
    await dialog.locator('[name="oEn"]').uncheck();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await status.filter({ hasText: 'Rows 21 to 26 of 26' }).waitFor({ timeout: WAIT });
    const added = rows.filter({ hasText: 'added' });
    assert.equal(await added.locator('td').first().textContent(), 'added');
    const id = await added.locator('th').textContent();

    await page.getByRole('button', { name: 'Change site added' }).click();
    await dialog.locator('[name="oNm"]').fill('renamed');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await rows.filter({ hasText: 'renamed' }).waitFor({ timeout: WAIT });
    assert.equal(await rows.filter({ hasText: 'renamed' }).locator('th').textContent(), id);
    assert.equal(await step('siteName', id), 'renamed');

    await page.getByRole('button', { name: 'Update site renamed' }).click();
    await live(page).filter({ hasText: /Update started\.|Error|!/ }).waitFor({ timeout: WAIT });

    // A refused change keeps the dialog open with the field marked.
    await page.getByRole('button', { name: 'Change site renamed' }).click();
    await dialog.locator('[name="oD1"]').fill('127.0.0.1'); // the other sites' host
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.locator('.error:visible').waitFor({ timeout: WAIT });
    assert.equal(await dialog.locator('.error').textContent(), 'Domain 1 is not unique!');
    await h.screenshot(page, 'refused-site');
    assert.equal(await dialog.locator('[aria-invalid="true"]').count(), 1);
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    await page.getByRole('button', { name: 'Delete site renamed' }).click();
    await status.filter({ hasText: 'Rows 21 to 25 of 25' }).waitFor({ timeout: WAIT });
    assert.equal(await step('siteName', id), '');
  },

  // A read-only account sees no change controls.
  async readOnly(h) {
    const page = await h.page();
    await loginAs(page, 'reader', READER_PW);
    await page.locator('#page-sites tbody tr').first().waitFor({ timeout: WAIT });
    for (const p of ['Sites', 'System', 'Accounts', 'Event log']) {
      await goByKeyboard(page, p);
      const section = page.locator('main > .page:visible');
      assert.equal(await section.locator('button:enabled', { hasNotText: /page$/ }).count(), 0, p);
    }
    assert.match(await page.locator('#who').textContent(), /read only/);
  },

  // Every page by keyboard: one h1, every focusable node named in chromium's accessibility
  // tree; a dialog holds the focus and gives it back.
  async accessibility(h) {
    const page = await h.page();
    await loginAs(page, ADMIN, ADMIN_PW);
    for (const label of ['Users', 'Rooms', 'Configuration', 'Statistics', 'System', 'Accounts',
      'Event log', 'Sites']) {
      await goByKeyboard(page, label);
      await page.waitForLoadState('networkidle');
      assert.deepEqual([...(await h1Problems(page)), ...(await unnamedFocusable(page))], [], label);
      await h.screenshot(page, label.replace(' ', '-'));
    }
    assert.deepEqual(await dialogFocusProblems(page, page.getByRole('button', { name: 'Add site' })), []);
  },

  // A site changed through QAXI changes its row in two browsers (two accounts) without a
  // reload: the row follows the push.
  async liveSites(h) {
    const pages = [await h.page(), await h.page()];
    await loginAs(pages[0], ADMIN, ADMIN_PW);
    await loginAs(pages[1], 'reader', READER_PW);
    const row = (p) => p.locator('#page-sites tbody tr[data-idx="0002"]');
    for (const p of pages) {
      await row(p).locator('td', { hasText: 'site-02' }).waitFor({ timeout: WAIT });
      await p.evaluate(() => { window.notReloaded = true; });
    }
    // The other sites share a host, so a change must give this one its own.
    const change = { id: 2, cvn: { name: 'pushed', desc: 'changed by QAXI', domain1: '192.0.2.2' } };
    assert.equal(await step('qaxiChangeSite', change), 'ok');
    for (const p of pages) {
      await row(p).locator('td', { hasText: 'changed by QAXI' }).waitFor({ timeout: WAIT });
      assert.deepEqual((await row(p).locator('td').allTextContents()).slice(0, 3), ['pushed', 'changed by QAXI', '192.0.2.2']);
      assert.equal(await p.evaluate(() => window.notReloaded), true, 'the page was loaded again');
      await live(p).filter({ hasText: 'Site pushed: not connected.' }).waitFor({ timeout: WAIT });
    }
    await h.screenshot(pages[1], 'pushed-row');
  },

  // The event log grows by the push in two browsers: a failed login elsewhere is appended
  // as the newest line while the page stays open.
  async liveEventLog(h) {
    const pages = [await h.page(), await h.page()];
    await loginAs(pages[0], ADMIN, ADMIN_PW);
    await loginAs(pages[1], 'reader', READER_PW);
    assert.equal(await step('failedLogin', 'before-open'), 'refused');
    const line = (p, who) => p.locator('#page-events tbody tr', { hasText: `User '${who}' login failed!` });
    for (const p of pages) {
      await goByKeyboard(p, 'Event log');
      // The page's one load is done once it shows the earlier line; later lines are pushed.
      await line(p, 'before-open').waitFor({ timeout: WAIT });
      await p.evaluate(() => { window.notReloaded = true; });
    }
    assert.equal(await step('failedLogin', 'while-open'), 'refused');
    for (const p of pages) {
      await line(p, 'while-open').waitFor({ timeout: WAIT });
      assert.match(await p.locator('#page-events tbody tr').last().textContent(), /User 'while-open' login failed!/);
      assert.equal(await p.evaluate(() => window.notReloaded), true, 'the page was loaded again');
    }
    await h.screenshot(pages[0], 'pushed-line');
  },

  // Pushed past HVN's own 100 entries, the open page drops its oldest lines and shows what
  // HVN keeps; a repeated line (same idx, counted again) replaces its line.
  async eventLogCap(h) {
    const page = await h.page();
    await loginAs(page, ADMIN, ADMIN_PW);
    await goByKeyboard(page, 'Event log');
    const lines = page.locator('#page-events tbody tr');
    await lines.first().waitFor({ timeout: WAIT });
    const kept = JSON.parse(await step('logins', 120));
    assert.equal(kept.length, 100, 'HVN keeps 100 entries');
    const [newest, count] = kept.at(-1);
    assert.equal(count, 2);
    await page.locator(`#page-events tbody tr[data-idx="${newest}"] td:nth-child(4)`, { hasText: '2' })
      .waitFor({ timeout: WAIT });
    const shown = await lines.evaluateAll((trs) => trs.map((tr) => [tr.dataset.idx, tr.children[3].textContent]));
    assert.deepEqual(shown, kept.map(([idx, n]) => [String(idx), String(n)]));
    await h.screenshot(page, 'event-log-cap');
  },

  // The agreement comes first for an account that may change while the store has it
  // unconfirmed: declined, it stays unconfirmed; accepted, the pages open. A read-only
  // account is not asked and reaches its pages meanwhile.
  async agreement(h) {
    const reader = await h.page();
    await loginAs(reader, 'reader', READER_PW);
    assert.equal(await reader.locator('dialog[open]').count(), 0);
    assert.match(await reader.locator('#who').textContent(), /read only/);

    const page = await h.page();
    const dialog = page.locator('dialog[open]');
    await page.goto(`${BASE}/hvn.html`);
    const expected = (await page.evaluate(() => fetch('eula.txt').then((r) => r.text()))).trim();
    assert.ok(expected.length > 100, 'agreement text');
    for (const answer of ['Decline', 'I agree']) {
      await openLogin(page);
      await keyboardLogin(page, ADMIN, ADMIN_PW);
      await dialog.getByRole('heading', { name: 'Terms of use' }).waitFor({ timeout: WAIT });
      await dialog.locator('.eula', { hasText: expected.slice(0, 60) }).waitFor({ timeout: WAIT });
      assert.equal((await dialog.locator('.eula').textContent()).trim(), expected);
      assert.equal(await page.locator('#nav').isVisible(), false);
      assert.equal(await page.locator('#page-sites').count(), 0, 'the pages are built before the agreement');
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('dialog[open]')), true);
      await page.keyboard.press('Escape'); // the agreement is answered, not dismissed
      assert.equal(await dialog.count(), 1);
      await h.screenshot(page, `agreement-${answer.replace(' ', '-')}`);
      await dialog.getByRole('button', { name: answer }).focus();
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached', timeout: WAIT });
      if (answer === 'Decline') {
        await page.locator('#login-name:focus').waitFor({ timeout: WAIT });
        assert.equal(await step('agreementConfirmed'), 'false');
      }
    }
    await page.locator('#page-sites h1:visible').waitFor({ timeout: WAIT });
    assert.equal(await step('agreementConfirmed'), 'true');
    // Confirmed once for the installation: the next login is not asked again.
    const next = await h.page();
    await loginAs(next, ADMIN, ADMIN_PW);
    assert.equal(await next.locator('dialog[open]').count(), 0);
  },

  // Each check of this harness finds a fault planted into a page that passed it a moment
  // before, so none of them passes whatever the page does.
  async checksCanFail(h) {
    const onPage = (fn) => async (p) => p.evaluate(fn);
    // The problems the watchers reported, once one came (they arrive as events).
    const watched = async () => {
      const until = Date.now() + WAIT;
      while (!h.problems.length && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
      return h.takeProblems();
    };
    const tabTo = async (p) => {
      try {
        await goByKeyboard(p, 'Event log');
        await goByKeyboard(p, 'Sites');
        return [];
      } catch (e) {
        return [e.message];
      }
    };
    const cases = [
      { check: 'unnamed focusable node', find: unnamedFocusable, expect: /unnamed focusable button/,
        plant: onPage(() => document.querySelector('#page-sites .toolbar').append(document.createElement('button'))) },
      { check: 'unlabelled field', find: unnamedFocusable, expect: /unnamed focusable textbox/,
        plant: onPage(() => document.querySelector('#page-sites .toolbar').append(Object.assign(document.createElement('input'), { placeholder: '' }))) },
      { check: 'one h1', find: h1Problems, expect: /^2 visible h1$/,
        plant: onPage(() => document.querySelector('#page-sites').append(Object.assign(document.createElement('h1'), { textContent: 'Second' }))) },
      { check: 'page reached by Tab', find: tabTo, expect: /no link "Event log" reached by Tab/,
        plant: onPage(() => document.querySelector('#nav a[data-page="events"]').setAttribute('tabindex', '-1')) },
      { check: 'dialog holds the focus', find: (p) => dialogFocusProblems(p, p.getByRole('button', { name: 'Add site' })),
        expect: /focus left the dialog/,
        // A dialog opened without its modal state lets Tab leave it.
        plant: onPage(() => { HTMLDialogElement.prototype.showModal = HTMLDialogElement.prototype.show; }) },
      { check: 'console error', find: watched, expect: /console error: planted/,
        plant: onPage(() => console.error('planted')) },
      { check: 'page error', find: watched, expect: /page error: planted/,
        plant: onPage(() => setTimeout(() => { throw new Error('planted'); })) },
      { check: 'request to another host', find: watched, expect: /request to https:\/\/127\.0\.0\.1:1\/planted/,
        plant: onPage(() => { location.href = 'https://127.0.0.1:1/planted'; }) },
      { check: 'request without TLS', find: watched, expect: /request to http:\/\/127\.0\.0\.1:\d+\/planted/,
        plant: onPage(() => { location.href = `http://${location.host}/planted`; }) },
      { check: 'cookie', find: (p) => Harness.cookieProblems(p.context()), expect: /cookies set: planted/,
        plant: onPage(() => { document.cookie = 'planted=1'; }) },
    ];
    for (const c of cases) {
      console.log(`planted: ${c.check}`);
      const page = await h.page();
      // The watchers and the cookie check need no login: the login page is a page too.
      if (c.find === watched || c.check === 'cookie') await openLogin(page);
      else await loginAs(page, ADMIN, ADMIN_PW);
      await page.waitForLoadState('networkidle');
      assert.deepEqual(c.find === watched ? h.takeProblems() : await c.find(page), [], `${c.check}: before the fault`);
      await c.plant(page);
      const found = await c.find(page);
      assert.ok(found.some((f) => c.expect.test(f)), `${c.check}: the planted fault was not found: ${JSON.stringify(found)}`);
      await h.drop(page);
    }
  },
};

Object.assign(scenarios, moreScenarios, firstHourScenarios);

const name = process.argv[2];
if (!scenarios[name] || !BASE) {
  console.error(`usage: HVN_UI_BASE=https://host:port node ui_test.mjs <${Object.keys(scenarios).join('|')}>`);
  process.exit(2);
}
const h = new Harness(name);
try {
  await h.start();
  await scenarios[name](h);
  await h.finish();
  console.log(`PASS ${name}`);
  process.exit(0);
} catch (e) {
  console.error(`FAIL ${name}: ${e.stack || e}`);
  await h.failureShots().catch(() => {});
  if (h.browser) await h.browser.close().catch(() => {});
  process.exit(1);
}
