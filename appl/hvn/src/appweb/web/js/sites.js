// Sites: the site connections in pages of 20, their connection and health live by the
// site pushes; add, change, delete and update for accounts that may change.
import { el, announce } from './ui.js';
import { answerError } from './api.js';
import { makeGrid, stateCell, PAGE_ROWS } from './grid.js';
import { editList } from './forms.js';

const HEALTH = { hSi: ['OK', false], hSw: ['Warning', true], hSE: ['Error', true] };

// Limits as HVN's store keeps them (characters; the hosts in bytes).
const FIELDS = [
  { key: 'oNm', label: 'Name', type: 'text', max: 10 },
  { key: 'oDs', label: 'Description', type: 'text', max: 16 },
  { key: 'oD1', label: 'Host 1', type: 'text', max: 60 },
  { key: 'oD2', label: 'Host 2', type: 'text', max: 60 },
  { key: 'oUs', label: 'User name', type: 'text', max: 32 },
  { key: 'oPw', label: 'Password', type: 'password', max: 32 },
  { key: 'oCI', label: 'Cloud ID', type: 'text', max: 12,
    hint: 'Empty, or 12 characters: 001B to 001F and the site\'s PARI as 8 hex digits.' },
  { key: 'oEn', label: 'Enabled', type: 'check' },
  { key: 'oPv', label: 'Provisioning', type: 'check' },
  { key: 'oCv', label: 'Validate certificates', type: 'check' },
  { key: 'oCe', label: 'Validate expiry', type: 'check' },
  { key: 'oCh', label: 'Validate host name', type: 'check' },
  { key: 'oCa', label: 'Allow unconfigured trusted certificates', type: 'check' },
  { key: 'oCi', label: 'Import certificates', type: 'check' },
];
const EMPTY_SITE = { idx: '0000', oNm: '', oDs: '', oD1: '', oD2: '', oUs: '', oPw: '', oCI: '',
  oEn: true, oPv: false, oCv: true, oCe: true, oCh: true, oCa: false, oCi: false, oHs: 'hSi' };

// The site's own health, unless HVN cannot reach it at all: then why ("oPb").
export function health(o) {
  if (o.oEn && !o.oCo && typeof o.oPb === 'string' && o.oPb) return stateCell(`Not reachable: ${o.oPb}`, true);
  const [text, warn] = HEALTH[o.oHs] || ['Unknown', true];
  return stateCell(text, warn);
}

export function sitesPage(ctx) {
  const { api, canChange } = ctx;
  let edits = null;
  const g = makeGrid({
    id: 'sites',
    title: 'Sites',
    caption: 'Site connections',
    list: 'cvns',
    first: '1', // site ids start at 1
    load: (idx) => api.request('getCvn', { idx, cnt: PAGE_ROWS }),
    columns: [
      { label: 'ID', cell: (o) => o.idx },
      { label: 'Name', cell: (o) => o.oNm },
      { label: 'Description', cell: (o) => o.oDs },
      { label: 'Host', cell: (o) => o.oD1 },
      { label: 'Enabled', cell: (o) => (o.oEn ? 'Yes' : 'No') },
      { label: 'Connection', cls: 'state', cell: (o) => stateCell(o.oCo ? 'Connected' : 'Not connected', !o.oCo) },
      { label: 'Health', cls: 'state', cell: health },
    ],
    actions: canChange
      ? (o) => [
          el('button', { type: 'button', text: 'Change', 'aria-label': `Change site ${o.oNm || o.idx}`, onclick: () => edits.open(o) }),
          ' ',
          el('button', { type: 'button', text: 'Delete', 'aria-label': `Delete site ${o.oNm || o.idx}`, onclick: () => edits.remove(o, o.oNm || o.idx) }),
          ' ',
          el('button', { type: 'button', text: 'Update', 'aria-label': `Update site ${o.oNm || o.idx}`, onclick: () => update(o.idx) }),
        ]
      : null,
  });
  if (canChange) {
    g.toolbar.append(
      el('button', { type: 'button', text: 'Add site', onclick: () => edits.open(EMPTY_SITE) }),
      el('button', { type: 'button', text: 'Update all sites', onclick: () => update('') }),
    );
  }

  // The connection state is HVN's to set; the password comes and goes as the bullets.
  edits = editList({ api, grid: g, table: FIELDS, noun: 'Site', member: 'cvn', blank: EMPTY_SITE,
    kinds: { add: 'addCvn', chg: 'chgCvn', del: 'delCvn' },
    keep: ({ oCo, oPb, ...o }) => o, heading: g.heading });

  async function update(idx) {
    const answer = await api.request('updCvn', idx ? { idx } : {});
    const err = answerError(answer);
    announce(err ? err.text : 'Update started.', !!err);
  }

  // Pushes: rows change in place; an added or deleted site moves the page.
  const subs = [];
  const pushed = (m) => {
    const o = Array.isArray(m.cvns) ? m.cvns[0] : null;
    if (!o || typeof o.idx !== 'string') return;
    if (m.do === 'chgCvnEvt' && g.replace(o)) {
      announce(`Site ${o.oNm}: ${o.oCo ? 'connected' : 'not connected'}.`);
      return;
    }
    g.reload();
  };
  return {
    section: g.section,
    show() {
      for (const name of ['addCvnEvt', 'chgCvnEvt', 'delCvnEvt']) subs.push(api.on(name, pushed));
      subs.push(api.on('chgHStEvt', (m) => {
        const h = Array.isArray(m.hsts) ? m.hsts[0] : null;
        if (h && typeof h.hSv === 'string') announce(`Site connections health: ${(HEALTH[h.hSv] || ['changed'])[0]}.`);
        g.reload();
      }));
      g.reload();
    },
    hide() {
      while (subs.length) subs.pop()();
    },
  };
}
