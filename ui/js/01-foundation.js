'use strict';

// ---------------------------------------------------------------------------
// Foundation: shell bindings, state, element and formatting helpers, notices.
// ---------------------------------------------------------------------------

// The shell's global may be missing (a page opened outside the program);
// every call then fails with a text that start-up shows in place of the page.
const SHELL = window.__KQZ__ || null;
const NO_SHELL = 'The desktop bridge is not available.';
const invoke = SHELL ? SHELL.invoke : () => Promise.reject(NO_SHELL);
const listen = SHELL ? SHELL.listen : () => Promise.reject(NO_SHELL);

function convertFileSrc(path) {
  if (!SHELL) throw NO_SHELL;
  return SHELL.convertFileSrc(path);
}

const IS_MAC = /mac/i.test(navigator.platform || navigator.userAgent || '');
const MOD = IS_MAC ? '⌘' : 'Ctrl';

function modKey(e) { return IS_MAC ? e.metaKey : e.ctrlKey; }

const REMOVED_KEPT = 4096;

const state = {
  jobs: new Map(),
  // Ids the engine said are gone: a late event for one must not bring its
  // card back, since nothing would ever remove it again. Only the latest
  // REMOVED_KEPT are kept: a late event comes right after its removal.
  removedJobs: new Set(),
  filter: 'all',
  settings: null,
  version: '',
  ready: false,
  bridgePort: null,
  lastClip: '',
  addQueue: [],
  addOpen: false,
  session: {kind: null, quality: null, vfmt: null, afmt: null},
  view: 'list',
};

function $(selector, root) { return (root || document).querySelector(selector); }

function flatKids(kids) {
  const out = [];
  for (const k of kids) {
    if (Array.isArray(k)) {
      for (const inner of k)
        out.push(inner);
    } else {
      out.push(k);
    }
  }
  return out.filter((k) => k !== null && k !== undefined && k !== false);
}

function asNode(kid) { return kid instanceof Node ? kid : document.createTextNode(String(kid)); }

function el(tag, props, ...kids) {
  const node = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === null || value === undefined || value === false) continue;
      if (key === 'class') {
        node.className = value;
      } else if (key === 'text') {
        node.textContent = String(value);
      } else if (key === 'on') {
        for (const [name, fn] of Object.entries(value))
          node.addEventListener(name, fn);
      } else if (key === 'dataset') {
        for (const [name, v] of Object.entries(value))
          node.dataset[name] = String(v);
      } else if (key in node && typeof value !== 'string') {
        node[key] = value;
      } else {
        node.setAttribute(key, value === true ? '' : String(value));
      }
    }
  }
  for (const kid of flatKids(kids))
    node.appendChild(asNode(kid));
  return node;
}

function fill(node, ...kids) {
  node.replaceChildren(...flatKids(kids).map(asNode));
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function icon(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'ic');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.appendChild(use);
  return svg;
}

// Formatting ---------------------------------------------------------------

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

