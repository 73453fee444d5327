// System: HVN's system settings and the cipher suites of a chosen security level.
import { el, announce, showFormError, clearFormError } from './ui.js';
import { answerError } from './api.js';
import { buildFields, fillForm, readForm } from './forms.js';

const LEVELS = [['L', 'Legacy'], ['M', 'Medium'], ['H', 'High']];
const FIELDS = [
  { key: 'sSn', label: 'System name', type: 'text', max: 10 },
  { key: 'sFa', label: 'FAC number', type: 'text', max: 31 },
  { key: 'sSa', label: 'SARI (hexadecimal)', type: 'shown',
    hint: 'Set at HVN\'s console, 10 hex digits (PARK length indicator 1B to 1F, then the ARI bits), for example: qcnf sys setsari 1F10A2B3C4. No site connects while it is 0000000000.' },
  { key: 'sSs', label: 'SARI', type: 'shown' },
  { key: 'sAc', label: 'Create handset devices automatically', type: 'check' },
  { key: 'sSu', label: 'DECT subscription', type: 'select', options: [['sSO', 'Off'], ['sSA', 'Active'], ['sSW', 'Wildcard']] },
  { key: 'sNn', label: 'Web notifications', type: 'select', options: [['sNR', 'All'], ['sNP', 'No handset notifications'], ['sNA', 'None']],
    hint: 'Which changes HVN sends to open web pages: with "None" the pages other than this one show changes only when read again.' },
  { key: 'sGa', label: 'Show compliance notice', type: 'check' },
  { key: 'sGt', label: 'Compliance notice', type: 'area', max: 8000 },
  { key: 'secLevel', label: 'Security level', type: 'select', options: LEVELS.map(([k, t]) => [`secLevel_${k}`, t]) },
  { key: 'secSuitesLevel', label: 'Cipher suites of level', type: 'select', options: LEVELS.map(([k, t]) => [`secSuitesLevel_${k}`, t]) },
  { key: 'secUseDefaults', label: 'Use the default cipher suites', type: 'check' },
  { key: 'secSuites', label: 'Cipher suites (TLS 1.3 list, ":", TLS 1.2 list)', type: 'area' },
  { key: 'secSupported', label: 'Supported cipher suites', type: 'shown-area' },
];

export function systemPage(ctx) {
  const { api, canChange, sysChanged = () => {} } = ctx;
  const form = el('form', { class: 'form', novalidate: true });
  buildFields(form, FIELDS);
  const error = el('p', { class: 'error', id: 'system-error', hidden: true });
  const note = el('p', { class: 'note', id: 'system-note', hidden: true });
  form.append(error, note);
  if (canChange) form.append(el('button', { type: 'submit', text: 'Save' }));
  else for (const c of form.elements) c.disabled = true;
  const h1 = el('h1', { id: 'system-h', text: 'System' });
  const section = el('section', { id: 'page-system', class: 'page', 'aria-labelledby': h1.id }, h1, form);

  const show = (sys) => {
    if (sys && typeof sys === 'object') fillForm(form, FIELDS, sys);
    sysChanged(sys);
  };

  // Another level's suites are shown while the form is edited.
  form.elements.namedItem('secSuitesLevel').addEventListener('change', async (e) => {
    const answer = await api.request('getSuites', { sys: { secSuitesLevel: e.target.value } });
    const err = answerError(answer);
    if (err) announce(err.text, true);
    else if (answer.sys) {
      for (const k of ['secUseDefaults', 'secSuites'])
        fillForm(form, FIELDS.filter((f) => f.key === k), answer.sys);
    }
  });

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    clearFormError(form);
    note.hidden = true;
    const answer = await api.request('setSys', { sys: readForm(form, FIELDS) });
    // The answer shows what is stored, also after a refusal: the form shows it too.
    show(answer.sys);
    const err = answerError(answer);
    if (err) {
      note.textContent = 'The security level and cipher suites were applied anyway; the form shows the stored settings.';
      note.hidden = false;
      showFormError(form, err);
      return;
    }
    announce('System settings saved.');
  });

  let unsub = null;
  return {
    section,
    async show() {
      clearFormError(form);
      note.hidden = true;
      unsub = api.on('chgSysEvt', (m) => {
        show(m.sys);
        announce('The system settings were changed elsewhere.');
      });
      // Busy until the form shows what HVN keeps: an edit made before would be overwritten.
      form.setAttribute('aria-busy', 'true');
      try {
        const answer = await api.request('getSys');
        const err = answerError(answer);
        if (err) announce(err.text, true);
        show(answer.sys);
      } finally {
        form.removeAttribute('aria-busy');
      }
    },
    hide() {
      if (unsub) unsub();
      unsub = null;
    },
  };
}
