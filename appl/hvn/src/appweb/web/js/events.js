// Event log: HVN's event-log entries, growing live by the event-log push; clear.
import { el, announce } from './ui.js';
import { answerError } from './api.js';

// HVN itself keeps its newest 100 entries; an open page drops its oldest lines past that.
const MAX_LINES = 100;

export function eventsPage(ctx) {
  const { api, canChange } = ctx;
  const h1 = el('h1', { id: 'events-h', text: 'Event log' });
  const toolbar = el('div', { class: 'toolbar' });
  const body = el('tbody');
  const head = el('tr', {}, ...['Time', 'Level', 'Source', 'Count', 'Message'].map((t) => el('th', { scope: 'col', text: t })));
  const table = el('table', {}, el('caption', { text: 'Event-log entries, newest last' }), el('thead', {}, head), body);
  const section = el('section', { id: 'page-events', class: 'page', 'aria-labelledby': h1.id }, h1, toolbar, table);
  const rows = new Map(); // idx -> its line

  // Every value is text: entries carry names anyone can type at a login.
  const row = (o) =>
    el('tr', { 'data-idx': o.idx },
      el('th', { scope: 'row', text: String(o.etm ?? '') }),
      el('td', { text: String(o.elv ?? '') }),
      el('td', { text: String(o.enm ?? '') }),
      el('td', { text: String(o.ect ?? '') }),
      el('td', { text: String(o.ems ?? '') }));

  // A known idx is a repeat of that entry (its count and time changed): its line is replaced.
  const add = (entries) => {
    for (const o of entries) {
      if (!o) continue;
      const line = row(o);
      const key = String(o.idx);
      const old = rows.get(key);
      if (old) old.replaceWith(line);
      else body.append(line);
      rows.set(key, line);
    }
    while (rows.size > MAX_LINES) {
      const oldest = body.firstElementChild;
      rows.delete(oldest.dataset.idx);
      oldest.remove();
    }
  };

  async function reload() {
    const answer = await api.request('getEvL', { idx: 0, cnt: 20 });
    const err = answerError(answer);
    if (err && err.text !== 'Data not found!') announce(err.text, true);
    rows.clear();
    body.replaceChildren();
    add(Array.isArray(answer.evls) ? answer.evls : []);
  }

  if (canChange) {
    toolbar.append(el('button', { type: 'button', text: 'Clear event log', onclick: async () => {
      if (!confirm('Clear the event log?')) return;
      const answer = await api.request('delEvL');
      const err = answerError(answer);
      announce(err ? err.text : 'Event log cleared.', !!err);
      await reload();
    } }));
  }

  let unsub = null;
  return {
    section,
    show() {
      unsub = api.on('chgEvLEvt', (m) => {
        const entries = Array.isArray(m.evls) ? m.evls : [];
        if (entries.length === 0) reload();
        else add(entries);
      });
      reload();
    },
    hide() {
      if (unsub) unsub();
      unsub = null;
    },
  };
}
