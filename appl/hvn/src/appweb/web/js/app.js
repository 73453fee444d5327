// The application shell: login (agreement and new initial password when asked), the page
// navigation, the live region, and the return to login when the connection is lost.
import { Api, answerError } from './api.js';
import { $, el, announce, clearStatus, showFormError, clearFormError, openDialog } from './ui.js';
import { sitesPage } from './sites.js';
import { systemPage } from './system.js';
import { accountsPage } from './accounts.js';
import { eventsPage } from './events.js';
import { usersPage } from './users.js';
import { roomsPage } from './rooms.js';
import { configPage } from './config.js';
import { statsPage } from './stats.js';

const PAGES = { sites: sitesPage, users: usersPage, rooms: roomsPage, system: systemPage, accounts: accountsPage,
  config: configPage, stats: statsPage, events: eventsPage };

const api = new Api({
  onLost: () => lost(),
  onSlow: (name) => announce(`HVN has not answered "${name}" for 30 seconds.`, true),
});
const session = { user: null, ctx: null, pages: {}, current: '', sys: null, subs: [] };

const NO_SARI = '0000000000';
// Pages that follow HVN's pushes, and the notification mask ("sNn") that stops them.
const LIVE_PAGES = { sites: ['sNA'], users: ['sNA', 'sNP'], rooms: ['sNA'], accounts: ['sNA'], events: ['sNA'] };

// A link to a setting of the system page: it opens that page with the setting focused.
const settingLink = (text, key) => el('a', { href: '#system', 'data-setting': key, text });

// The notes above a page: what keeps it from doing what it shows (no site can connect while
// the SARI is not set; no live updates while the notification mask stops them).
function drawNotes() {
  const box = $('#notes');
  const sys = session.sys;
  const notes = [];
  if (sys && sys.sSa === NO_SARI && ['sites', 'system'].includes(session.current))
    notes.push(el('p', { class: 'warn', id: 'note-sari' },
      el('img', { src: 'images/warning.png', alt: 'Warning:', width: '16', height: '16' }),
      ' No site can connect: the system\'s SARI is not set. ', settingLink('How to set the SARI', 'sSa')));
  if (sys && (LIVE_PAGES[session.current] || []).includes(sys.sNn))
    notes.push(el('p', { class: 'warn', id: 'note-live' },
      el('img', { src: 'images/warning.png', alt: 'Note:', width: '16', height: '16' }),
      sys.sNn === 'sNA' ? ' This page does not update by itself: HVN sends no change notifications to web pages. '
        : ' This page does not update by itself: HVN sends no handset notifications to web pages. ',
      settingLink('Change the web notifications', 'sNn')));
  box.replaceChildren(...notes);
  box.hidden = notes.length === 0;
}

async function readSys() {
  const answer = await api.request('getSys');
  if (!answerError(answer) && answer.sys) session.sys = answer.sys;
  drawNotes();
}

function showOnly(id) {
  for (const s of document.querySelectorAll('main > .page')) s.hidden = s.id !== id;
  $('#main').focus();
}

function lost() {
  endSession();
  showLogin();
  announce('The connection to HVN was lost. Please log in again.', true);
}

function endSession() {
  while (session.subs.length) session.subs.pop()();
  session.sys = null;
  for (const p of Object.values(session.pages)) p.hide();
  for (const p of Object.values(session.pages)) p.section.remove();
  session.pages = {};
  session.user = null;
  session.ctx = null;
  session.current = '';
  drawNotes();
  $('#nav').hidden = true;
  $('#logout').hidden = true;
  $('#who').textContent = '';
}

function showLogin() {
  const form = $('#login-form');
  form.reset();
  clearFormError(form);
  showOnly('page-login');
  $('#login-name').focus();
}

async function login(e) {
  e.preventDefault();
  const form = $('#login-form');
  clearFormError(form);
  const name = $('#login-name').value;
  const pw = $('#login-pw');
  try {
    if (!api.connected) await api.open();
    const act = { idx: '0', aNm: name, aPw: pw.value, aPo: '', aPR: false, aPW: false, aEn: true, aUc: false };
    pw.value = ''; // the password is never kept
    const answer = await api.request('chkAct', { act });
    const err = answerError(answer);
    if (err || !Array.isArray(answer.acts) || !answer.acts[0]) {
      showFormError(form, { text: err ? err.text : 'Login failed.', member: 'aPw' });
      return;
    }
    api.token = typeof answer.tok === 'string' ? answer.tok : '';
    session.user = answer.acts[0];
    await afterLogin();
  } catch (ex) {
    showFormError(form, { text: ex.message, member: '' });
  }
}

async function afterLogin() {
  const u = session.user;
  if (u.aPW === true && !(await agreementConfirmed())) return;
  if (u.aUc === true) {
    const form = $('#newpw-form');
    form.reset();
    clearFormError(form);
    showOnly('page-newpw');
    $('#newpw-1').focus();
    return;
  }
  startSession();
}

