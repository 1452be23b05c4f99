// Floor plans: a plan's drawing (background picture, walls, rooms, zones, labels) with the
// sensors placed on it, coloured and shaped by state. With the edit right: add or rename a plan,
// upload a background picture (the plan takes the picture's proportions), drag sensors onto the
// plan (or back to the list, which has a filter), save. Each pin shows the sensor's state and
// main value as its tile does; the list under the plan repeats them in lines that read on a
// phone, where the pins keep only their shape and value.

import { el, fill, setText, changed, saved } from '../dom.js';

let S = null;
const MAX_BG_BYTES = 1800000;

export default {
  id: 'plans',
  title: 'Floor plans',
  mount(root, ctx) {
    S = { root, doc: null, docKey: '', planId: ctx.arg || ctx.prefs.get('tmPlan', ''), editing: false,
      moves: new Map(), dirtyPlans: false, rows: [] };
    S.pick = el('select', { id: 'plan-pick', 'aria-label': 'Floor plan', on: { change: () => { S.planId = S.pick.value; ctx.prefs.set('tmPlan', S.planId); draw(ctx); } } });
    S.editBtn = el('button', { type: 'button', id: 'plan-edit', class: 'edit-only', on: { click: () => toggleEdit(ctx) } }, 'Edit');
    S.tools = el('div', { class: 'toolbar', id: 'plan-tools', hidden: true });
    S.stage = el('div', { class: 'plan-stage', id: 'plan-stage' });
    S.palette = el('div', { class: 'palette', id: 'plan-palette' });
    S.find = el('input', { type: 'search', id: 'plan-find', placeholder: 'Filter: name, label, location', 'aria-label': 'Filter the sensors not on this plan',
      on: { input: () => filterPalette() } });
    S.list = el('div', { id: 'plan-list', class: 'plan-list' });
    S.note = el('p', { class: 'muted' });
    S.layout = el('div', { class: 'plan-layout' },
      el('div', { class: 'panel plan-main' }, S.stage, S.note, S.list),
      el('div', { class: 'panel edit-only', id: 'palette-panel', hidden: true },
        el('h3', null, 'Not on this plan'), el('p', { class: 'muted' }, 'Drag a sensor onto the plan; drag it back here to take it off.'), S.find, S.palette));
    root.append(el('div', { class: 'toolbar' }, S.pick, S.editBtn), S.tools, S.layout);
  },
  async refresh(ctx) {
    const s = S;
    if (!s.editing || !s.doc) {
      const reply = await ctx.api.get('/api/plans');
      if (s !== S) return;
      const key = JSON.stringify(reply.plans || []);
      if (key !== s.docKey && !s.editing) { s.docKey = key; s.doc = { plans: reply.plans || [] }; }
    }
    s.rows = (ctx.summary && ctx.summary.rows) || [];
    draw(ctx);
  },
  // The plans and places held until "Save": a new or changed plan (a name typed counts before
  // it is taken), and the sensors dragged.
  unsaved() {
    if (!S || !S.editing) return '';
    return [(S.dirtyPlans || changed(S.tools)) && 'the floor plans', S.moves.size && "the sensors' places"].filter(Boolean).join(' and ');
  },
  unmount() { S = null; },
};

function plan() {
  const plans = (S.doc && S.doc.plans) || [];
  return plans.find((p) => p.id === S.planId) || plans[0] || null;
}

function placement(r) {
  const m = S.moves.get(r.n);
  if (m) return m;
  return { plan: r.plan, x: r.x, y: r.y };
}

