// Gateway box: turns a Raspberry Pi SD card plugged into this PC into a gateway box's card.
// The card is first written with Raspberry Pi OS Lite (Raspberry Pi Imager); this form then puts
// the box's program and first-boot settings on it (host name, login password, admin PIN, Wi-Fi).
// The card sits in this PC, and the form carries the box's passwords, so it works only on the
// Tollamere PC itself; elsewhere, in the demo, and where this installation has no program for
// the box, the view says so at its top and its controls are switched off.

import { el, fill, setText } from '../dom.js';

let S = null;

export default {
  id: 'gateway-box',
  title: 'Gateway box',
  mount(root, ctx) {
    S = { root, busy: false, drivesKey: '' };
    S.note = el('p', { id: 'sd-note', class: 'muted' });
    S.unavailable = el('p', { id: 'sd-unavailable', class: 'unavailable', role: 'status', hidden: true });
    S.drive = el('select', { id: 'sd-drive', 'aria-label': 'SD card' });
    S.host = el('input', { id: 'sd-host', type: 'text', maxlength: 31, placeholder: 'tollamere-gw', autocomplete: 'off' });
    S.password = el('input', { id: 'sd-password', type: 'password', autocomplete: 'new-password' });
    S.pin = el('input', { id: 'sd-pin', type: 'password', inputmode: 'numeric', maxlength: 10, autocomplete: 'off' });
    S.ssid = el('input', { id: 'sd-ssid', type: 'text', maxlength: 32, autocomplete: 'off' });
    S.wifi = el('input', { id: 'sd-wifi-password', type: 'password', autocomplete: 'off' });
    S.write = el('button', { type: 'submit', id: 'sd-write' }, 'Write the card');
    S.error = el('p', { id: 'sd-error', class: 'error', hidden: true });
    S.result = el('div', { id: 'sd-result', hidden: true });
    const row = (label, ctl, hint) => [el('label', { for: ctl.id }, label), el('div', null, ctl, hint ? el('div', { class: 'muted' }, hint) : null)];
    S.form = el('form', { id: 'sd-form', on: { submit: (ev) => { ev.preventDefault(); write(ctx); } } },
      el('div', { class: 'form' },
        row('SD card', el('span', null, S.drive, ' ',
          el('button', { type: 'button', id: 'sd-rescan', on: { click: () => loadDrives(ctx) } }, 'Look again'))),
        row('Gateway name', S.host, 'Letters, digits and dashes; the box is then reached as <name>.local.'),
        row('Login password', S.password, "At least 8 characters, for the box's user 'tollamere'."),
        row('Admin PIN', S.pin, '4 to 10 digits; typed in the box\'s dashboard to change settings from another PC.'),
        row('Wi-Fi network', S.ssid, 'Leave empty when the box is on a network cable.'),
        row('Wi-Fi password', S.wifi)),
      el('div', { class: 'buttons' }, S.write));
    // One fieldset, so a page where no card can be written shows every control switched off.
    S.fields = el('fieldset', { class: 'plain' }, S.form);
    root.append(S.unavailable, el('div', { class: 'panel' }, el('h2', null, 'Gateway-box SD card'),
      el('p', null, 'Write Raspberry Pi OS Lite to the card with Raspberry Pi Imager, plug it into this PC, '
        + 'then choose it here. The box installs itself at its first start and restarts once.'),
      S.note, S.fields, S.error, S.result));
  },
  async refresh(ctx) {
    if (!S || S.busy) return;
    await loadDrives(ctx, true);
  },
  unmount() { S = null; },
};

// Why no card can be written here, or '' when one can: the demo, another PC, no program for
// the box. The demo's words are those the write is refused with.
function unavailable(ctx, reply) {
  const st = ctx.summary && ctx.summary.status;
  if (st && st.demo) {
    return 'Preparing an SD card for a gateway box is not available in the demo. '
      + 'The demo simulates its sensors; start Tollamere without --demo to prepare a card.';
  }
  if (!reply.local) return 'Not available on this PC: the SD card is prepared on the Tollamere PC it is plugged into.';
  if (reply.missing) return `Not available in this installation. ${reply.missing}`;
  return '';
}

async function loadDrives(ctx, quiet) {
  const s = S;
  const reply = await ctx.api.get('/api/sd/drives', null, { quiet });
  if (s !== S || S.busy) return;
  const local = !!reply.local;
  S.form.hidden = !local;
  const drives = Array.isArray(reply.drives) ? reply.drives : [];
  const why = unavailable(ctx, reply);
  setText(S.unavailable, why);
  S.unavailable.hidden = !why;
  S.fields.disabled = !!why;
  if (!local) {
    setText(S.note, '');
    return;
  }
  setText(S.note, why || drives.length ? '' : 'No Raspberry Pi SD card found. Write Raspberry Pi OS Lite to it first, '
    + 'plug it in, then press “Look again”.');
  // Rebuilt only when the list changes, so a choice in progress is kept.
  const key = JSON.stringify(drives);
  if (key === S.drivesKey) return;
  S.drivesKey = key;
  const chosen = S.drive.value;
  fill(S.drive, drives.map((d) => el('option', { value: d.path, selected: d.path === chosen },
    `${d.path} — ${d.free_mb} MB free${d.prepared ? ' (prepared before)' : ''}`)));
  S.write.disabled = !drives.length || !!why;
}

async function write(ctx) {
  if (!S || S.busy) return;
  const s = S;
  S.busy = true;
  S.write.disabled = true;
  S.error.hidden = true;
  S.result.hidden = true;
  setText(S.write, 'Writing…');
  const body = { path: S.drive.value, password: S.password.value, pin: S.pin.value,
    ssid: S.ssid.value, wifi_password: S.wifi.value };
  if (S.host.value.trim()) body.host = S.host.value;
  try {
    const r = await ctx.api.post('/api/sd/write', body, { quiet: true, timeoutMs: 120000 });
    if (s !== S) return;
    S.password.value = '';
    S.wifi.value = '';
    fill(S.result, el('p', { class: 'ok' }, `The card is ready for the gateway box “${r.host}”.`),
      el('p', null, 'Eject it, put it into the box and switch the box on. After a few minutes (it restarts once) '
        + 'its dashboard is at ', el('a', { id: 'sd-url', href: r.url, target: '_blank', rel: 'noopener' }, r.url), '.'));
    S.result.hidden = false;
    S.drivesKey = '';
  } catch (e) {
    if (s !== S) return;
    setText(S.error, e && e.message ? e.message : String(e));
    S.error.hidden = false;
  } finally {
    if (s === S) {
      S.busy = false;
      S.write.disabled = S.fields.disabled;
      setText(S.write, 'Write the card');
    }
  }
}
