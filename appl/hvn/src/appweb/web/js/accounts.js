// Accounts: the management accounts, pages of 20; add, change and delete for accounts that
// may change.
import { el } from './ui.js';
import { makeGrid, followedGrid, PAGE_ROWS } from './grid.js';
import { editList } from './forms.js';

const FIELDS = [
  { key: 'aNm', label: 'Account name', type: 'text', max: 32 },
  { key: 'aPw', label: 'Password', type: 'password', max: 64 },
  { key: 'aPo', label: 'Previous password (for your own account)', type: 'password', max: 64 },
  { key: 'aEn', label: 'Enabled', type: 'check' },
  { key: 'aPR', label: 'May read', type: 'check' },
  { key: 'aPW', label: 'May change', type: 'check' },
  { key: 'aUc', label: 'Must change the password at next login', type: 'check' },
];
const NEW_ACCOUNT = { idx: '-1', aNm: '', aPw: '', aPo: '', aEn: true, aPR: true, aPW: false, aUc: true };
const yes = (b) => (b ? 'Yes' : 'No');

export function accountsPage(ctx) {
  const { api, canChange } = ctx;
  let edits = null;
  const g = makeGrid({
    id: 'accounts',
    title: 'Accounts',
    caption: 'Management accounts',
    list: 'acts',
    load: (idx) => api.request('getAct', { idx, cnt: PAGE_ROWS }),
    columns: [
      { label: 'ID', cell: (o) => o.idx },
      { label: 'Name', cell: (o) => o.aNm },
      { label: 'Enabled', cell: (o) => yes(o.aEn) },
      { label: 'May read', cell: (o) => yes(o.aPR) },
      { label: 'May change', cell: (o) => yes(o.aPW) },
      { label: 'Must change password', cell: (o) => yes(o.aUc) },
    ],
    actions: canChange ? (o) => edits.buttons(o, o.aNm) : null,
  });
  if (canChange) g.toolbar.append(el('button', { type: 'button', text: 'Add account', onclick: () => edits.open(NEW_ACCOUNT) }));

  const kinds = { add: 'addAct', chg: 'chgAct', del: 'delAct' };
  // The built-in administrator (index 0) cannot be deleted.
  edits = editList({ api, grid: g, table: FIELDS, noun: 'Account', member: 'act', blank: NEW_ACCOUNT,
    kinds, keep: (o) => o, deletable: (o) => o.idx !== '0000', heading: g.heading });
  return followedGrid(api, g, kinds, 'acts');
}
