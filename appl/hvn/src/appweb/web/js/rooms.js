// Conference rooms: pages of 20 by id, live by the room pushes; add, change and delete for
// accounts that may change.
import { el } from './ui.js';
import { makeGrid, followedGrid, PAGE_ROWS } from './grid.js';
import { editList } from './forms.js';

// Limits as HVN's store keeps them (characters).
const FIELDS = [
  { key: 'cNm', label: 'Name', type: 'text', max: 20 },
  { key: 'cNu', label: 'Number', type: 'text', max: 31 },
  { key: 'cOi', label: 'Site ID', type: 'text', max: 3 },
  { key: 'cSu', label: 'SIP user name', type: 'text', max: 63 },
  { key: 'cSp', label: 'SIP password', type: 'password', max: 32 },
  { key: 'cPf', label: 'Fixed SIP port', type: 'text', max: 5 },
];
const NEW_ROOM = { idx: '-1', cNm: '', cNu: '', cOi: 0, cSu: '', cSp: '', cPf: 0 };

export function roomsPage(ctx) {
  const { api, canChange } = ctx;
  let edits = null;
  const name = (o) => o.cNm || o.cNu || o.idx;
  const g = makeGrid({
    id: 'rooms',
    title: 'Conference rooms',
    caption: 'Conference rooms',
    list: 'cros',
    load: (idx) => api.request('getCRo', { idx, cnt: PAGE_ROWS }),
    columns: [
      { label: 'ID', cell: (o) => o.idx },
      { label: 'Name', cell: (o) => o.cNm },
      { label: 'Number', cell: (o) => o.cNu },
      { label: 'Site ID', cell: (o) => String(o.cOi ?? '') },
      { label: 'SIP user name', cell: (o) => o.cSu },
      { label: 'Fixed SIP port', cell: (o) => String(o.cPf ?? '') },
    ],
    actions: canChange ? (o) => edits.buttons(o, name(o)) : null,
  });
  if (canChange) g.toolbar.append(el('button', { type: 'button', text: 'Add room', onclick: () => edits.open(NEW_ROOM) }));

  // HVN reads the site id and port from decimal texts; the password goes back as the mask
  // unless typed over.
  const kinds = { add: 'addCRo', chg: 'chgCRo', del: 'delCRo' };
  edits = editList({ api, grid: g, table: FIELDS, noun: 'Room', member: 'cro', blank: NEW_ROOM,
    kinds, keep: (o) => o, heading: g.heading });
  return followedGrid(api, g, kinds, 'cros');
}
