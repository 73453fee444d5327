// Configuration: the backup and the system dump (offered by HVN once to this session and
// fetched with its token), the upload and activation of a configuration file, and the
// stored site files in a plain-text editor.
import { el, announce } from './ui.js';
import { answerError } from './api.js';

const FILE_TYPES = [
  ['tmp', 'Site configuration template'],
  ['asg', 'Placeholder values of a site'],
  ['cfg', 'Configuration file of a site (read only)'],
];

const UNFILLED = "<span style='color:red;'>";

// HVN sends a stored file as HTML paragraphs with its "<", ">" and double blanks escaped. The
// text is read back in a document that runs and loads nothing.
export function htmlToText(html) {
  // HVN marks a site file's unfilled placeholders with an inline style, which the page's
  // policy refuses (and reports) even in an inert document; the mark holds no text.
  const unmarked = html.replaceAll(UNFILLED, '<span>');
  const doc = new DOMParser().parseFromString(`<!DOCTYPE html><body><p>${unmarked}</p>`, 'text/html');
  return [...doc.body.querySelectorAll('p')].map((p) => p.textContent.replace(/\u00a0/g, ' ')).join('\n');
}

// One paragraph a line, its text escaped by the serialiser.
export function textToHtml(text) {
  const doc = document.implementation.createHTMLDocument('');
  const box = doc.createElement('div');
  for (const line of text.split(/\r?\n/)) {
    const p = doc.createElement('p');
    p.textContent = line;
    box.append(p);
  }
  return box.innerHTML;
}

