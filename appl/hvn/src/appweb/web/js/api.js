// The one connection of the page to HVN: a web socket to /websock/ of the page's own host.
// Answers are matched to requests by "id"; messages without a waiting id are pushes,
// handed to the subscribers of their "do". The login token is kept here, in memory only.

export const ANSWER_WAIT_MS = 30000;

export class Api {
  // onLost(): the socket closed or failed; onSlow(name): a request waits ANSWER_WAIT_MS.
  constructor({ onLost = () => {}, onSlow = () => {} } = {}) {
    this.onLost = onLost;
    this.onSlow = onSlow;
    this.ws = null;
    this.next = 1;
    this.pending = new Map(); // id -> {resolve, reject, timer}
    this.pushes = new Map(); // "do" -> Set of handlers
    this.token = '';
  }

  open() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`wss://${location.host}/websock/`);
      this.ws = ws;
      let opened = false;
      ws.onopen = () => {
        opened = true;
        resolve();
      };
      ws.onmessage = (e) => this.receive(e.data);
      ws.onclose = () => {
        if (this.ws !== ws) return;
        this.ws = null;
        this.token = '';
        this.failPending();
        if (opened) this.onLost();
        else reject(new Error('HVN cannot be reached.'));
      };
    });
  }

  close() {
    const ws = this.ws;
    this.ws = null;
    this.token = '';
    this.failPending();
    if (ws) ws.close();
  }

  get connected() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  // Resolves with the answer object (its error members included); rejects when the
  // socket is gone.
  request(name, members = {}) {
    if (!this.connected) return Promise.reject(new Error('Not connected to HVN.'));
    const id = String(this.next++);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.onSlow(name), ANSWER_WAIT_MS);
      this.pending.set(id, { resolve, reject, timer });
      this.ws.send(JSON.stringify({ do: name, id, ...members }));
    });
  }

  // Subscribes fn(message) to pushes named `name`; returns the unsubscribe function.
  on(name, fn) {
    if (!this.pushes.has(name)) this.pushes.set(name, new Set());
    this.pushes.get(name).add(fn);
    return () => this.pushes.get(name).delete(fn);
  }

  receive(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return; // not ours to show: HVN sends only JSON
    }
    if (m === null || typeof m !== 'object') return;
    const waiting = typeof m.id === 'string' ? this.pending.get(m.id) : undefined;
    if (waiting) {
      this.pending.delete(m.id);
      clearTimeout(waiting.timer);
      waiting.resolve(m);
      return;
    }
    const subs = typeof m.do === 'string' ? this.pushes.get(m.do) : undefined;
    if (subs) for (const fn of [...subs]) fn(m);
  }

  failPending() {
    for (const p of this.pending.values()) {
      clearTimeout(p.timer);
      p.reject(new Error('The connection to HVN was lost.'));
    }
    this.pending.clear();
  }
}

// The error of an answer, or null: {text, member} from "errStr" and "errBad".
export function answerError(answer) {
  if (answer.errId === undefined && answer.errStr === undefined) return null;
  return {
    text: typeof answer.errStr === 'string' ? answer.errStr : `Error ${answer.errId}`,
    member: typeof answer.errBad === 'string' ? answer.errBad : '',
    id: answer.errId,
  };
}