function fmtBytes(n) {
  let v = Number(n);
  if (n === null || n === undefined || !(v > 0)) return '';
  let unit = 0;
  while (v >= 1024 && unit < BYTE_UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  const digits = v >= 100 || unit === 0 ? 0 : 1;
  return v.toFixed(digits) + ' ' + BYTE_UNITS[unit];
}

function fmtSpeed(n) { return Number(n) > 0 ? fmtBytes(n) + '/s' : ''; }

function pad2(n) { return String(n).padStart(2, '0'); }

function fmtTime(sec) {
  const v = Number(sec);
  if (sec === null || sec === undefined || !Number.isFinite(v) || v < 0) return '';
  const s = Math.round(v);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? h + ':' + pad2(m) + ':' + pad2(r) : m + ':' + pad2(r);
}

function clockText(sec) {
  const v = Number(sec);
  return fmtTime(Number.isFinite(v) && v > 0 ? v : 0);
}

function parseClock(t) {
  const pieces =
      String(t === null || t === undefined ? '' : t).trim().split(':').map((p) => p.trim());
  let sum = 0;
  for (const p of pieces) {
    if (!/^\d+(\.\d+)?$/.test(p)) return NaN;
    sum = sum * 60 + Number(p);
  }
  return sum;
}

// The piece "Only a part" asks for: both times as m:ss or h:mm:ss and the end
// after the start, else null. Its section is "from-to" in seconds.
const PART_HINT = 'Enter a start and end time, like 1:20 and 2:45.';
function partOf(fromText, toText) {
  const a = parseClock(fromText);
  const b = parseClock(toText);
  return a >= 0 && b > a ? {a, b, section: a + '-' + b} : null;
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
      a.getDate() === b.getDate();
}

// Formatters are built once: building one costs far more than using it.
const whenFormat = {
  time: null,
  date: null
};

function fmtWhen(ms) {
  if (typeof ms !== 'number' || !(ms > 0)) return 'later';
  const d = new Date(ms);
  if (!whenFormat.time) {
    whenFormat.time = new Intl.DateTimeFormat([], {hour: '2-digit', minute: '2-digit'});
    whenFormat.date = new Intl.DateTimeFormat();
  }
  const time = whenFormat.time.format(d);
  const now = new Date();
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  if (sameDay(d, now)) return 'today ' + time;
  if (sameDay(d, tomorrow)) return 'tomorrow ' + time;
  return whenFormat.date.format(d) + ' ' + time;
}

// Links ----------------------------------------------------------------------

function isMagnet(s) {
  return /^magnet:\?/i.test(String(s === null || s === undefined ? '' : s).trim());
}

function isTorrent(u) {
  if (isMagnet(u)) return true;
  const s = String(u === null || u === undefined ? '' : u);
  return /^https?:\/\//i.test(s) && !/\s/.test(s) && /\.torrent(\?|$)/i.test(s);
}

function isUrl(s) {
  if (isMagnet(s)) return true;
  try {
    const u = new URL(String(s === null || s === undefined ? '' : s).trim());
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '';
  } catch (e) {
    return false;
  }
}

function host(u) {
  try {
    return new URL(String(u)).hostname.replace(/^www\./, '');
  } catch (e) {
    return '';
  }
}

function urlPieces(text) {
  return String(text === null || text === undefined ? '' : text)
      .split(/\s+/)
      .map((p) => p.trim())
      .filter((p) => p !== '' && isUrl(p));
}

function firstUrl(text) {
  const all = urlPieces(text);
  return all.length ? all[0] : null;
}

function allUrls(text) { return Array.from(new Set(urlPieces(text))); }

// Labels ---------------------------------------------------------------------

const SITE_LABELS = new Map([
  ['Youtube', 'YouTube'],
  ['YoutubeTab', 'YouTube'],
  ['Facebook', 'Facebook'],
  ['Instagram', 'Instagram'],
  ['TikTok', 'TikTok'],
  ['Twitter', 'X / Twitter'],
  ['Vimeo', 'Vimeo'],
  ['Reddit', 'Reddit'],
  ['Dailymotion', 'Dailymotion'],
  ['Soundcloud', 'SoundCloud'],
  ['Twitch', 'Twitch'],
  // A torrent card's kind tag already says "Torrent".
  ['Torrent', 'BitTorrent'],
]);

function siteLabel(site, url) {
  if (!site || site === 'Generic') return host(url) || 'Web';
  return SITE_LABELS.has(site) ? SITE_LABELS.get(site) : String(site);
}

function qualityLabel(h) {
  const n = Number(h);
  if (n >= 4320) return '8K';
  if (n >= 2160) return '4K';
  if (n >= 1440) return '2K';
  if (n >= 1080) return 'Full HD';
  if (n >= 720) return 'HD';
  return '';
}

// Error explainer -----------------------------------------------------------

const ERROR_RULES = [
  {
    any: ['drm'],
    title: 'This video is DRM-protected',
    hint:
        'Streaming services like Netflix, Prime Video or Disney+ lock their videos. They can\'t be downloaded.',
  },
  {
    any: ['unsupported url'],
    title: 'No downloadable video found at this link',
    hint:
        'Open the page in your browser and use the ZORV button there — it can catch videos this link alone doesn\'t show.',
  },
  {
    any: [
      'private', 'login', 'log in', 'sign in', 'cookies', 'authenticat', 'members only',
      'not a bot'
    ],
    words: ['age'],
    title: 'This video needs you to be logged in',
    hint:
        'Use the ZORV browser extension (it shares your login for that site), or choose your browser under Settings → Use my browser login.',
  },
  {
    any: ['geo', 'not available in your country', 'country'],
    title: 'Not available in your country',
    hint: 'The site blocks this video in your region.',
  },
  {
    any: [
      'http error 404', 'not found', 'unavailable', 'has been removed', 'no longer available',
      'does not exist'
    ],
    title: 'This video is no longer available',
    hint: 'It may have been deleted or made private.',
  },
  {
    any: ['http error 403', 'forbidden'],
    title: 'The site refused the download',
    hint: 'Try again in a minute. If it keeps happening, open Settings and press “Update engine”.',
  },
  {
    any: ['http error 429', 'too many requests', 'rate'],
    title: 'The site is limiting downloads',
    hint: 'Wait a few minutes, then retry.',
  },
  {
    any: [
      'timed out', 'getaddrinfo', 'connection', 'network', 'ssl', 'resolve', 'unreachable',
      'could not reach', 'name resolution'
    ],
    title: 'Network problem',
    hint: 'Check your internet connection and try again.',
  },
  {
    any: ['no space', 'errno 28', 'disk full'],
    title: 'Your disk is full',
    hint: 'Free some space or pick another folder in Settings.',
  },
];

// Each alternative is found only where a word starts, so "rate" is no part of
// "generate"; those under `words` must end a word too, so "age" is no part of
// "webpage" (which is in nearly every error yt-dlp prints).
const ERROR_MATCHERS = ERROR_RULES.map((rule) => {
  const esc = (a) => a.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const alts = rule.any.map(esc).concat((rule.words || []).map((w) => esc(w) + '(?![a-z0-9])'));
  return {rule, re: new RegExp('(?:^|[^a-z0-9])(?:' + alts.join('|') + ')', 'i')};
});

function friendlyError(msg) {
  const raw = msg === null || msg === undefined ? '' : String(msg);
  const low = raw.toLowerCase();
  for (const {rule, re} of ERROR_MATCHERS) {
    if (re.test(raw)) return {title: rule.title, hint: rule.hint, raw};
  }
  if (low.includes('live') && /not[^\n]*started|upcoming|premiere/i.test(raw)) {
    return {
      title: 'This live stream hasn\'t started yet',
      hint: 'Try again once it is live.',
      raw,
    };
  }
  return {title: 'Download failed', hint: '', raw};
}

// Notices and confirmation ----------------------------------------------------

function toastAction(action, remove) {
  const cls = 'btn btn-sm ' + (action.primary ? 'btn-primary' : 'btn-ghost');
  const run = () => {
    remove();
    action.fn();
  };
  return el('button', {class: cls, text: action.label, on: {click: run}});
}

function toast(text, opts) {
  const o = opts || {};
  const box = $('#toasts');
  const node = el('div', {class: o.err ? 'toast err' : 'toast'});
  const remove = () => node.remove();
  fill(
      node, icon(o.icon || (o.err ? 'alert' : 'check')),
      el('span', null, String(text), o.sub ? el('small', {text: o.sub}) : null),
      (o.actions || []).map((a) => toastAction(a, remove)),
      el('button', {class: 'icon-btn', title: 'Dismiss', on: {click: remove}}, icon('x')));
  box.appendChild(node);
  while (box.children.length > 4)
    box.firstElementChild.remove();
  setTimeout(remove, o.timeout || 6000);
  return node;
}

let confirmOpen = null;  // closes the box that is open, answering null

function confirmBox(title, text, buttons) {
  if (confirmOpen) confirmOpen(null);
  return new Promise((resolve) => {
    // Escape reaches it through the dialog stack, only when it is on top.
    const overlay = $('#confirmOverlay');
    function close(value) {
      if (confirmOpen !== close) return;
      confirmOpen = null;
      overlay.hidden = true;
      resolve(value);
    }
    $('#confirmTitle').textContent = String(title === null || title === undefined ? '' : title);
    $('#confirmText').textContent = String(text === null || text === undefined ? '' : text);
    const foot = $('#confirmFoot');
    fill(foot, (buttons || []).map((b) => el('button', {
                                     class: 'btn' + (b.cls ? ' ' + b.cls : ''),
                                     text: b.label,
                                     on: {click: () => close(b.value)},
                                   })));
    confirmOpen = close;
    overlay.hidden = false;
    if (foot.lastElementChild) foot.lastElementChild.focus();
  });
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string' && e.message !== '') return e.message;
  return String(e);
}

function call(cmd, args) {
  let pending;
  try {
    pending = Promise.resolve(invoke(cmd, args === undefined ? {} : args));
  } catch (e) {
    pending = Promise.reject(e);
  }
  return pending.catch((e) => {
    throw errorText(e);
  });
}

// Modal dialogs ---------------------------------------------------------------

// The open dialogs' overlays in opening order, the last one on top, each with
// the element that had the focus before it. Dialogs open and close in many
// places by their overlay's `hidden`; watching that attribute puts every one
// on top when it opens, moves the keyboard into it and gives the keyboard
// back when it closes, whoever opened it.
const dialogStack = [];
// The first-run setup card covers the page like a dialog, so it takes part in
// the stack: the keyboard stays in it, and Escape does not close it.
const DIALOGS = '.overlay, #setup';
const DIALOG_LEVEL = 20;  // the overlays' own z-index; open ones stack above it
const TABBABLE = 'button, [href], input, select, textarea, [tabindex], video[controls]';
const focusTrail = [];  // the last elements that had the focus, newest last
let dialogWatch = null;

function isTabbable(node) {
  return !node.disabled && node.tabIndex >= 0 && !node.closest('[hidden]') &&
      node.getClientRects().length > 0;
}

function tabbables(root) { return Array.from(root.querySelectorAll(TABBABLE)).filter(isTabbable); }

function dialogBox(overlay) { return overlay.querySelector('.dialog') || overlay; }

function topDialog() {
  syncDialogs();
  return dialogStack.length ? dialogStack[dialogStack.length - 1].overlay : null;
}

// Focus for a dialog that does not hold it: the main action of its button
// row, else its first control below the title bar, else the dialog itself.
function focusDialog(overlay) {
  const box = dialogBox(overlay);
  const main = Array.from(box.querySelectorAll('.dlg-foot .btn-primary')).find(isTabbable);
  const below = Array.from(box.children).filter((c) => !c.classList.contains('dlg-head'));
  const first = main || below.map(tabbables).flat()[0];
  if (first) {
    first.focus();
    return;
  }
  if (!box.hasAttribute('tabindex')) box.setAttribute('tabindex', '-1');
  box.focus();
}

function canTakeFocusBack(node) {
  return !!node && node !== document.body && node.isConnected && !node.disabled &&
      !node.closest('[hidden]') && node.getClientRects().length > 0;
}

function dialogShown(overlay) {
  const active = document.activeElement;
  let back = active && active !== document.body && !overlay.contains(active) ? active : null;
  for (let i = focusTrail.length - 1; !back && i >= 0; i--) {
    if (focusTrail[i].isConnected && !overlay.contains(focusTrail[i])) back = focusTrail[i];
  }
  dialogStack.push({overlay, back});
  overlay.style.zIndex = String(DIALOG_LEVEL + dialogStack.length);
  if (!overlay.contains(active)) focusDialog(overlay);
}

function dialogHidden(overlay) {
  const i = dialogStack.findIndex((d) => d.overlay === overlay);
  const gone = dialogStack.splice(i, 1)[0];
  overlay.style.zIndex = '';
  // A dialog above the closed one that would give the focus back into it
  // gives it where the closed one would have.
  const above = dialogStack[i];
  if (above && above.back && overlay.contains(above.back)) above.back = gone.back;
  dialogStack.forEach((d, k) => (d.overlay.style.zIndex = String(DIALOG_LEVEL + 1 + k)));
  const active = document.activeElement;
  if (active && active !== document.body && !overlay.contains(active)) return;
  const top = dialogStack.length ? dialogStack[dialogStack.length - 1].overlay : null;
  if (canTakeFocusBack(gone.back) && (!top || top.contains(gone.back))) {
    gone.back.focus();
  } else if (top) {
    focusDialog(top);
  }
}

// Brings the stack up to date with the overlays' `hidden`, and keeps the
// focus in the top dialog when what it holds was redrawn or removed.
function syncDialogs(records) {
  const list = records || (dialogWatch ? dialogWatch.takeRecords() : []);
  let redrawn = false;
  for (const r of list) {
    const overlay = r.target.closest && r.target.closest(DIALOGS);
    if (!overlay) continue;
    if (r.target === overlay && r.attributeName === 'hidden') {
      const listed = dialogStack.some((d) => d.overlay === overlay);
      if (!overlay.hidden && !listed) dialogShown(overlay);
      if (overlay.hidden && listed) dialogHidden(overlay);
    } else {
      redrawn = true;
    }
  }
  const top = dialogStack.length ? dialogStack[dialogStack.length - 1].overlay : null;
  if (redrawn && top) {
    const active = document.activeElement;
    if (!top.contains(active) || active === dialogBox(top)) focusDialog(top);
  }
}

function onDialogFocusIn(e) {
  focusTrail.push(e.target);
  if (focusTrail.length > 8) focusTrail.shift();
  const top = topDialog();
  if (top && !top.contains(e.target) && !$('#toasts').contains(e.target)) focusDialog(top);
}

// Tab and Shift+Tab go round the top dialog's controls; other keys that
// would reach the page behind it go to the dialog instead.
function onDialogKey(e) {
  const top = topDialog();
  if (!top) return;
  const active = document.activeElement;
  // Shift+Tab can come as an unnamed key (GTK's left tab); its code is Tab.
  if (e.key === 'Tab' || e.code === 'Tab') {
    const list = tabbables(dialogBox(top));
    const at = list.indexOf(active);
    if (list.length === 0) {
      e.preventDefault();
      focusDialog(top);
    } else if (e.shiftKey && at <= 0) {
      e.preventDefault();
      list[list.length - 1].focus();
    } else if (!e.shiftKey && (at < 0 || at === list.length - 1)) {
      e.preventDefault();
      list[0].focus();
    }
    return;
  }
  if (!top.contains(active) && !$('#toasts').contains(active)) {
    if (e.key === 'Enter' || e.key === ' ') e.preventDefault();
    focusDialog(top);
  }
}

function wireDialogs() {
  dialogWatch = new MutationObserver((records) => syncDialogs(records));
  for (const overlay of document.querySelectorAll(DIALOGS)) {
    dialogWatch.observe(
        overlay, {attributes: true, attributeFilter: ['hidden'], childList: true, subtree: true});
    if (!overlay.hidden) dialogShown(overlay);
  }
  document.addEventListener('focusin', onDialogFocusIn, true);
  document.addEventListener('keydown', onDialogKey, true);
}