export function configPage(ctx) {
  const { api, canChange } = ctx;
  let uploadPath = '';
  const h1 = el('h1', { id: 'config-h', text: 'Configuration' });

  // The file goes to the browser through a link to its copy in memory.
  async function download(path) {
    const res = await fetch(path, { headers: { 'X-HVN-Token': api.token }, cache: 'no-store' });
    if (!res.ok) throw new Error(`The download was refused (${res.status}).`);
    const url = URL.createObjectURL(await res.blob());
    const a = el('a', { href: url, download: path.slice(path.lastIndexOf('/') + 1), hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  const offer = (label, request, member, done) =>
    el('button', { type: 'button', text: label, onclick: async () => {
      try {
        const answer = await api.request(request);
        const err = answerError(answer);
        const path = answer[member] && answer[member].path;
        if (err || typeof path !== 'string') throw new Error(err ? err.text : 'HVN made no file.');
        await download(path);
        announce(done);
      } catch (ex) {
        announce(ex.message, true);
      }
    } });
  const downloads = el('section', { 'aria-labelledby': 'config-dl-h' },
    el('h2', { id: 'config-dl-h', text: 'Downloads' }),
    el('div', { class: 'toolbar' },
      offer('Download configuration backup', 'getDB', 'db', 'The configuration backup is downloaded.'),
      offer('Download system dump', 'getDmp', 'dmp', 'The system dump is downloaded.')));

  const file = el('input', { id: 'config-file', type: 'file', name: 'db' });
  const uploadError = el('p', { class: 'error', id: 'config-upload-error', hidden: true });
  const activate = el('button', { type: 'button', text: 'Activate uploaded configuration', disabled: true });
  const uploadForm = el('form', { class: 'form', novalidate: true },
    el('label', { for: 'config-file', text: 'Configuration file' }), file, uploadError,
    el('button', { type: 'submit', text: 'Upload' }), activate);
  const upload = el('section', { 'aria-labelledby': 'config-up-h' },
    el('h2', { id: 'config-up-h', text: 'Upload and activate' }), uploadForm);

  uploadForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    uploadError.hidden = true;
    file.removeAttribute('aria-invalid');
    activate.disabled = true;
    const fail = (text) => {
      uploadError.textContent = text;
      uploadError.hidden = false;
      file.setAttribute('aria-invalid', 'true');
      file.focus();
      announce(text, true);
    };
    if (!file.files.length) return fail('Choose a configuration file first.');
    if (!uploadPath) return fail('HVN named no upload path for this session.');
    const body = new FormData();
    body.append('db', file.files[0]);
    let res;
    try {
      res = await fetch(uploadPath, { method: 'POST', headers: { 'X-HVN-Token': api.token }, body });
    } catch (ex) {
      return fail(ex.message);
    }
    // HVN's own text for a file it cannot use.
    if (res.status === 406) return fail('Invalid DB file');
    if (!res.ok) return fail(`The upload was refused (${res.status}).`);
    activate.disabled = false;
    announce('The configuration file is valid. Activate it to use it.');
  });

  activate.addEventListener('click', async () => {
    const question = 'Activating the uploaded configuration stops HVN. It runs with the new ' +
      'configuration once its supervisor has started it again. Stop HVN and activate now?';
    if (!confirm(question)) return;
    activate.disabled = true;
    const answer = await api.request('useDB');
    const err = answerError(answer);
    announce(err ? err.text : 'HVN is stopping to activate the uploaded configuration.', !!err);
  });

  // The stored files editor.
  const type = el('select', { id: 'config-ftype' });
  for (const [v, t] of FILE_TYPES) type.append(el('option', { value: v, text: t }));
  const site = el('input', { id: 'config-fid', type: 'number', min: '1', step: '1', value: '1' });
  const content = el('textarea', { id: 'config-fct', rows: '16', spellcheck: 'false' });
  const fileError = el('p', { class: 'error', id: 'config-file-error', hidden: true });
  const load = el('button', { type: 'button', text: 'Load' });
  const save = el('button', { type: 'submit', text: 'Save file' });
  const fileForm = el('form', { class: 'form', novalidate: true },
    el('label', { for: 'config-ftype', text: 'File' }), type,
    el('label', { for: 'config-fid', text: 'Site ID' }), site, load,
    el('label', { for: 'config-fct', text: 'Content' }), content, fileError, save);
  const files = el('section', { 'aria-labelledby': 'config-files-h' },
    el('h2', { id: 'config-files-h', text: 'Stored files' }), fileForm);

  const fileId = () => (type.value === 'tmp' ? '0' : String(Number.parseInt(site.value, 10) || 0));
  const fileFail = (text) => {
    fileError.textContent = text;
    fileError.hidden = !text;
    if (text) announce(text, true);
  };
  const editable = () => {
    const ro = !canChange || type.value === 'cfg';
    content.readOnly = ro;
    save.disabled = ro;
    site.disabled = type.value === 'tmp';
  };
  // The editor is marked busy while HVN reads or stores its file.
  const busy = (request) => {
    content.setAttribute('aria-busy', 'true');
    return request.finally(() => content.removeAttribute('aria-busy'));
  };
  load.addEventListener('click', async () => {
    fileFail('');
    editable();
    const answer = await busy(api.request('getFile', { fTy: type.value, fId: fileId() }));
    const err = answerError(answer);
    content.value = !err && typeof answer.fCt === 'string' ? htmlToText(answer.fCt) : '';
    if (err) fileFail(err.text);
    else announce(typeof answer.fCt === 'string' ? 'File loaded.' : 'The file is empty or not stored yet.');
  });
  type.addEventListener('change', () => {
    content.value = '';
    editable();
  });
  fileForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    fileFail('');
    const answer = await busy(api.request('setFile', { fTy: type.value, fId: fileId(), fCt: textToHtml(content.value) }));
    const err = answerError(answer);
    if (err) fileFail(err.text);
    else announce('File saved.');
  });

  const parts = canChange ? [downloads, upload, files] : [files];
  const section = el('section', { id: 'page-config', class: 'page', 'aria-labelledby': h1.id }, h1, ...parts);
  return {
    section,
    async show() {
      editable();
      const answer = await api.request('getSys');
      const sys = answer.sys;
      // This session's own upload path, "upload/<connection id>".
      uploadPath = sys && typeof sys.sUu === 'string' ? `/${sys.sUu}/cvn_conf.res` : '';
    },
    hide() {},
  };
}
