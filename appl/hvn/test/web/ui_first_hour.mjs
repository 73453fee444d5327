// Browser scenarios of an operator's first hour: accounts made with the dialog's defaults, and
// a table of what the pages show against what HVN's store keeps. Run by ui_test.mjs like its
// own (test_web_ui_first_hour.py starts hvn for them).
import assert from 'node:assert/strict';
import { WAIT, step, openLogin, keyboardLogin, loginAs, goByKeyboard } from './harness.mjs';

const ADMIN = process.env.HVN_UI_ADMIN || 'hvn';
const ADMIN_PW = process.env.HVN_UI_ADMIN_PW;

const live = (page) => page.locator('#live');
const dialogOf = (page) => page.locator('dialog[open]');

// Saves the open dialog and waits until it closes, or returns its error text.
async function save(page) {
  const dialog = dialogOf(page);
  await dialog.getByRole('button', { name: 'Save' }).click();
  const error = dialog.locator('.error:visible');
  await Promise.race([dialog.waitFor({ state: 'detached', timeout: WAIT }), error.waitFor({ timeout: WAIT })]);
  return (await dialog.count()) ? error.textContent() : '';
}

// An account added by the administrator through "Add account", the dialog's defaults kept
// but for the name, the password and (for an operator) "May change".
async function addAccount(page, name, password, mayChange) {
  await goByKeyboard(page, 'Accounts');
  await page.getByRole('button', { name: 'Add account' }).click();
  const dialog = dialogOf(page);
  assert.equal(await dialog.locator('[name="aUc"]').isChecked(), true, 'the dialog asks for a new password');
  await dialog.locator('[name="aNm"]').fill(name);
  await dialog.locator('[name="aPw"]').fill(password);
  if (mayChange) await dialog.locator('[name="aPW"]').check();
  assert.equal(await save(page), '');
  await page.locator('#page-accounts tbody tr', { hasText: name }).waitFor({ timeout: WAIT });
}

// Logs in as an account that must choose a new password: the page asks for one, takes it and
// leads back to the login.
async function chooseNewPassword(page, name, old, fresh) {
  await openLogin(page);
  await keyboardLogin(page, name, old);
  await page.locator('#page-newpw h1:visible').waitFor({ timeout: WAIT });
  await page.fill('#newpw-1', fresh);
  await page.fill('#newpw-2', fresh);
  await page.keyboard.press('Enter');
  await live(page).filter({ hasText: 'The new password is saved.' }).waitFor({ timeout: WAIT });
  await page.locator('#login-name:focus').waitFor({ timeout: WAIT });
}

// Logs in and lands on the sites page without being asked for a new password.
async function loginStraight(page, name, password) {
  await loginAs(page, name, password);
  assert.equal(await page.locator('#page-newpw').isVisible(), false);
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.locator('#login-name:focus').waitFor({ timeout: WAIT });
}

// The characters a store limit is probed with: a password that passes the policy at any
// length of 5 or more (no character more than a quarter of the time, three classes, no run;
// no lower-case letter, so that no host name is similar to it).
function probe(kind, n) {
  const alphabet = { digits: '7', host: 'h', text: 'x', password: 'Q3-WR5+ES7_TK9=Y' }[kind];
  return alphabet.repeat(Math.ceil(n / alphabet.length)).slice(0, n);
}

// The limits of the forms' text fields as HVN's store keeps them (characters), probed through
// each page's Add dialog (System: the page's own form): one more than the limit is refused
// with the limit named, the limit is taken. base: the other fields a record needs.
const LIMITS = [
  { page: 'Sites', add: 'Add site', rows: [
    ['oNm', 10, 'text'], ['oDs', 16, 'text'], ['oD1', 60, 'host'], ['oD2', 60, 'host'],
    ['oUs', 32, 'text'], ['oPw', 32, 'text']],
    base: { oNm: 'probe', oD1: '192.0.2.90', oUs: 'user', oPw: 'Pw-probe-1' } },
  { page: 'Accounts', add: 'Add account', rows: [['aNm', 32, 'text'], ['aPw', 64, 'password']],
    base: { aNm: 'probe', aPw: 'QZ#WK!JM@83' } },
  { page: 'Rooms', add: 'Add room', rows: [['cNm', 20, 'text'], ['cNu', 31, 'digits'], ['cSu', 63, 'text'],
    ['cSp', 32, 'text']], base: { cNu: '4711' } },
  { page: 'Users', add: 'Add user or device', rows: [['puNm', 20, 'text'], ['puNu', 31, 'digits'],
    ['puAi', 64, 'text'], ['puSi', 63, 'text'], ['puSp', 32, 'text'], ['puSn', 63, 'text'],
    ['puSa', 63, 'text'], ['puSw', 32, 'text'], ['puPi', 64, 'text']], base: { puNu: '5511' } },
  { page: 'System', rows: [['sSn', 10, 'text'], ['sFa', 31, 'digits'], ['sGt', 8000, 'text']] },
];

