// A page of a list: heading, toolbar, a table with header cells, and paging by the ids
// HVN answers (a request names the first id; the next page starts behind the last row).
import { el, announce, refocus } from './ui.js';
import { answerError } from './api.js';

export const PAGE_ROWS = 20;

// columns: [{label, cell(object) -> Node|string}]; load(firstIdx) -> Promise<answer>;
// list: the answer's array member ("cvns", "acts" ...); actions(object) -> [Node] or [].
export function makeGrid({ id, title, columns, list, load, actions, caption, first = '0' }) {
  // The heading takes the focus when the control that had it is gone (a deleted row).
  const h1 = el('h1', { id: `${id}-h`, text: title, tabindex: '-1' });
  const toolbar = el('div', { class: 'toolbar' });
  const headRow = el('tr');
  for (const c of columns) headRow.append(el('th', { scope: 'col', text: c.label }));
  if (actions) headRow.append(el('th', { scope: 'col', text: 'Actions' }));
  const body = el('tbody');
  const table = el('table', {}, el('caption', { text: caption }), el('thead', {}, headRow), body);
  const status = el('p', { class: 'note' });
  const prev = el('button', { type: 'button', text: 'Previous page' });
  const next = el('button', { type: 'button', text: 'Next page' });
  const pager = el('div', { class: 'toolbar' }, prev, next, status);
  const section = el('section', { id: `page-${id}`, class: 'page', 'aria-labelledby': h1.id },
    h1, toolbar, table, pager);
  const g = { section, toolbar, body, heading: h1, starts: [first], page: 0, rows: [], total: 0 };

  g.renderRow = (o) => {
    const tr = el('tr', { 'data-idx': o.idx });
    columns.forEach((c, i) => {
      const v = c.cell(o);
      tr.append(i === 0 ? el('th', { scope: 'row' }, v) : el('td', c.cls ? { class: c.cls } : {}, v));
    });
    if (actions) tr.append(el('td', {}, ...actions(o)));
    return tr;
  };
  // Rows drawn anew keep the focus on the control of the same name (a push redraws them).
  const keepFocus = (draw) => {
    const had = body.contains(document.activeElement) ? document.activeElement : null;
    draw();
    if (had && !had.isConnected) refocus(had, body, h1);
  };
  g.draw = () => keepFocus(() => {
    body.replaceChildren(...g.rows.map(g.renderRow));
    const first = g.page * PAGE_ROWS;
    status.textContent = g.rows.length
      ? `Rows ${first + 1} to ${first + g.rows.length} of ${g.total}`
      : `No rows (${g.total} in all)`;
    prev.disabled = g.page === 0;
    next.disabled = first + g.rows.length >= g.total;
  });
  g.reload = async () => {
    const answer = await load(g.starts[g.page]);
    const err = answerError(answer);
    const rows = Array.isArray(answer[list]) ? answer[list] : [];
    if (err && rows.length === 0 && g.page > 0) {
      // The page emptied meanwhile: show the one before.
      g.page -= 1;
      return g.reload();
    }
    if (err && err.text !== 'Data not found!') announce(err.text, true);
    g.rows = rows;
    g.total = Number.isInteger(answer.total) ? answer.total : rows.length;
    g.draw();
  };
  // The row of this idx replaced in place; false when it is not on this page.
  g.replace = (o) => {
    const i = g.rows.findIndex((r) => r.idx === o.idx);
    if (i < 0) return false;
    g.rows[i] = o;
    keepFocus(() => body.children[i].replaceWith(g.renderRow(o)));
    return true;
  };
  prev.addEventListener('click', () => {
    g.page -= 1;
    g.reload();
  });
  next.addEventListener('click', () => {
    const last = g.rows[g.rows.length - 1];
    g.starts[g.page + 1] = String(Number(last.idx) + 1);
    g.page += 1;
    g.reload();
  });
  return g;
}

// The page of a grid that follows its list's pushes while shown: a change replaces its row in
// place, anything else reloads the page. kinds: the list's request names {add, chg, del}.
export function followedGrid(api, g, kinds, list) {
  const subs = [];
  return {
    section: g.section,
    show() {
      for (const kind of Object.values(kinds))
        subs.push(api.on(`${kind}Evt`, (m) => {
          const o = Array.isArray(m[list]) ? m[list][0] : null;
          if (!(kind === kinds.chg && o && g.replace(o))) g.reload();
        }));
      g.reload();
    },
    hide() {
      while (subs.length) subs.pop()();
    },
  };
}

// An icon and its text: states are never shown by colour or image alone.
export function stateCell(text, warn) {
  const span = el('span');
  if (warn) span.append(el('img', { src: 'images/warning.png', alt: '', width: '16', height: '16' }));
  span.append(text);
  return span;
}
