// Statistics: the occurrence counters in pages of 20, and one counter's history as an SVG bar
// chart drawn here, with a table of the same numbers beside it. HVN pushes no counters: the
// page reads them again every minute while it is shown.
import { el, announce } from './ui.js';
import { answerError } from './api.js';
import { makeGrid, PAGE_ROWS } from './grid.js';

export const REFRESH_MS = 60000;
const SVG = 'http://www.w3.org/2000/svg';
const CHART = { width: 640, height: 200, top: 16, bottom: 4 };

const svg = (tag, attrs = {}) => {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
};

// "hour" with 2 periods a slot: "2 hours"; the slots are oldest first, the running one last.
export function periodText(o) {
  const n = Number.isInteger(o.tDu) && o.tDu > 1 ? o.tDu : 1;
  const unit = String(o.tRe ?? 'period');
  return n === 1 ? unit : `${n} ${unit}s`;
}

// One bar a value of "tVa", scaled to the largest; each bar carries its value as its title.
export function barChart(o, labelId) {
  const values = Array.isArray(o.tVa) ? o.tVa.map((v) => (Number.isFinite(v) ? v : 0)) : [];
  const max = Math.max(1, ...values);
  const inner = CHART.height - CHART.top - CHART.bottom;
  const step = values.length ? CHART.width / values.length : CHART.width;
  const chart = svg('svg', { viewBox: `0 0 ${CHART.width} ${CHART.height}`, width: CHART.width,
    height: CHART.height, role: 'img', 'aria-labelledby': labelId, class: 'chart' });
  chart.append(svg('line', { x1: 0, y1: CHART.height - CHART.bottom, x2: CHART.width,
    y2: CHART.height - CHART.bottom, class: 'axis' }));
  const top = svg('text', { x: 2, y: 12, class: 'scale' });
  top.textContent = `${max}`;
  chart.append(top);
  values.forEach((v, i) => {
    const h = v > 0 ? Math.max(1, Math.round((v / max) * inner)) : 0; // no count looks like none
    const bar = svg('rect', { x: (i * step).toFixed(2), y: CHART.height - CHART.bottom - h,
      width: Math.max(1, step - 1).toFixed(2), height: h, class: 'bar', 'data-value': v });
    const title = svg('title');
    title.textContent = `${i === values.length - 1 ? 'running' : `slot ${i + 1}`}: ${v}`;
    bar.append(title);
    chart.append(bar);
  });
  return chart;
}

export function statsPage(ctx) {
  const { api, canChange } = ctx;
  let shown = null; // the counter whose chart is open: its "idx"
  let timer = 0;
  const chartBox = el('section', { id: 'stats-chart', 'aria-labelledby': 'stats-chart-h', hidden: true });
  const g = makeGrid({
    id: 'stats',
    title: 'Statistics',
    caption: 'Occurrence counters',
    list: 'tcos',
    first: '1', // counters are numbered from 1
    load: (idx) => api.request('getStC', { idx, cnt: PAGE_ROWS }),
    columns: [
      { label: 'No.', cell: (o) => o.idx },
      { label: 'Counter', cell: (o) => o.tNm },
      { label: 'Period', cell: (o) => periodText(o) },
      { label: 'Sum since reset', cell: (o) => String(o.tSu ?? '') },
      { label: 'Slots filled', cell: (o) => `${o.tRc ?? 0} of ${o.tRm ?? 0}` },
    ],
    actions: (o) => [
      el('button', { type: 'button', text: 'Chart', 'aria-label': `Chart of ${o.tNm} (No. ${o.idx})`, onclick: () => chart(o.idx, true) }),
    ],
  });
  g.section.append(chartBox);
  if (canChange) g.toolbar.append(el('button', { type: 'button', text: 'Reset all counters', onclick: () => reset() }));

  // A counter's chart reads that counter alone; one asked for is brought into view with the
  // focus on its heading (a refresh leaves the focus where it is).
  async function chart(idx, asked = false) {
    const answer = await api.request('getStC', { idx, cnt: 1 });
    const o = Array.isArray(answer.tcos) ? answer.tcos[0] : null;
    const err = answerError(answer);
    if (err || !o) {
      announce(err ? err.text : 'The counter is gone.', true);
      chartBox.hidden = true;
      shown = null;
      return;
    }
    shown = idx;
    const per = periodText(o);
    const values = Array.isArray(o.tVa) ? o.tVa : [];
    const head = el('h2', { id: 'stats-chart-h', text: `${o.tNm}: occurrences per ${per}`, tabindex: '-1' });
    const note = el('p', { class: 'note', text: `${values.length} of ${o.tRm ?? 0} slots of one ${per} each, oldest first; the last is the running ${per}.` });
    const rows = values.map((v, i) => el('tr', {},
      el('th', { scope: 'row', text: i === values.length - 1 ? 'running' : String(i + 1) }),
      el('td', { text: String(v) })));
    const table = el('table', { class: 'values' },
      el('caption', { text: `${o.tNm} per ${per}, as a table` }),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: 'Slot' }), el('th', { scope: 'col', text: 'Occurrences' }))),
      el('tbody', {}, ...rows));
    chartBox.replaceChildren(head, note, barChart(o, head.id), table);
    chartBox.dataset.idx = o.idx;
    chartBox.hidden = false;
    if (asked) {
      chartBox.scrollIntoView({ block: 'start' });
      head.focus();
    }
  }

  // delStC names a counter by its id, which the list does not carry: all are reset.
  async function reset() {
    if (!confirm('Reset the sums of all counters?')) return;
    const answer = await api.request('delStC', {});
    const err = answerError(answer);
    announce(err ? err.text : 'Counters reset.', !!err);
    await refresh();
  }

  async function refresh() {
    await g.reload();
    if (shown) await chart(shown);
  }

  return {
    section: g.section,
    show() {
      g.reload();
      timer = setInterval(refresh, REFRESH_MS);
    },
    hide() {
      clearInterval(timer);
    },
  };
}