// The form a row's field is in: the page's Add dialog with the record's other fields filled,
// or the page's own form.
async function openForm(page, form) {
  if (!form.add) {
    // The page's own form, once it shows the stored settings (an edit made before the page's
    // answer came would be overwritten by it).
    const own = page.locator(`#page-${form.page.toLowerCase()} form:not([aria-busy])`);
    await own.waitFor({ timeout: WAIT });
    return own;
  }
  await page.getByRole('button', { name: form.add, exact: true }).click();
  const dialog = dialogOf(page);
  for (const [k, v] of Object.entries(form.base)) await dialog.locator(`[name="${k}"]`).fill(v);
  return dialog;
}

// Saves a page's own form: its error text, or '' once the page says it saved.
async function savePage(page, scope) {
  await live(page).evaluate((e) => { e.textContent = ''; });
  await scope.getByRole('button', { name: 'Save', exact: true }).click();
  const error = scope.locator('.error:visible');
  const saved = live(page).filter({ hasText: /settings saved\./ });
  await Promise.race([saved.waitFor({ timeout: WAIT }), error.waitFor({ timeout: WAIT })]);
  return (await error.count()) ? error.textContent() : '';
}

// The rows of the table: what each page shows against what the store keeps.
const STORE_ROWS = {
  // Every text field's maxlength is the store's limit, and a refusal names it.
  async limits(page) {
    for (const form of LIMITS) {
      await goByKeyboard(page, form.page);
      const saveForm = (scope) => (form.add ? save(page) : savePage(page, scope));
      for (const [key, limit, kind] of form.rows) {
        const scope = await openForm(page, form);
        const field = scope.locator(`[name="${key}"]`);
        const was = await field.inputValue();
        assert.equal(await field.getAttribute('maxlength'), String(limit), `${key} maxlength`);
        // One more than the field takes, as a script (not the keyboard) could put it there.
        await field.evaluate((e, v) => { e.value = v; }, probe(kind, limit + 1));
        const refused = await saveForm(scope);
        assert.ok(refused.endsWith(`At most ${limit} characters.`), `${key}: "${refused}"`);
        await field.fill(probe(kind, limit));
        assert.equal(await saveForm(scope), '', `${key} at its limit`);
        // The record goes again (the setting gets its value back), so that the next row's
        // name and number are free.
        if (form.add) assert.equal(await step('dropAdded', form.page), 'ok');
        else {
          await field.fill(was);
          assert.equal(await saveForm(scope), '', `${key} back`);
        }
      }
    }
  },

  // Add user shows key lock as the store will keep it: on, with the default PIN.
  async keyLock(page) {
    await goByKeyboard(page, 'Users');
    await page.getByRole('button', { name: 'Add user or device' }).click();
    const dialog = dialogOf(page);
    const shown = await dialog.locator('[name="puKe"]').isChecked();
    await dialog.locator('[name="puNu"]').fill('6601');
    await dialog.locator('[name="puNm"]').fill('keylock');
    assert.equal(await save(page), '');
    assert.equal(await step('keyLockOf', '6601'), String(shown));
    assert.equal(shown, true);
  },

  // The IPEI field's hint gives the form the store takes, and its example is taken.
  async ipeiHint(page) {
    await goByKeyboard(page, 'Users');
    await page.getByRole('button', { name: 'Add user or device' }).click();
    const dialog = dialogOf(page);
    const field = dialog.locator('[name="pdIp"]');
    const hint = dialog.locator(`#${await field.getAttribute('aria-describedby')}`);
    const example = (await hint.textContent()).match(/\d{5} \d{7} [\d*]/)[0];
    await field.fill(example);
    assert.equal(await save(page), '');
    assert.equal(await step('ipeiStored', example), example);
  },

  // No Delete for the built-in administrator, whose delete the store refuses; other accounts
  // have one.
  async noDelete(page) {
    await goByKeyboard(page, 'Accounts');
    const rows = page.locator('#page-accounts tbody tr');
    await rows.first().waitFor({ timeout: WAIT });
    assert.equal(await rows.filter({ has: page.locator('th', { hasText: /^0000$/ }) }).getByRole('button', { name: /^Delete/ }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Delete account reader' }).count(), 1);
  },

  // The status line: an error, then another action: the error is gone.
  async statusLine(page) {
    await goByKeyboard(page, 'Accounts');
    await page.getByRole('button', { name: 'Add account' }).click();
    const dialog = dialogOf(page);
    await dialog.locator('[name="aNm"]').fill('short');
    await dialog.locator('[name="aPw"]').fill('ab');
    assert.notEqual(await save(page), '');
    await live(page).filter({ hasText: 'Password is too short!' }).waitFor({ timeout: WAIT });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Add account' }).click();
    assert.equal(await live(page).textContent(), '', 'the old error stays after a new action');
    await dialog.locator('[name="aNm"]').fill('status');
    await dialog.locator('[name="aPw"]').fill('Kq8#Lamp-Vest!');
    assert.equal(await save(page), '');
    await live(page).filter({ hasText: 'Account added.' }).waitFor({ timeout: WAIT });
    assert.equal(await live(page).evaluate((e) => e.classList.contains('error')), false);
  },

  // Focus after a dialog: back on the row's own control, also when the rows were drawn anew,
  // and on the page's heading when the row is gone.
  async focusAfterDialog(page) {
    const onControl = (label) => page.waitForFunction((l) => document.activeElement &&
      document.activeElement.getAttribute('aria-label') === l, label, { timeout: WAIT });
    await goByKeyboard(page, 'Users');
    await page.getByRole('button', { name: 'Add user or device' }).click();
    await dialogOf(page).locator('[name="puNu"]').fill('6602');
    await dialogOf(page).locator('[name="puNm"]').fill('focus');
    assert.equal(await save(page), '');
    await page.fill('#users-search', 'focus');
    await page.locator('#users-search').press('Enter');
    await page.locator('#users-status', { hasText: 'Rows 1 to 1 of 1' }).waitFor({ timeout: WAIT });
    await page.getByRole('button', { name: 'Change 6602 focus' }).click();
    await dialogOf(page).locator('[name="puSn"]').fill('service');
    assert.equal(await save(page), '');
    await onControl('Change 6602 focus');

    await goByKeyboard(page, 'Accounts');
    await page.getByRole('button', { name: 'Add account' }).click();
    await dialogOf(page).locator('[name="aNm"]').fill('focus');
    await dialogOf(page).locator('[name="aPw"]').fill('Kq8#Lamp-Vest!');
    assert.equal(await save(page), '');
    await page.getByRole('button', { name: 'Change account focus' }).click();
    await dialogOf(page).locator('[name="aEn"]').uncheck();
    assert.equal(await save(page), '');
    await onControl('Change account focus');
    await page.getByRole('button', { name: 'Delete account focus' }).click();
    await page.locator('#page-accounts tbody tr', { hasText: 'focus' }).waitFor({ state: 'detached', timeout: WAIT });
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'accounts-h', null, { timeout: WAIT });
  },

  // A counter's chart is scrolled into view with the focus on it.
  async chartInView(page) {
    await goByKeyboard(page, 'Statistics');
    const button = page.getByRole('button', { name: /^Chart of / }).last();
    await button.click();
    const heading = page.locator('#stats-chart-h');
    await heading.waitFor({ timeout: WAIT });
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'stats-chart-h', null, { timeout: WAIT });
    const box = await page.locator('#stats-chart svg').boundingBox();
    const height = await page.evaluate(() => window.innerHeight);
    assert.ok(box && box.y >= 0 && box.y < height, `chart at ${box && box.y} of ${height}`);
  },

  // No site can connect while the SARI is not set: the Sites and System pages say so, with a
  // link to the setting.
  async sariNote(page) {
    await goByKeyboard(page, 'Sites');
    const note = page.locator('#note-sari');
    await note.waitFor({ timeout: WAIT });
    assert.match(await note.textContent(), /SARI is not set/);
    await note.getByRole('link').click();
    await page.locator('#page-system h1:visible').waitFor({ timeout: WAIT });
    await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'sSa', null, { timeout: WAIT });
    assert.match(await page.locator(`#${await page.locator('[name="sSa"]').getAttribute('aria-describedby')}`).textContent(), /qcnf sys setsari/);
    await page.locator('#note-sari').waitFor({ timeout: WAIT });
    assert.equal(await step('setSari'), 'ok');
    await note.waitFor({ state: 'detached', timeout: WAIT });
    await goByKeyboard(page, 'Sites');
    assert.equal(await note.count(), 0);
  },

  // Pages do not follow changes while the notification mask stops them: they say so, with a
  // link to the setting.
  async liveNote(page) {
    await goByKeyboard(page, 'System');
    await page.selectOption('[name="sNn"]', 'sNA');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await live(page).filter({ hasText: 'System settings saved.' }).waitFor({ timeout: WAIT });
    for (const p of ['Sites', 'Users', 'Rooms', 'Accounts', 'Event log']) {
      await goByKeyboard(page, p);
      await page.locator('#note-live').waitFor({ timeout: WAIT });
    }
    await page.locator('#note-live').getByRole('link').click();
    await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'sNn', null, { timeout: WAIT });
    await page.selectOption('[name="sNn"]', 'sNR');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await live(page).filter({ hasText: 'System settings saved.' }).waitFor({ timeout: WAIT });
    await goByKeyboard(page, 'Sites');
    assert.equal(await page.locator('#note-live').count(), 0);
  },

  // A site whose host does not resolve is shown not healthy, with the reason.
  async unresolvableHost(page) {
    assert.equal(await step('setSari'), 'ok'); // else no site is tried at all
    await goByKeyboard(page, 'Sites');
    await page.getByRole('button', { name: 'Change site site-02' }).click();
    const dialog = dialogOf(page);
    await dialog.locator('[name="oD1"]').fill('nohost.invalid');
    await dialog.locator('[name="oEn"]').check();
    assert.equal(await save(page), '');
    const health = page.locator('#page-sites tbody tr[data-idx="0002"] td.state').last();
    await health.filter({ hasText: "Not reachable: host 'nohost.invalid' does not resolve" }).waitFor({ timeout: 3 * WAIT });
    assert.equal(await health.locator('img').count(), 1, 'shown as a warning');
  },
};

