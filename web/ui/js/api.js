// The one API client. Every request of the page goes through it: it adds "X-TM" and, once the
// user has unlocked, the admin PIN ("X-Admin-Pin"); it gives each request a time-out; it tells the
// app whether the program answers (so the page can say at once when it stops); and it turns a
// reply {"ok": false, "error": ...} into a message on screen and a rejected promise.

const TIMEOUT_MS = 10000;

// A change the program refused ({"ok": false}); `message` is its sentence for the user, `reply`
// the whole reply (a body too large carries the limit under "body_limit").
export class ApiRefused extends Error {
  constructor(message, reply) { super(message); this.reply = reply || null; }
}
// The program did not answer (network error, time-out, a broken reply).
export class ApiDown extends Error {}
// The path answered with the page instead of JSON: this program has no such route.
export class ApiMissing extends Error {}

let pin = '';
const listeners = { link: () => {}, refused: () => {} };

export const api = {
  // `link(up, error)` after every request; `refused(text)` for every refusal.
  on(what, fn) { listeners[what] = fn; },
  setPin(p) { pin = p || ''; },
  hasPin() { return pin !== ''; },

  // Parsed JSON of a GET; `params` values may be arrays (repeated names, order kept).
  // `opts.offThread`: fetched and parsed by a worker (a large reply; the same answers).
  async get(path, params, opts = {}) {
    const url = withQuery(path, params);
    const init = { method: 'GET', headers: headers(opts.pin) };
    const res = opts.offThread && worker() ? await sendOffThread(url, init, opts) : await send(url, init, opts);
    if (res.status === 403) {
      const msg = 'This needs the edit right: unlock with the admin PIN.';
      if (!opts.quiet) listeners.refused(msg);
      throw new ApiRefused(msg);
    }
    const reply = await readJson(res, url);
    // The program could not answer (a file or store it cannot read): its sentence, not data.
    if (res.status >= 500 && reply && reply.ok === false) {
      const msg = typeof reply.error === 'string' && reply.error ? reply.error : `Tollamere could not answer (HTTP ${res.status}).`;
      if (!opts.quiet) listeners.refused(msg);
      throw new ApiRefused(msg, reply);
    }
    return reply;
  },

  // A document the program makes (a PDF): resolves {blob, name} when the reply is of `type`, the
  // name taken from its "Content-Disposition". Any other reply is the program's reason for not
  // making it (a JSON {"error"} or a plain text), and the promise rejects with an ApiRefused
  // carrying that sentence; nothing is shown here, the caller says it where the user asked.
  async file(path, params, opts = {}) {
    const url = withQuery(path, params);
    const res = await send(url, { method: 'GET', headers: headers(opts.pin) }, opts);
    const type = res.headers.get('Content-Type') || '';
    if (res.ok && type.startsWith(opts.type || 'application/pdf')) {
      const m = /filename="([^"]*)"/.exec(res.headers.get('Content-Disposition') || '');
      return { blob: await res.blob(), name: m ? m[1] : '' };
    }
    let msg = '';
    try {
      const text = await res.text();
      if (type.includes('json')) {
        const reply = JSON.parse(text);
        if (reply && typeof reply.error === 'string') msg = reply.error;
      } else if (!type.includes('html')) {
        msg = text.trim();
      }
    } catch { /* no readable reason: the general sentence below */ }
    throw new ApiRefused(msg || `The document could not be made (HTTP ${res.status}).`);
  },

  // Sends `body` as JSON; resolves the reply object when it is not {"ok": false}.
  async post(path, body, opts = {}) {
    const h = headers(opts.pin);
    h['Content-Type'] = 'application/json';
    const res = await send(path, { method: 'POST', headers: h, body: JSON.stringify(body ?? {}) }, opts);
    if (res.status === 404) {
      const msg = `This program has no ${path} yet.`;
      listeners.refused(msg);
      throw new ApiMissing(msg);
    }
    const reply = await readJson(res, path);
    if (reply && reply.ok === false) {
      const msg = typeof reply.error === 'string' && reply.error ? reply.error : 'The change was refused.';
      if (!opts.quiet) listeners.refused(msg);
      throw new ApiRefused(msg, reply);
    }
    return reply;
  },
};

function headers(pinOverride) {
  const h = { 'X-TM': '1' };
  const p = pinOverride !== undefined ? pinOverride : pin;
  if (p) h['X-Admin-Pin'] = p;
  return h;
}

function withQuery(path, params) {
  if (!params) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    if (Array.isArray(v)) v.forEach((x) => q.append(k, String(x)));
    else q.append(k, String(v));
  }
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

async function send(url, init, opts) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), opts.timeoutMs || TIMEOUT_MS);
  try {
    const res = await fetch(url, { ...init, signal: ctl.signal, cache: 'no-store', credentials: 'same-origin' });
    listeners.link(true);
    return res;
  } catch (e) {
    const err = new ApiDown(e.name === 'AbortError' ? 'No answer within ' + Math.round((opts.timeoutMs || TIMEOUT_MS) / 1000) + ' s' : 'No connection to Tollamere');
    listeners.link(false, err);
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

// ---- the worker for large replies ----------------------------------------------------------
let fetcher;         // the Worker, null once it proved unusable
let nextId = 0;
const waiting = new Map();

function worker() {
  if (fetcher === undefined) {
    try {
      fetcher = new Worker(new URL('./fetch_worker.js', import.meta.url));
      fetcher.onmessage = (ev) => {
        const w = waiting.get(ev.data.id);
        if (w) { waiting.delete(ev.data.id); w(ev.data); }
      };
      fetcher.onerror = () => { fetcher = null; for (const w of waiting.values()) w({ failed: 'WorkerError' }); waiting.clear(); };
    } catch {
      fetcher = null;
    }
  }
  return fetcher;
}

// As send() followed by the reading of readJson(), with the body already parsed: answers an
// object that readJson() takes like a Response.
async function sendOffThread(url, init, opts) {
  const timeoutMs = opts.timeoutMs || TIMEOUT_MS;
  const id = ++nextId;
  const abs = new URL(url, location.href).href;
  const reply = await new Promise((resolve) => {
    waiting.set(id, resolve);
    fetcher.postMessage({ id, url: abs, init: { ...init, cache: 'no-store', credentials: 'same-origin' }, timeoutMs });
  });
  if (reply.failed === 'WorkerError') return send(url, init, opts);
  if (reply.failed) {
    const err = new ApiDown(reply.failed === 'AbortError' ? 'No answer within ' + Math.round(timeoutMs / 1000) + ' s' : 'No connection to Tollamere');
    listeners.link(false, err);
    throw err;
  }
  listeners.link(true);
  return {
    status: reply.status,
    headers: { get: (h) => (h.toLowerCase() === 'content-type' ? reply.type : null) },
    parsed: reply.body,
    broken: reply.broken,
  };
}

async function readJson(res, url) {
  const type = res.headers.get('Content-Type') || '';
  if (!type.includes('json')) {
    // Unknown paths get the page itself (status 200): the route does not exist in this build.
    throw new ApiMissing(`No ${url.split('?')[0]} in this program`);
  }
  try {
    if ('parsed' in res) {
      if (res.broken) throw new SyntaxError('broken reply');
      return res.parsed;
    }
    // The text first, then JSON.parse: Chrome's Response.json() costs the main thread several
    // times as much for a large reply.
    return JSON.parse(await res.text());
  } catch (e) {
    const err = new ApiDown('A broken reply from ' + url.split('?')[0]);
    listeners.link(false, err);
    throw err;
  }
}