function draw(ctx) {
  const plans = (S.doc && S.doc.plans) || [];
  const want = JSON.stringify(plans.map((p) => [p.id, p.name]));
  if (S.pick.dataset.v !== want) {
    S.pick.dataset.v = want;
    fill(S.pick, plans.length ? plans.map((p) => el('option', { value: p.id }, p.name || p.id)) : el('option', { value: '' }, 'No floor plans yet'));
  }
  const p = plan();
  if (p) { S.planId = p.id; S.pick.value = p.id; }
  S.editBtn.hidden = !ctx.canEdit();
  S.root.querySelector('#palette-panel').hidden = !S.editing;
  S.layout.classList.toggle('editing', S.editing);
  S.tools.hidden = !S.editing;
  S.stage.classList.toggle('editing', S.editing);
  if (!p) {
    fill(S.stage, el('p', { class: 'muted', style: { padding: '2em' } }, ctx.canEdit() ? 'No floor plans yet. Choose Edit, then New plan.' : 'No floor plans yet.'));
    S.stage.style.aspectRatio = '';
    S.stage.style.maxWidth = '';
    if (S.editing) tools(ctx, null);
    return;
  }
  S.stage.style.aspectRatio = `${p.w} / ${p.h}`;
  S.stage.style.maxWidth = `min(100%, calc(75vh * ${p.w / p.h}))`;
  const f = ctx.fmt;
  const kids = [];
  if (p.bg) kids.push(el('img', { src: p.bg, alt: '', style: { position: 'absolute', inset: '0', width: '100%', height: '100%', objectFit: 'contain', opacity: String(p.bg_op ?? 0.35) } }));
  kids.push(shapesSvg(p));
  const onPlan = [], off = [];
  for (const r of S.rows) {
    const at = placement(r);
    if (at.plan === p.id && typeof at.x === 'number' && typeof at.y === 'number') onPlan.push([r, at]); else off.push(r);
  }
  for (const [r, at] of onPlan) {
    const fx = at.x / p.w;
    // A pin near an edge opens towards the plan, so it never runs off it.
    const tx = fx < 0.15 ? '0%' : fx > 0.85 ? '-100%' : '-50%';
    kids.push(pin(ctx, r, { left: `${fx * 100}%`, top: `${(at.y / p.h) * 100}%`, transform: `translate(${tx}, -50%)` }));
  }
  fill(S.stage, kids);
  fill(S.list, onPlan.length ? el('ul', { class: 'plain' }, onPlan
    .slice().sort(([a], [b]) => f.stateRank(a.st) - f.stateRank(b.st) || String(a.lb || a.n).localeCompare(String(b.lb || b.n)))
    .map(([r]) => el('li', null, el('span', { class: `state st-${r.st || 'ok'}` }, `${f.stateShape(r.st || 'ok')} ${f.stateWord(r.st || 'ok')}`), ' ',
      el('a', { href: '#/sensor/' + encodeURIComponent(r.n) }, r.lb || r.n), ` · ${f.mainText(r)}`))) : null);
  setText(S.note, `${p.name || p.id}: ${p.w} × ${p.h} ${p.unit || 'ft'} · ${onPlan.length} sensor${onPlan.length === 1 ? '' : 's'} placed` +
    (S.moves.size || S.dirtyPlans ? ' · unsaved changes' : ''));
  if (S.editing) {
    fill(S.palette, off.map((r) => pin(ctx, r, null)));
    filterPalette();
    tools(ctx, p);
  }
}

function filterPalette() {
  const q = S.find.value.trim().toLowerCase();
  const byName = new Map(S.rows.map((r) => [r.n, r]));
  for (const node of S.palette.children) {
    const r = byName.get(node.dataset.n);
    const text = r ? `${r.n} ${r.lb || ''} ${r.loc || ''}`.toLowerCase() : '';
    node.hidden = !!q && !text.includes(q);
  }
}

function shapesSvg(p) {
  const svg = el('svg:svg', { viewBox: `0 0 ${p.w} ${p.h}`, preserveAspectRatio: 'none', style: { position: 'absolute', inset: '0', width: '100%', height: '100%' }, 'aria-hidden': 'true' });
  for (const s of p.shapes || []) {
    const c = s.c || '#8fa1b5';
    if (s.t === 'wall') svg.append(el('svg:line', { x1: s.x, y1: s.y, x2: s.x2 ?? s.x, y2: s.y2 ?? s.y, stroke: c, 'stroke-width': 0.6 }));
    else if (s.t === 'door' || s.t === 'gdoor') svg.append(el('svg:line', { x1: s.x, y1: s.y, x2: s.x2 ?? s.x, y2: s.y2 ?? s.y, stroke: c, 'stroke-width': 0.4, 'stroke-dasharray': '1 1' }));
    else if (s.t === 'room' || s.t === 'zone') svg.append(el('svg:rect', { x: s.x, y: s.y, width: s.w || 0, height: s.h || 0, fill: s.t === 'zone' ? c : 'none', 'fill-opacity': s.t === 'zone' ? 0.15 : null, stroke: c, 'stroke-width': 0.3 }));
    if ((s.t === 'label' || s.t === 'room' || s.t === 'zone') && s.text) {
      svg.append(el('svg:text', { x: (s.x || 0) + (s.t === 'label' ? 0 : 1), y: (s.y || 0) + (s.fs || 2.5), fill: c, 'font-size': s.fs || 2.5 }, s.text));
    }
  }
  return svg;
}

