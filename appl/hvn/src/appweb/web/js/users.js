// Users and devices: the server's grid of up to 100 000 rows seen 50 at a time. HVN keeps
// the session's filtered and sorted view, so paging and the re-read after a push cost it no
// filtering; the DOM holds one page only.
import { el, announce, refocus } from './ui.js';
import { answerError } from './api.js';
import { editList } from './forms.js';

export const UDV_PAGE = 50;
export const REREAD_MS = 250; // pushes in a burst (a link moves three rows) give one re-read

// The devices and users views: HVN's delete keeps the other part of a dynamic pair when the
// view's filter is exactly one of these terms.
const VIEWS = {
  all: { label: 'All', terms: [] },
  devices: { label: 'Devices', terms: [{ field: 'dPpn', operator: 'neq', value: '0x0000' }] },
  users: { label: 'Users', terms: [{ field: 'uUid', operator: 'neq', value: '0x0000' }] },
};
const SEARCHED = ['puNm', 'puNu', 'pdIp'];

const yes = (b) => (b ? 'Yes' : 'No');
const COLUMNS = [
  { key: 'puNu', label: 'Number', sort: true },
  { key: 'puNm', label: 'Name', sort: true },
  { key: 'pdIp', label: 'IPEI', sort: true },
  { key: 'dPpn', label: 'Device', sort: true },
  { key: 'uUid', label: 'User', sort: true },
  { key: 'pdRl', label: 'Relation', sort: true },
  { key: 'pdSu', label: 'Subscribed', text: (o) => yes(o.pdSu) },
];

const SETTING = [['Global', 'Global'], ['Off', 'Off'], ['On', 'On']];
// The members an operator sets; the secrets come as the mask and go back unchanged unless
// typed over. Limits as HVN's store keeps them (characters).
const FIELDS = [
  { key: 'puNu', label: 'Number', type: 'text', max: 31 },
  { key: 'puNm', label: 'Name', type: 'text', max: 20 },
  { key: 'pdIp', label: 'IPEI', type: 'text', max: 15,
    hint: '5 digits, 7 digits and the check character (a digit or *), blanks between them allowed: 00077 0123456 5.' },
  { key: 'pdAc', label: 'Authentication code', type: 'text', max: 8, hint: 'Empty, or 1 to 8 digits.' },
  { key: 'puPi', label: 'PIN', type: 'password', max: 64 },
  { key: 'puAi', label: 'Additional ID', type: 'text', max: 64 },
  { key: 'puSi', label: 'SIP authentication ID', type: 'text', max: 63 },
  { key: 'puSp', label: 'SIP password', type: 'password', max: 32 },
  { key: 'puSn', label: 'Service user name', type: 'text', max: 63 },
  { key: 'puSa', label: 'Service authentication name', type: 'text', max: 63 },
  { key: 'puSw', label: 'Service password', type: 'password', max: 32 },
  { key: 'puMs', label: 'May send messages', type: 'check' },
  { key: 'puLp', label: 'May locate', type: 'check' },
  { key: 'puLo', label: 'Can be located', type: 'check' },
  { key: 'puDs', label: 'May send directory', type: 'check' },
  { key: 'puDr', label: 'May receive directory', type: 'check' },
  { key: 'puVi', label: 'VIP', type: 'check' },
  { key: 'puCm', label: 'Conference server', type: 'select',
    options: ['Global', 'Off', 'Integrated', 'External', 'External blind transfer'].map((t) => [t, t]) },
  { key: 'puCu', label: 'Conference server URI', type: 'text', max: 512 },
  { key: 'puIa', label: 'Auto answer', type: 'select', options: SETTING },
  { key: 'puKe', label: 'Key lock', type: 'check' },
  { key: 'puKp', label: 'Key lock PIN', type: 'password', max: 4,
    hint: '4 digits. A new user without one gets HVN\'s default PIN with key lock on.' },
  { key: 'puKt', label: 'Key lock after (seconds)', type: 'select',
    options: ['0', '10', '20', '30', '60', '90', '120'].map((t) => [t, t]) },
];

// A new row: every member HVN requires, ids 0.
const NEW_UDV = {
  idx: '0', pdRl: 'Unbound', puRl: 'Unbound', dPpn: '0x0000', dUid: '0x0000', pdVl: false,
  pdTm: 0, pdPo: false, pdIp: '', pdAc: '', pdEn: false, pdSu: false, pdHw: 'Unknown', pdOi: 0,
  uUid: '0x0000', uPpn: '0x0000', puVl: false, puTm: 0, puNu: '', puNm: '', puAi: '', puPi: '',
  puCu: '', puCm: 'Global', puLo: false, puLp: false, puLt: false, puMs: false, puDs: false,
  puDr: false, puH1: '', puH2: '', puVi: false, puVc: false, puKd: false, puAl: false,
  puPm: false, puEx: false, puHd: false, puAt: false, puVm: '', puSo: '', puMd: '', puSf: 0,
  puSi: '', puSp: '', puHp: 0, puIa: 'Global', puIm: 'Global', puIw: 'Global', puIb: 'Global',
  puMo: 'Off', puTu: 'Global', puTa: 'Global', puSn: '', puSa: '', puSw: '', puKe: true,
  puKp: '', puKt: 0,
};

