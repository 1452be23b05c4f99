// Fetches one JSON reply and parses it away from the page's main thread; the page's API client
// (api.js) uses it for the site summary, whose parsing is most of a refresh on a large site.
// It only carries the request out and the parsed reply back: headers, time-out and every
// meaning of the reply stay with api.js.

self.onmessage = async (ev) => {
  const { id, url, init, timeoutMs } = ev.data;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await fetch(url, { ...init, signal: ctl.signal });
    const type = res.headers.get('Content-Type') || '';
    let body = null, broken = false;
    if (type.includes('json')) {
      try { body = JSON.parse(await res.text()); } catch { broken = true; }
    }
    self.postMessage({ id, status: res.status, type, body, broken });
  } catch (e) {
    self.postMessage({ id, failed: e.name || 'Error' });
  } finally {
    clearTimeout(timer);
  }
};