export const firstHourScenarios = {
  // A read-only account and an operator account, each made with the Add account dialog's
  // defaults: each logs in, chooses a new password once and is not asked again. The box
  // unticked clears the request; a save that changes nothing does not say "changed".
  async defaultAccounts(h) {
    const admin = await h.page();
    await loginAs(admin, ADMIN, ADMIN_PW);
    const accounts = [['viewer', 'Vw4-first-Pass', 'Vw4-second-Pass', false],
      ['operator', 'Op7-first-Pass', 'Op7-second-Pass', true]];
    for (const [name, first, , mayChange] of accounts) await addAccount(admin, name, first, mayChange);
    for (const [name, first, second, mayChange] of accounts) {
      const page = await h.page();
      await chooseNewPassword(page, name, first, second);
      assert.equal(await step('mustChange', name), 'false', name);
      await loginStraight(page, name, second);
      await loginStraight(page, name, second);
      if (!mayChange) {
        await loginAs(page, name, second);
        assert.match(await page.locator('#who').textContent(), /read only/);
      }
      await h.drop(page);
    }

    // Unticked by the administrator: the account is not asked.
    await addAccount(admin, 'unticked', 'Ut5-first-Pass', false);
    await admin.getByRole('button', { name: 'Change account unticked' }).click();
    await dialogOf(admin).locator('[name="aUc"]').uncheck();
    assert.equal(await save(admin), '');
    await live(admin).filter({ hasText: 'Account changed.' }).waitFor({ timeout: WAIT });
    assert.equal(await step('mustChange', 'unticked'), 'false');
    const row = admin.locator('#page-accounts tbody tr', { hasText: 'unticked' });
    assert.equal(await row.locator('td').nth(4).textContent(), 'No');
    const page = await h.page();
    await loginStraight(page, 'unticked', 'Ut5-first-Pass');

    // Saved as it was: HVN changes nothing, and the page does not say it did.
    await admin.getByRole('button', { name: 'Change account operator' }).click();
    assert.equal(await save(admin), '');
    await live(admin).filter({ hasText: 'Account not changed' }).waitFor({ timeout: WAIT });
    assert.doesNotMatch(await live(admin).textContent(), /Account changed\./);
  },

  // Each row: something a page shows against what HVN keeps.
  async storeTruth(h) {
    const page = await h.page();
    page.on('dialog', (d) => d.accept());
    await loginAs(page, ADMIN, ADMIN_PW);
    const only = process.env.HVN_UI_ROWS ? process.env.HVN_UI_ROWS.split(',') : Object.keys(STORE_ROWS);
    const failed = [];
    for (const name of only) {
      try {
        await STORE_ROWS[name](page);
      } catch (e) {
        failed.push(`${name}: ${e.message}`);
        await h.screenshot(page, `row-${name}`);
        // The next row starts from a page without a dialog.
        await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
      }
    }
    assert.deepEqual(failed, []);
  },
};