const hasDevice = (o) => o.dPpn !== '0x0000';
const hasUser = (o) => o.uUid !== '0x0000';
const userName = (o) => [o.puNu, o.puNm].filter((t) => t).join(' ') || o.uUid;
const deviceName = (o) => `${o.dPpn}${o.pdIp ? ` (IPEI ${o.pdIp})` : ''}`;

// What a delete from `view` removes, in the words of its confirmation.
export function deleteText(view, o) {
  const pair = hasDevice(o) && hasUser(o);
  if (pair && o.pdRl === 'Dynamic' && view === 'devices')
    return `Delete device ${deviceName(o)}? Its user ${userName(o)} stays.`;
  if (pair && o.puRl === 'Dynamic' && view === 'users')
    return `Delete user ${userName(o)}? Its device ${deviceName(o)} stays.`;
  const parts = [];
  if (hasDevice(o)) parts.push(`device ${deviceName(o)}`);
  if (hasUser(o)) parts.push(`user ${userName(o)}`);
  return `Delete ${parts.join(' and ')}?`;
}

export function usersPage(ctx) {
  const { api, canChange } = ctx;
  const state = { view: 'all', search: '', sort: null, page: 0, total: 0, rows: [], asked: 0 };
  let timer = 0;

  const h1 = el('h1', { id: 'users-h', text: 'Users and devices', tabindex: '-1' });
  const viewSelect = el('select', { id: 'users-view' });
  for (const [k, v] of Object.entries(VIEWS)) viewSelect.append(el('option', { value: k, text: v.label }));
  const search = el('input', { id: 'users-search', type: 'search', maxlength: 62, autocomplete: 'off' });
  const searchForm = el('form', { class: 'toolbar', role: 'search', novalidate: true },
    el('label', { for: 'users-view', text: 'Show' }), viewSelect,
    el('label', { for: 'users-search', text: 'Search name, number or IPEI' }), search,
    el('button', { type: 'submit', text: 'Search' }));
  const toolbar = el('div', { class: 'toolbar' });

  const headRow = el('tr');
  const heads = COLUMNS.map((c) => {
    const th = el('th', { scope: 'col' });
    if (c.sort) th.append(el('button', { type: 'button', class: 'sort', text: c.label, onclick: () => sortBy(c.key) }));
    else th.textContent = c.label;
    headRow.append(th);
    return th;
  });
  if (canChange) headRow.append(el('th', { scope: 'col', text: 'Actions' }));
  const body = el('tbody');
  const table = el('table', { id: 'users-table' },
    el('caption', { text: 'Users and devices, one page' }), el('thead', {}, headRow), body);

  const status = el('p', { class: 'note', id: 'users-status' });
  const pageField = el('input', { id: 'users-page', type: 'number', min: '1', step: '1', inputmode: 'numeric' });
  const pageOf = el('span', { id: 'users-pages' });
  const nav = (id, text, to) => el('button', { type: 'button', id: `users-${id}`, text, onclick: () => go(to()) });
  const first = nav('first', 'First page', () => 0);
  const prev = nav('prev', 'Previous page', () => state.page - 1);
  const next = nav('next', 'Next page', () => state.page + 1);
  const last = nav('last', 'Last page', () => pages() - 1);
  const pageForm = el('form', { class: 'toolbar', novalidate: true, 'aria-label': 'Pages' },
    first, prev, el('label', { for: 'users-page', text: 'Page' }), pageField, pageOf, next, last, status);
  const section = el('section', { id: 'page-users', class: 'page', 'aria-labelledby': h1.id },
    h1, searchForm, toolbar, table, pageForm);

  const pages = () => Math.max(1, Math.ceil(state.total / UDV_PAGE));

  // Every request carries a filter (an empty "and" list for all rows); search terms are one
  // "or" group under it.
  function filter() {
    const filters = [...VIEWS[state.view].terms];
    if (state.search)
      filters.push({ logic: 'or', filters: SEARCHED.map((field) => ({ field, operator: 'contains', value: state.search })) });
    return { logic: 'and', filters };
  }

  async function load() {
    clearTimeout(timer);
    const members = { take: UDV_PAGE, skip: state.page * UDV_PAGE, filter: filter() };
    if (state.sort) members.sort = [state.sort];
    const asked = ++state.asked;
    const answer = await api.request('getUDv', members);
    if (asked !== state.asked) return; // a later request (a page, a search) answers instead
    const err = answerError(answer);
    const rows = Array.isArray(answer.udvs) ? answer.udvs : [];
    if (err && rows.length === 0 && state.page > 0) {
      // Rows went meanwhile: the last page that still has rows.
      state.page = 0;
      const all = await api.request('getUDv', { ...members, skip: 0 });
      state.total = Number.isInteger(all.total) ? all.total : 0;
      if (state.total > 0) return go(pages() - 1);
    } else if (err && err.text !== 'Data not found!') announce(err.text, true);
    state.rows = rows;
    state.total = Number.isInteger(answer.total) ? answer.total : rows.length;
    draw();
  }

  function go(page) {
    state.page = Math.min(Math.max(0, page), pages() - 1);
    return load();
  }

  function sortBy(key) {
    const dir = state.sort && state.sort.field === key && state.sort.dir === 'asc' ? 'desc' : 'asc';
    state.sort = { field: key, dir };
    go(0);
  }

  function row(o) {
    const tr = el('tr', { 'data-idx': o.idx });
    COLUMNS.forEach((c, i) => {
      const v = c.text ? c.text(o) : String(o[c.key] ?? '');
      tr.append(el(i === 0 ? 'th' : 'td', i === 0 ? { scope: 'row', text: v } : { text: v }));
    });
    if (canChange) {
      const name = userName(o) || deviceName(o);
      tr.append(el('td', {},
        el('button', { type: 'button', text: 'Change', 'aria-label': `Change ${name}`, onclick: () => edits.open(o) }),
        ' ',
        el('button', { type: 'button', text: 'Delete', 'aria-label': `Delete ${name}`, onclick: () => remove(o) })));
    }
    return tr;
  }

  function draw() {
    // Rows drawn anew keep the focus on the control of the same name (a re-read redraws them).
    const had = body.contains(document.activeElement) ? document.activeElement : null;
    body.replaceChildren(...state.rows.map(row));
    if (had) refocus(had, body, h1);
    const at = state.page * UDV_PAGE;
    status.textContent = state.rows.length
      ? `Rows ${at + 1} to ${at + state.rows.length} of ${state.total}`
      : `No rows (${state.total} in all)`;
    pageField.value = String(state.page + 1);
    pageField.max = String(pages());
    pageOf.textContent = `of ${pages()}`;
    first.disabled = prev.disabled = state.page === 0;
    next.disabled = last.disabled = state.page >= pages() - 1;
    heads.forEach((th, i) => {
      const s = state.sort && state.sort.field === COLUMNS[i].key ? state.sort : null;
      if (s) th.setAttribute('aria-sort', s.dir === 'desc' ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
    });
  }

  searchForm.addEventListener('submit', (e) => {
    e.preventDefault();
    state.search = search.value.trim();
    go(0);
  });
  viewSelect.addEventListener('change', () => {
    state.view = viewSelect.value;
    go(0);
  });
  pageForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const n = Number.parseInt(pageField.value, 10);
    go(Number.isFinite(n) ? n - 1 : state.page);
  });

  // Secrets go back as the mask unless typed over; an IPEI or a number given makes that
  // part of the record in use.
  const keep = (o) => ({ ...o, puKt: Number(o.puKt) || 0, pdVl: o.pdVl || o.pdIp !== '',
    puVl: o.puVl || o.puNu !== '' || o.puNm !== '' });
  const edits = editList({ api, grid: { reload: ownChange }, table: FIELDS, noun: 'User/device', member: 'udv',
    blank: NEW_UDV, kinds: { add: 'addUDv', chg: 'chgUDv', del: 'delUDv' }, keep, heading: h1 });
  if (canChange) toolbar.append(el('button', { type: 'button', text: 'Add user or device', onclick: () => edits.open(NEW_UDV) }));

  async function remove(o) {
    const opener = document.activeElement;
    if (!confirm(deleteText(state.view, o))) return;
    const answer = await api.request('delUDv', { udv: o });
    const err = answerError(answer);
    announce(err ? err.text : 'Deleted.', !!err);
    if (err) await load();
    else ownChange(answer, true);
    refocus(opener, section, h1);
  }

  // HVN's view follows this session's own change once the store's notification is handled,
  // and pushes it only to the other sessions: the answer's row shows at once, and the page
  // is read again after the pushes' pause.
  function ownChange(answer, gone = false) {
    const o = answer && Array.isArray(answer.udvs) ? answer.udvs[0] : null;
    const i = o ? state.rows.findIndex((r) => r.idx === o.idx) : -1;
    if (i >= 0 && gone) {
      state.rows.splice(i, 1);
      state.total -= 1;
    } else if (i >= 0) state.rows[i] = o;
    draw();
    reread();
  }

  const reread = () => {
    clearTimeout(timer);
    timer = setTimeout(load, REREAD_MS);
  };
  const subs = [];
  return {
    section,
    show() {
      for (const name of ['addUDvEvt', 'chgUDvEvt', 'delUDvEvt']) subs.push(api.on(name, reread));
      load();
    },
    hide() {
      clearTimeout(timer);
      while (subs.length) subs.pop()();
    },
  };
}