function pin(ctx, r, pos) {
  const f = ctx.fmt;
  const st = r.st || 'ok';
  const node = el(S.editing ? 'div' : 'a', {
    class: `pin st-${st}`, dataset: { n: r.n }, href: S.editing ? null : '#/sensor/' + encodeURIComponent(r.n),
    title: `${r.lb || r.n}: ${f.stateWord(st)} · ${f.mainText(r)}`, style: pos || null,
  }, el('span', { class: 'shape', 'aria-hidden': 'true' }, f.stateShape(st)),
  el('span', { class: 'pin-text' }, el('span', { class: 'pin-name' }, `${r.lb || r.n}`),
    el('span', { class: 'pin-val' }, el('span', { class: 'pin-st' }, `${f.stateWord(st)} · `), f.mainText(r))));
  if (S.editing) node.addEventListener('pointerdown', (ev) => startDrag(ctx, ev, r));
  return node;
}

function startDrag(ctx, ev, r) {
  ev.preventDefault();
  const p = plan();
  if (!p) return;
  const ghost = ev.currentTarget.cloneNode(true);
  ghost.style.position = 'fixed';
  ghost.style.pointerEvents = 'none';
  ghost.style.zIndex = '50';
  ghost.style.transform = 'translate(-50%, -50%)';
  document.body.appendChild(ghost);
  const move = (e) => { ghost.style.left = e.clientX + 'px'; ghost.style.top = e.clientY + 'px'; };
  move(ev);
  const up = (e) => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    ghost.remove();
    const b = S.stage.getBoundingClientRect();
    if (e.clientX >= b.left && e.clientX <= b.right && e.clientY >= b.top && e.clientY <= b.bottom) {
      const x = Math.round(((e.clientX - b.left) / b.width) * p.w * 100) / 100;
      const y = Math.round(((e.clientY - b.top) / b.height) * p.h * 100) / 100;
      S.moves.set(r.n, { plan: p.id, x, y });
    } else if (S.palette.contains(document.elementFromPoint(e.clientX, e.clientY))) {
      S.moves.set(r.n, { plan: '', x: null, y: null });
    }
    draw(ctx);
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

async function toggleEdit(ctx) {
  if (S.editing) {
    if ((S.moves.size || S.dirtyPlans || changed(S.tools)) && !confirm('Leave editing without saving the changes?')) return;
    S.editing = false; S.moves.clear(); S.dirtyPlans = false; S.docKey = '';
    doneEditing();
    await ctx.refresh();
    return;
  }
  if (!(await ctx.unlock())) return;
  S.editing = true;
  S.doc = JSON.parse(JSON.stringify(S.doc || { plans: [] }));
  setText(S.editBtn, 'Stop editing');
  draw(ctx);
}

// Out of editing (saved or dropped): the tool row holds no edit any more, and is drawn anew
// from the plans as stored when editing starts again.
function doneEditing() {
  setText(S.editBtn, 'Edit');
  saved(S.tools);
  S.toolsKey = '';
}

// The tool row is rebuilt only when another plan is chosen or added, never while one of its
// inputs is being edited.
function tools(ctx, p) {
  const key = `${p ? p.id : ''}|${S.doc.plans.length}`;
  if (S.toolsKey === key && S.tools.firstChild) return;
  S.toolsKey = key;
  drawTools(ctx, p);
}

function drawTools(ctx, p) {
  const file = el('input', { type: 'file', id: 'plan-bg', accept: 'image/png,image/jpeg', 'aria-label': 'Background picture', on: { change: () => loadBg(ctx, file) } });
  const name = el('input', { id: 'plan-name', value: p ? p.name : '', maxlength: 40, 'aria-label': 'Plan name', on: { change: () => { if (p) { p.name = name.value.trim() || 'Floor'; S.dirtyPlans = true; draw(ctx); } } } });
  const w = el('input', { id: 'plan-w', type: 'number', min: 5, max: 5000, value: p ? p.w : 100, 'aria-label': 'Width', style: { width: '6em' }, on: { change: () => { if (p) { p.w = Number(w.value); S.dirtyPlans = true; draw(ctx); } } } });
  const h = el('input', { id: 'plan-h', type: 'number', min: 5, max: 5000, value: p ? p.h : 60, 'aria-label': 'Height', style: { width: '6em' }, on: { change: () => { if (p) { p.h = Number(h.value); S.dirtyPlans = true; draw(ctx); } } } });
  fill(S.tools,
    el('button', { type: 'button', id: 'plan-new', on: { click: () => newPlan(ctx) } }, 'New plan'),
    p ? [el('label', { for: 'plan-name' }, 'Name'), name, el('label', { for: 'plan-w' }, 'Size'), w, '×', h,
      el('label', { for: 'plan-bg' }, 'Background'), file,
      el('button', { type: 'button', class: 'danger', on: { click: () => removePlan(ctx) } }, 'Delete plan')] : null,
    el('button', { type: 'button', class: 'primary', id: 'plan-save', on: { click: () => save(ctx) } }, 'Save'));
}

function newPlan(ctx) {
  const plans = S.doc.plans;
  let i = plans.length + 1;
  while (plans.some((p) => p.id === `plan${i}`)) i++;
  plans.push({ id: `plan${i}`, name: `Floor ${i}`, w: 100, h: 60, unit: 'ft', shapes: [], bg: null, bg_op: 0.6 });
  S.planId = `plan${i}`;
  S.dirtyPlans = true;
  draw(ctx);
}

function removePlan(ctx) {
  const p = plan();
  if (!p || !confirm(`Delete the plan "${p.name}"? Its sensors come off it when you save.`)) return;
  S.doc.plans = S.doc.plans.filter((x) => x !== p);
  S.dirtyPlans = true;
  S.planId = '';
  draw(ctx);
}

function loadBg(ctx, input) {
  const p = plan();
  const f = input.files && input.files[0];
  if (!p || !f) return;
  if (!/^image\/(png|jpeg)$/.test(f.type)) { ctx.toast('The background must be a PNG or JPG picture.', 'error'); return; }
  if (f.size > MAX_BG_BYTES) { ctx.toast('The background picture must be under about 1.8 MB.', 'error'); return; }
  const rd = new FileReader();
  rd.onload = () => {
    const url = String(rd.result);
    // The plan takes the drawing's proportions: its width stays, its height follows.
    const img = new Image();
    img.onload = () => {
      p.bg = url;
      if (img.naturalWidth > 0 && img.naturalHeight > 0) {
        p.h = Math.max(5, Math.round((p.w * img.naturalHeight / img.naturalWidth) * 10) / 10);
        const h = document.getElementById('plan-h');
        if (h) h.value = String(p.h);
      }
      if (!p.bg_op || p.bg_op < 0.2) p.bg_op = 0.6;
      S.dirtyPlans = true;
      draw(ctx);
    };
    img.onerror = () => ctx.toast('The background picture could not be read.', 'error');
    img.src = url;
  };
  rd.readAsDataURL(f);
}

async function save(ctx) {
  if (!(await ctx.unlock())) return;
  try {
    if (S.dirtyPlans) await ctx.api.post('/api/plans', S.doc);
    for (const [name, at] of S.moves) {
      const body = at.plan ? { name, plan: at.plan, x: at.x, y: at.y } : { name, plan: '' };
      await ctx.api.post('/api/meta', body);
      S.moves.delete(name);
    }
    S.dirtyPlans = false;
    S.editing = false;
    S.docKey = '';
    doneEditing();
    ctx.toast('Floor plans saved.', 'ok');
    await ctx.refresh();
  } catch { /* the reason is on screen; unsaved changes stay */ }
}
