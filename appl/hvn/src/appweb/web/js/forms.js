// Forms and dialogs built from field tables: one row a member of an HVN object
// {key, label, type: text|password|check|select|area|shown, options: [[value, label]...],
//  max: the characters HVN's store keeps, hint: a text shown under the control}.
import { el, announce, showFormError, clearFormError, openDialog, refocus } from './ui.js';
import { answerError } from './api.js';

let unique = 0;

// Appends the fields of `table` to `form` (labels tied to their controls).
export function buildFields(form, table) {
  for (const f of table) {
    const id = `f${++unique}-${f.key}`;
    const label = el('label', { for: id, text: f.label });
    let control;
    if (f.type === 'check') control = el('input', { type: 'checkbox', id, name: f.key });
    else if (f.type === 'select') {
      control = el('select', { id, name: f.key });
      for (const [value, text] of f.options) control.append(el('option', { value, text }));
    } else if (f.type === 'area' || f.type === 'shown-area') {
      control = el('textarea', { id, name: f.key, readonly: f.type === 'shown-area', maxlength: f.max });
    } else {
      control = el('input', {
        id,
        name: f.key,
        type: f.type === 'password' ? 'password' : 'text',
        readonly: f.type === 'shown',
        maxlength: f.max,
        autocomplete: f.type === 'password' ? 'new-password' : 'off',
      });
    }
    form.append(label, control);
    if (f.hint) {
      const hint = el('p', { class: 'hint', id: `${id}-hint`, text: f.hint });
      control.setAttribute('aria-describedby', hint.id);
      form.append(hint);
    }
  }
}

// The object's members into the form's controls (as values, never as HTML).
export function fillForm(form, table, object) {
  for (const f of table) {
    const c = form.elements.namedItem(f.key);
    if (!c) continue;
    const v = object[f.key];
    if (f.type === 'check') c.checked = v === true;
    else c.value = typeof v === 'string' || typeof v === 'number' ? String(v) : '';
  }
}

// The form's controls as an object of the table's members (shown members left out unless
// `all`).
export function readForm(form, table, all = false) {
  const o = {};
  for (const f of table) {
    if (!all && (f.type === 'shown' || f.type === 'shown-area')) continue;
    const c = form.elements.namedItem(f.key);
    o[f.key] = f.type === 'check' ? c.checked : c.value;
  }
  return o;
}

// A dialog holding a form of the table, with its error line and Save and Cancel buttons.
export function makeDialog(title, table) {
  const h = el('h2', { id: `d${++unique}`, text: title });
  const form = el('form', { class: 'form', method: 'dialog', novalidate: true });
  buildFields(form, table);
  const error = el('p', { class: 'error', id: `e${++unique}`, hidden: true });
  const cancel = el('button', { type: 'button', text: 'Cancel' });
  form.append(error, el('div', { class: 'actions' }, el('button', { type: 'submit', text: 'Save' }), ' ', cancel));
  const dialog = el('dialog', { 'aria-labelledby': h.id }, h, form);
  cancel.addEventListener('click', () => dialog.close());
  document.body.append(dialog);
  return { dialog, form, heading: h };
}

// Add, change and delete of a list's objects through one dialog of the table's fields.
// kinds: {add, chg, del} request names; member: the request's object ("cvn", "act");
// blank: the object an add starts from; keep(o): the object a delete sends;
// deletable(o): false where HVN refuses every delete (no Delete button then);
// heading: where the focus goes when the control that opened a dialog is gone.
export function editList({ api, grid, table, noun, kinds, member, blank, keep, deletable = () => true, heading }) {
  const edit = makeDialog(noun, table);
  let editing = null;
  let opener = null;
  const back = () => refocus(opener, heading && heading.closest('section'), heading);
  const open = (o) => {
    editing = o;
    opener = document.activeElement;
    edit.heading.textContent = o === blank ? `Add ${noun.toLowerCase()}` : `Change ${noun.toLowerCase()} ${o.idx}`;
    clearFormError(edit.form);
    fillForm(edit.form, table, o);
    openDialog(edit.dialog, edit.form.elements[0]);
  };
  edit.dialog.addEventListener('close', () => setTimeout(() => {
    if (!document.activeElement || document.activeElement === document.body) back();
  }));
  edit.form.addEventListener('submit', async (e) => {
    e.preventDefault();
    clearFormError(edit.form); // the last refusal is no answer to this save
    const add = editing === blank;
    const answer = await api.request(add ? kinds.add : kinds.chg, { [member]: keep({ ...editing, ...readForm(edit.form, table) }) });
    const err = answerError(answer);
    // HVN's "nothing differs": no change to report, and none to show as a fault.
    const unchanged = err && err.id === 3;
    if (err && !unchanged) {
      showFormError(edit.form, err);
      return;
    }
    edit.dialog.close();
    announce(unchanged ? `${noun} not changed: HVN holds these values already.` : `${noun} ${add ? 'added' : 'changed'}.`);
    await grid.reload(answer);
    back();
  });
  const remove = async (o, label) => {
    opener = document.activeElement;
    if (!confirm(`Delete ${noun.toLowerCase()} ${label}?`)) return;
    const answer = await api.request(kinds.del, { [member]: keep(o) });
    const err = answerError(answer);
    announce(err ? err.text : `${noun} deleted.`, !!err);
    await grid.reload();
    back();
  };
  // A row's Change and Delete buttons, named with the row's label.
  const buttons = (o, label) => [
    el('button', { type: 'button', text: 'Change', 'aria-label': `Change ${noun.toLowerCase()} ${label}`, onclick: () => open(o) }),
    ...(deletable(o)
      ? [' ', el('button', { type: 'button', text: 'Delete', 'aria-label': `Delete ${noun.toLowerCase()} ${label}`, onclick: () => remove(o, label) })]
      : []),
  ];
  return { open, remove, buttons };
}