// The agreement is shown to accounts that may change HVN until one of them confirms it.
// A server without the agreement requests answers with an error: nothing to confirm.
async function agreementConfirmed() {
  const answer = await api.request('getEuC');
  if (answerError(answer) || !answer.eUl || answer.eUl.eCf !== false) return true;
  const dialog = $('#eula-dialog') || buildEulaDialog();
  const text = await fetch('eula.txt').then((r) => (r.ok ? r.text() : 'The agreement text is missing.'));
  $('.eula', dialog).textContent = text;
  openDialog(dialog, $('.eula', dialog));
  return false;
}

function buildEulaDialog() {
  const text = el('div', { class: 'eula', tabindex: '0', role: 'document', 'aria-label': 'Agreement text' });
  const agree = el('button', { type: 'button', text: 'I agree' });
  const decline = el('button', { type: 'button', text: 'Decline' });
  const d = el('dialog', { id: 'eula-dialog', 'aria-labelledby': 'eula-h' },
    el('h2', { id: 'eula-h', text: 'Terms of use' }), text, el('div', { class: 'toolbar' }, agree, decline));
  agree.addEventListener('click', async () => {
    const answer = await api.request('cfmEul', { eUl: { eCf: true } });
    d.close();
    const err = answerError(answer);
    if (err) {
      announce(err.text, true);
      api.close();
      showLogin();
      return;
    }
    await afterLogin();
  });
  decline.addEventListener('click', () => {
    d.close();
    api.close();
    showLogin();
  });
  d.addEventListener('cancel', (e) => e.preventDefault());
  document.body.append(d);
  return d;
}

async function newPassword(e) {
  e.preventDefault();
  const form = $('#newpw-form');
  clearFormError(form);
  const a = $('#newpw-1');
  const b = $('#newpw-2');
  if (a.value === '' || a.value !== b.value) {
    showFormError(form, { text: 'The two passwords differ or are empty.', member: 'aPw' });
    return;
  }
  const u = session.user;
  // With "aUc" set HVN takes the stored password as the previous one.
  const act = { idx: u.idx, aNm: u.aNm, aPw: a.value, aPo: '', aPR: u.aPR, aPW: u.aPW, aEn: u.aEn, aUc: true };
  a.value = '';
  b.value = '';
  const answer = await api.request('chgAct', { act });
  const err = answerError(answer);
  if (err) {
    showFormError(form, err);
    return;
  }
  announce('The new password is saved. Please log in with it.');
  api.close();
  showLogin();
}

function startSession() {
  const u = session.user;
  // The system page tells of its own saves (HVN pushes them to the other sessions only).
  session.ctx = { api, user: u, canChange: u.aPW === true, sysChanged: (sys) => {
    if (sys && typeof sys === 'object') session.sys = sys;
    drawNotes();
  } };
  session.subs.push(api.on('chgSysEvt', (m) => session.ctx && session.ctx.sysChanged(m.sys)));
  readSys();
  $('#nav').hidden = false;
  $('#logout').hidden = false;
  $('#who').textContent = `Logged in as ${u.aNm}${session.ctx.canChange ? '' : ' (read only)'}`;
  const want = location.hash.slice(1);
  go(Object.hasOwn(PAGES, want) ? want : 'sites');
}

// A page is built when first shown: the login opens the sites page without building the rest.
function page(name) {
  if (!session.pages[name]) {
    const p = PAGES[name](session.ctx);
    p.section.hidden = true;
    $('#main').append(p.section);
    session.pages[name] = p;
  }
  return session.pages[name];
}

// Shows a page; focus: the name of a field of the page to focus once it is shown.
async function go(name, focus = '') {
  if (!session.user || !Object.hasOwn(PAGES, name)) return;
  const shown = page(name);
  if (session.current && session.current !== name) session.pages[session.current].hide();
  session.current = name;
  for (const a of document.querySelectorAll('#nav a'))
    if (a.dataset.page === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
  showOnly(shown.section.id);
  drawNotes();
  await shown.show();
  const field = focus && shown.section.querySelector(`[name="${CSS.escape(focus)}"]`);
  if (field) {
    field.scrollIntoView({ block: 'center' });
    field.focus();
  }
}

function init() {
  $('#login-form').addEventListener('submit', login);
  $('#newpw-form').addEventListener('submit', newPassword);
  $('#logout').addEventListener('click', () => {
    api.close();
    endSession();
    showLogin();
    announce('Logged out.');
  });
  window.addEventListener('hashchange', () => go(location.hash.slice(1)));
  $('#notes').addEventListener('click', (e) => {
    const link = e.target.closest('a[data-setting]');
    if (!link) return;
    e.preventDefault();
    go('system', link.dataset.setting);
  });
  // Every new action of the person starts without the last one's message.
  for (const kind of ['click', 'submit', 'change'])
    document.addEventListener(kind, (e) => {
      if (kind !== 'click' || e.target.closest('button, a[href]')) clearStatus();
    }, true);
  showLogin();
}

init();
