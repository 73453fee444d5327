// Small DOM helpers. Everything that came from HVN goes in as text (textContent, value),
// never as HTML: names in sites, accounts and event-log lines are typed by anyone.

export const $ = (sel, root = document) => root.querySelector(sel);

// An element with attributes and children (strings become text nodes).
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) e.append(c);
  return e;
}

let liveTimer = 0;
// Empties the live region (and drops a text still to come): every new action of the person
// starts without the last one's message.
export function clearStatus() {
  const live = $('#live');
  clearTimeout(liveTimer);
  live.classList.remove('error');
  live.textContent = '';
}

// The one live region: pushes and errors are announced here.
export function announce(text, isError = false) {
  const live = $('#live');
  live.classList.toggle('error', isError);
  // A repeated text is announced again only when the region changes.
  live.textContent = '';
  clearTimeout(liveTimer);
  liveTimer = setTimeout(() => {
    live.textContent = text;
  }, 50);
}

// Shows an answer's error on a form: the text in its error line, the field named by the
// member marked invalid and focused (the first field when the member names none). A field
// refused as too long gets its limit (the one HVN's store keeps) named.
export function showFormError(form, error) {
  clearFormError(form);
  const line = form.querySelector('.error');
  const field = error.member ? form.querySelector(`[name="${CSS.escape(error.member)}"]`) : null;
  let text = error.text;
  if (field && field.maxLength > 0 && (field.value.length > field.maxLength || /too long/i.test(text)))
    text = `${text}${/[.!?]$/.test(text) ? '' : '.'} At most ${field.maxLength} characters.`;
  line.textContent = text;
  line.hidden = false;
  if (field) {
    field.setAttribute('aria-invalid', 'true');
    field.setAttribute('aria-describedby', line.id);
    field.focus();
  }
  announce(text, true);
}

export function clearFormError(form) {
  const line = form.querySelector('.error');
  line.hidden = true;
  line.textContent = '';
  for (const f of form.querySelectorAll('[aria-invalid]')) {
    f.removeAttribute('aria-invalid');
    f.removeAttribute('aria-describedby');
  }
}

// A modal dialog that holds focus while open and gives it back to the opener on close.
export function openDialog(dialog, focusFirst) {
  const opener = document.activeElement;
  dialog.addEventListener(
    'close',
    () => {
      // Unless the closing action already moved the focus on (back to login, say).
      const moved = document.activeElement !== document.body && !dialog.contains(document.activeElement);
      if (opener && opener.isConnected && !moved) opener.focus();
    },
    { once: true },
  );
  dialog.showModal();
  if (focusFirst) focusFirst.focus();
}

// The name a control is known by: its aria-label, else its text.
const nameOf = (e) => e.getAttribute('aria-label') || e.textContent;

// Focus after a dialog or an action that redrew the page: `opener` when it is still there,
// else the control of the same name in `scope` that took its place (a redrawn row), else
// `fallback` (a heading that can take the focus).
export function refocus(opener, scope, fallback) {
  let target = opener && opener.isConnected && !opener.closest('[hidden]') ? opener : null;
  if (!target && opener && scope) {
    const name = nameOf(opener);
    target = [...scope.querySelectorAll('button, a[href], input, select')].find((e) => nameOf(e) === name) || null;
  }
  target = target || fallback;
  if (target) target.focus();
}
