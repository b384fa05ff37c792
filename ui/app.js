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

const state = {
  jobs: new Map(),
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

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
      a.getDate() === b.getDate();
}

function fmtWhen(ms) {
  if (typeof ms !== 'number' || !(ms > 0)) return 'later';
  const d = new Date(ms);
  const time = d.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
  const now = new Date();
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  if (sameDay(d, now)) return 'today ' + time;
  if (sameDay(d, tomorrow)) return 'tomorrow ' + time;
  return d.toLocaleDateString() + ' ' + time;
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
      'not a bot', 'age'
    ],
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
      'could not reach'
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

function friendlyError(msg) {
  const raw = msg === null || msg === undefined ? '' : String(msg);
  const low = raw.toLowerCase();
  for (const rule of ERROR_RULES) {
    if (rule.any.some((a) => low.includes(a))) return {title: rule.title, hint: rule.hint, raw};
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
    const overlay = $('#confirmOverlay');
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close(null);
    };
    function close(value) {
      if (confirmOpen !== close) return;
      confirmOpen = null;
      overlay.hidden = true;
      document.removeEventListener('keydown', onKey, true);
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
    document.addEventListener('keydown', onKey, true);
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

// ---------------------------------------------------------------------------
// Download list
// ---------------------------------------------------------------------------

const STATUS_TEXT = {
  scheduled: 'Scheduled',
  queued: 'Waiting',
  running: 'Downloading',
  processing: 'Processing',
  paused: 'Paused',
  done: 'Completed',
  error: 'Failed',
  canceled: 'Canceled',
};

const FILTERS = {
  all: {title: 'All downloads', test: () => true},
  active: {
    title: 'In progress',
    test: (j) => ['queued', 'running', 'processing', 'scheduled'].includes(j.status),
  },
  done: {title: 'Completed', test: (j) => j.status === 'done'},
  failed: {
    title: 'Stopped / failed',
    test: (j) => ['error', 'canceled', 'paused'].includes(j.status),
  },
  video: {title: 'Videos', test: (j) => j.kind === 'video'},
  audio: {title: 'Music', test: (j) => j.kind === 'audio'},
  files: {title: 'Files', test: (j) => j.kind === 'file' || j.kind === 'torrent'},
};

function inFilter(job, filter) {
  const f = Object.prototype.hasOwnProperty.call(FILTERS, filter) ? FILTERS[filter] : null;
  return f ? f.test(job) : true;
}

const FILE_COLORS = [
  [['zip', 'rar', '7z', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'zst'], '#b45309'],
  [['pdf'], '#dc2626'],
  [['doc', 'docx', 'odt', 'rtf', 'txt'], '#2563eb'],
  [['xls', 'xlsx', 'ods', 'csv'], '#16a34a'],
  [['ppt', 'pptx', 'odp'], '#ea580c'],
  [
    [
      'exe', 'msi', 'msix', 'apk', 'apks', 'xapk', 'ipa', 'deb', 'rpm', 'appimage', 'dmg', 'iso',
      'img', 'jar', 'bin'
    ],
    '#7c3aed'
  ],
  [['mp3', 'flac', 'wav', 'm4a', 'aac', 'ogg', 'opus'], '#db2777'],
  [['mp4', 'mkv', 'avi', 'mov', 'wmv', 'flv', 'webm', 'm4v', 'ts', '3gp'], '#0891b2'],
  [['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'tif', 'tiff', 'psd'], '#0d9488'],
];

function fileColor(ext) {
  const e = String(ext || '').toLowerCase();
  for (const [list, color] of FILE_COLORS) {
    if (list.includes(e)) return color;
  }
  return '#475569';
}

const PLAY_EXT = /\.(mp4|m4v|webm|mkv|mov|mp3|m4a|aac|wav|flac|ogg|opus)$/i;
const MEDIA_EXT = /\.(mp4|mkv|webm|mov|avi|flv|wmv|m4v|3gp|ts|mp3|m4a|aac|wav|flac|ogg|opus|wma)$/i;

function isPlayable(job) { return job.status === 'done' && !!job.file && PLAY_EXT.test(job.file); }

function canConvert(job) {
  return job.status === 'done' && !!job.file &&
      (['video', 'audio', 'convert'].includes(job.kind) || MEDIA_EXT.test(job.file));
}

function extOf(name) {
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(String(name || ''));
  return m ? m[1].toUpperCase() : 'FILE';
}

function fileTile(ext) {
  const box = el('div', {class: 'thumb file'}, el('div', {class: 'ftile'}, el('b', {text: ext})));
  box.style.setProperty('--ftc', fileColor(ext));
  return box;
}

function kindIcon(kind) { return icon(kind === 'audio' ? 'music' : 'video'); }

function thumbEl(url, duration, kind, ext) {
  if (kind === 'file') return fileTile(ext || 'FILE');
  const box = el('div', {class: 'thumb'});
  if (/^https?:/i.test(String(url || ''))) {
    const img = el('img', {alt: '', loading: 'lazy', referrerpolicy: 'no-referrer'});
    img.addEventListener('error', () => {
      img.remove();
      box.insertBefore(kindIcon(kind), box.firstChild);
    });
    img.src = url;
    box.appendChild(img);
  } else {
    box.appendChild(kindIcon(kind));
  }
  if (Number(duration) > 0) box.appendChild(el('span', {class: 'dur', text: fmtTime(duration)}));
  return box;
}

function actionBtn(iconName, title, action, extraClass) {
  return el(
      'button', {
        class: 'icon-btn' + (extraClass ? ' ' + extraClass : ''),
        title,
        on: {
          click: (e) => {
            e.stopPropagation();
            action();
          }
        },
      },
      icon(iconName));
}

function quietly(promise) { promise.catch(() => {}); }

function showError(promise) { promise.catch((e) => toast(e, {err: true})); }

function cardActions(job) {
  const id = job.id;
  const cancel = actionBtn('x', 'Cancel', () => quietly(call('cancel', {id})), 'danger');
  switch (job.status) {
    case 'queued':
    case 'running':
    case 'processing':
      return [
        job.kind === 'convert' ? null :
                                 actionBtn('pause', 'Pause', () => quietly(call('pause', {id}))),
        cancel,
      ];
    case 'scheduled':
      return [actionBtn('play', 'Start now', () => quietly(call('resume', {id}))), cancel];
    case 'paused':
      return [actionBtn('play', 'Resume', () => quietly(call('resume', {id}))), cancel];
    case 'error':
    case 'canceled':
      return [
        actionBtn('retry', 'Try again', () => quietly(call('resume', {id}))),
        actionBtn(
            'trash', 'Remove from list', () => quietly(call('remove', {id, deleteFile: false})),
            'danger'),
      ];
    case 'done':
      return [
        isPlayable(job) ? actionBtn('play', 'Play', () => playJob(job)) :
                          actionBtn('play', 'Open', () => showError(call('open_file', {id}))),
        canConvert(job) ?
            actionBtn('convert', 'Convert to MP4, MP3, 3GP…', () => openConvert({
                                                                id,
                                                                path: job.file,
                                                                title: job.title,
                                                                thumbnail: job.thumbnail,
                                                                duration: job.duration,
                                                              })) :
            null,
        actionBtn('folder', 'Show in folder', () => showError(call('open_folder', {id}))),
        actionBtn('trash', 'Remove', () => removeDone(job), 'danger'),
      ];
    default:
      return [];
  }
}

function removeDone(job) {
  return confirmBox(
             'Remove this download?', job.title || job.url || '',
             [
               {label: 'Cancel', value: null},
               {label: 'Delete file too', value: 'file', cls: 'btn-danger'},
               {label: 'Remove from list', value: 'list', cls: 'btn-primary'},
             ])
      .then((choice) => {
        if (choice === null) return;
        quietly(call('remove', {id: job.id, deleteFile: choice === 'file'}));
      });
}

const cards = new Map();  // job id -> card element with its parts

function cardThumb(job) {
  if (job.kind === 'torrent') return fileTile('TORRENT');
  const kind = job.kind === 'convert' && !job.thumbnail ? 'file' : job.kind;
  return thumbEl(job.thumbnail, job.duration, kind, extOf(job.fileName || job.title));
}

function buildCard(job) {
  const parts = {
    thumb: cardThumb(job),
    thumbUrl: job.kind === 'torrent' ? '' : (job.thumbnail || ''),
    title: el('div', {class: 'card-title'}),
    meta: el('div', {class: 'card-meta'}),
    fillBar: el('i'),
    stat: el('div', {class: 'card-stat'}),
    err: el('div', {class: 'card-err', hidden: true}),
    actions: el('div', {class: 'card-actions'}),
  };
  const card =
      el('div', {class: 'card', dataset: {id: job.id}}, parts.thumb,
         el('div', {class: 'card-main'}, parts.title, parts.meta,
            el('div', {class: 'bar'}, parts.fillBar), parts.stat, parts.err),
         parts.actions);
  card.parts = parts;
  card.firstJob = job;
  card.addEventListener('dblclick', () => {
    if (card.dataset.status !== 'done') return;
    const latest = state.jobs.get(job.id) || card.firstJob;
    if (isPlayable(latest)) {
      playJob(latest);
    } else {
      showError(call('open_file', {id: latest.id}));
    }
  });
  return card;
}

function kindTag(job) {
  const fmt = String(job.format || '').toUpperCase();
  let name = 'video';
  let label;
  switch (job.kind) {
    case 'convert':
      name = 'convert';
      label = '→ ' + extOf(job.fileName);
      break;
    case 'torrent':
      name = 'file';
      label = 'Torrent';
      break;
    case 'file':
      name = 'file';
      label = extOf(job.fileName || job.title);
      break;
    case 'audio':
      name = 'music';
      label = job.format === 'best' ? 'Audio' : fmt;
      break;
    default:
      label = (job.quality === 'best' ? 'Best' : String(job.quality || '') + 'p') + ' · ' +
          (fmt || 'MP4');
  }
  return el('span', {class: 'tag'}, icon(name), label);
}

function sectionTag(section) {
  const [from, to] = String(section).split('-');
  return el(
      'span', {class: 'tag'}, icon('scissors'),
      clockText(parseFloat(from)) + '–' + clockText(parseFloat(to)));
}

function statusParts(job) {
  const st = job.status;
  let word =
      Object.prototype.hasOwnProperty.call(STATUS_TEXT, st) ? STATUS_TEXT[st] : String(st || '');
  if ((st === 'running' || st === 'processing') && job.stage) word = job.stage;
  if (st === 'scheduled') word = 'Starts ' + fmtWhen(job.startAt);
  const parts = [el('span', {class: 'st', text: word})];
  const add = (text) => {
    if (text) parts.push(el('span', {text}));
  };
  const progress = Number(job.progress) || 0;
  const total = Number(job.total) || 0;
  if (st === 'running' || st === 'paused' || st === 'processing') {
    if (progress > 0) add(Math.floor(progress) + '%');
    if (total > 0) {
      add(fmtBytes(job.downloaded) + ' of ' + fmtBytes(total));
    } else {
      add(fmtBytes(job.downloaded));
    }
    if (st === 'running' && Number(job.speed) > 0) add(fmtSpeed(job.speed));
    if ((st === 'running' || job.kind === 'convert') && Number(job.eta) > 0) {
      add(fmtTime(job.eta) + ' left');
    }
  } else if (st === 'done') {
    if (total) add(fmtBytes(total));
    if (Number(job.finished)) {
      add(new Date(Number(job.finished))
              .toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'short'}));
    }
  }
  return parts;
}

function updateCard(card, job) {
  const p = card.parts;
  if (job.thumbnail && job.thumbnail !== p.thumbUrl) {
    const fresh = thumbEl(job.thumbnail, job.duration, job.kind);
    p.thumb.replaceWith(fresh);
    p.thumb = fresh;
    p.thumbUrl = job.thumbnail;
  }
  const title = job.title || job.url || '';
  p.title.textContent = title;
  p.title.title = title;

  fill(
      p.meta, kindTag(job), job.section ? sectionTag(job.section) : null,
      el('span', {text: siteLabel(job.site, job.url)}),
      job.playlist ? el('span', {text: '· ' + job.playlist}) : null);

  const width = job.status === 'done' ? 100 : Math.min(100, Math.max(0, Number(job.progress) || 0));
  p.fillBar.style.width = width + '%';

  fill(p.stat, statusParts(job));

  if (job.status === 'error') {
    const f = friendlyError(job.error);
    p.err.textContent = f.title + (f.hint ? ' — ' + f.hint : '');
    p.err.title = f.raw;
    p.err.hidden = false;
  } else {
    p.err.hidden = true;
  }

  const status = String(job.status || '');
  if (card.dataset.status !== status || !card.hasAttribute('data-status')) {
    card.dataset.status = status;
    fill(p.actions, cardActions(job));
  }
}

function sortedJobs() {
  // Array sort is stable, so equal times keep the order of first arrival.
  return Array.from(state.jobs.values())
      .sort((a, b) => (Number(b.created) || 0) - (Number(a.created) || 0));
}

function renderList() {
  const list = $('#list');
  const visible = sortedJobs().filter((j) => inFilter(j, state.filter));
  const shown = new Set(visible.map((j) => j.id));
  for (const [id, card] of cards) {
    if (!shown.has(id)) {
      card.remove();
      cards.delete(id);
    }
  }
  let prev = null;
  for (const job of visible) {
    let card = cards.get(job.id);
    if (!card) {
      card = buildCard(job);
      cards.set(job.id, card);
    }
    updateCard(card, job);
    const want = prev ? prev.nextSibling : list.firstChild;
    if (want !== card) list.insertBefore(card, want);
    prev = card;
  }
  $('#empty').hidden = visible.length > 0;
  $('#empty h2').textContent = state.jobs.size === 0 ? 'Nothing here yet' : 'Nothing in this list';
  renderCounts();
}

function renderOne(job) {
  const card = cards.get(job.id);
  if (card && inFilter(job, state.filter)) {
    updateCard(card, job);
  } else {
    renderList();
  }
  renderCounts();
}

function renderCounts() {
  const jobs = Array.from(state.jobs.values());
  const count = (filter) => jobs.filter((j) => inFilter(j, filter)).length;
  $('#c-all').textContent = String(jobs.length);
  $('#c-active').textContent = String(count('active'));
  $('#c-done').textContent = String(count('done'));
  $('#c-failed').textContent = String(count('failed'));
  const speed = jobs.filter((j) => j.status === 'running')
                    .reduce((sum, j) => sum + (Number(j.speed) || 0), 0);
  const box = $('#totalSpeed');
  box.hidden = !(speed > 0);
  $('span', box).textContent = speed > 0 ? fmtSpeed(speed) : '';
}

function setFilter(f) {
  if (f === 'search') {
    openSearch();
    return;
  }
  if (f === 'follow') {
    openFollow();
    return;
  }
  state.view = 'list';
  $('.main').classList.remove('searching', 'following');
  state.filter = f;
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.filter === f);
  }
  const known = Object.prototype.hasOwnProperty.call(FILTERS, f);
  $('#listTitle').textContent = known ? FILTERS[f].title : '';
  renderList();
}

function setFilterIfHidden() {
  if (state.view === 'search' || state.view === 'follow') return;
  if (state.filter !== 'all' && state.filter !== 'active') setFilter('all');
}

// ---------------------------------------------------------------------------
// Hooks of the areas still to come. Each is a harmless stand-in with the
// name and arguments the wiring above and below calls.
// ---------------------------------------------------------------------------

const addUI = {
  overlay: null,
  body: null,
  foot: null,
  req: 0
};

function closeAdd() {
  addUI.req++;
  if (addUI.overlay) addUI.overlay.hidden = true;
  state.addOpen = false;
}

function closePlayer() {
  const overlay = $('#playOverlay');
  if (overlay.hidden) return;
  fill($('#playBody'));
  $('#playBody').className = 'play-body';
  overlay.hidden = true;
}

// Until the built-in player exists a finished file opens in the system's
// own player.
function playJob(job) { showError(call('open_file', {id: job.id})); }

function openConvert() {}
function convertLocalFile() {}
function pasteAndGo() {}
function addFromText() {}
function takePending() {}
function checkClipboard() {}
function maybePromptExtension() {}
function allDone() {}
function runSetup() {}
function onToolProgress() {}
function wireSearch() {}
function wireVoice() {}
function wireFollow() {}
function wireSettings() {}
function fillSettings() {}
function openSettings() {}
function openExt() {}
function renderExt() {}
function installUpdate() {}
function renderFollows() {}

function updateFollowCount() { return Promise.resolve([]); }

function switchView(view, mainClass) {
  state.view = view;
  const main = $('.main');
  main.classList.remove('searching', 'following');
  main.classList.add(mainClass);
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.filter === view);
  }
}

function openSearch() { switchView('search', 'searching'); }

function openFollow() { switchView('follow', 'following'); }

// Versions: the state the update events write and the sidebar button.
const ver = {
  info: null,
  updating: null
};

function cmpVer(a, b) {
  const nums = (t) =>
      (String(t === null || t === undefined ? '' : t).match(/\d+/g) || []).map(Number);
  const x = nums(a);
  const y = nums(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] || 0) - (y[i] || 0);
    if (d !== 0) return d > 0 ? 1 : -1;
  }
  return 0;
}

function renderSideVer() {
  const btn = $('#sideVer');
  $('#sideVerText').textContent = 'v' + state.version;
  btn.classList.remove('ok', 'new');
  const stateText = $('#sideVerState');
  if (ver.updating) {
    btn.classList.add('new');
    stateText.textContent = ver.updating;
    return;
  }
  const info = ver.info;
  if (!info) {
    stateText.textContent = 'Checking…';
  } else if (!info.online || !info.app || !info.app.latest) {
    stateText.textContent = 'Offline';
  } else if (cmpVer(state.version, info.app.latest) >= 0) {
    btn.classList.add('ok');
    stateText.textContent = '✓ Latest';
  } else {
    btn.classList.add('new');
    stateText.textContent = 'v' + info.app.latest + ' available';
  }
}

function loadVersions() { return Promise.resolve(ver.info); }

function saveSettings(patch) {
  if (!state.settings) return Promise.reject('The settings are not loaded yet.');
  const next = Object.assign({}, state.settings, patch);
  return call('save_settings', {settings: next}).then((saved) => {
    state.settings = saved;
    fillSettings();
  });
}

// ---------------------------------------------------------------------------
// Start-up and wiring
// ---------------------------------------------------------------------------

function macText() {
  if (!IS_MAC) return;
  document.documentElement.classList.add('mac');
  for (const k of document.querySelectorAll('kbd')) {
    if (k.textContent.trim() === 'Ctrl') k.textContent = '⌘';
  }
  $('#btnPaste').title = 'Paste (⌘V)';
  $('#searchMic').hidden = true;
  const rows = [
    [
      '#sAutoText', 'Open at login',
      'Starts quietly in the menu bar so the browser button always works.'
    ],
    ['#sTrayText', 'Keep running in the menu bar when closed', null],
    [
      '#sCookiesText', 'Use my browser login',
      'For private/age-restricted videos. The ZORV extension does this automatically. Chrome-based browsers ask once for your Mac password (Keychain); Safari needs Full Disk Access for ZORV.'
    ],
  ];
  for (const [sel, title, small] of rows) {
    const row = $(sel);
    if (!row) continue;
    const b = $('b', row);
    if (b) b.textContent = title;
    const s = $('small', row);
    if (small && s) s.textContent = small;
  }
  const cookies = $('#sCookies');
  if (cookies && !cookies.querySelector('option[value="safari"]')) {
    cookies.appendChild(el('option', {value: 'safari', text: 'Safari'}));
  }
}

function isOpen(sel) { return !$(sel).hidden; }

function closeOverlay(overlay) {
  if (overlay.id === 'addOverlay') {
    closeAdd();
  } else if (overlay.id === 'playOverlay') {
    closePlayer();
  } else {
    overlay.hidden = true;
  }
}

function onKeyDown(e) {
  const key = e.key;
  if (key === 'Escape') {
    const order = [
      ['#playOverlay', () => !document.fullscreenElement],
      ['#addOverlay', () => true],
      ['#setOverlay', () => true],
      ['#extOverlay', () => true],
      ['#convOverlay', () => true],
    ];
    for (const [sel, allowed] of order) {
      if (isOpen(sel)) {
        if (allowed()) closeOverlay($(sel));
        return;
      }
    }
    return;
  }
  if (!modKey(e)) return;
  const k = key.toLowerCase();
  if ((k === 'k' || k === 'f') && !isOpen('#addOverlay') && !isOpen('#setOverlay')) {
    e.preventDefault();
    openSearch();
  } else if (k === 'v') {
    const target = e.target;
    const inField = target && target.closest && target.closest('input, textarea, select');
    if (!inField && !isOpen('#addOverlay') && !isOpen('#setOverlay') && !isOpen('#extOverlay')) {
      e.preventDefault();
      pasteAndGo();
    }
  }
}

function wireDrop() {
  const drop = $('#drop');
  let depth = 0;
  window.addEventListener('dragenter', (e) => {
    e.preventDefault();
    depth++;
    drop.classList.add('on');
  });
  window.addEventListener('dragleave', () => {
    depth--;
    if (depth <= 0) {
      depth = 0;
      drop.classList.remove('on');
    }
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    drop.classList.remove('on');
    const data = e.dataTransfer;
    const text = data ? (data.getData('text/uri-list') || data.getData('text/plain')) : '';
    if (text) addFromText(text);
  });
}

function wire() {
  macText();

  addUI.overlay = $('#addOverlay');
  addUI.body = $('#addBody');
  addUI.foot = $('#addFoot');

  $('#nav').addEventListener('click', (e) => {
    const item = e.target.closest('.nav-item');
    if (item) setFilter(item.dataset.filter);
  });

  wireSearch();
  wireVoice();
  wireFollow();

  $('#urlForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = $('#urlInput');
    const text = input.value.trim();
    if (!text) {
      pasteAndGo();
      return;
    }
    input.value = '';
    addFromText(text);
  });

  const click = (sel, fn) => $(sel).addEventListener('click', fn);
  click('#btnPaste', () => pasteAndGo());
  click('#btnResumeAll', () => quietly(call('resume_all')));
  click('#btnConvertFile', () => convertLocalFile());
  $('#afterDone').addEventListener('change', (e) => {
    const value = e.target.value;
    e.target.closest('.when-done').classList.toggle('on', value !== '');
    quietly(saveSettings({afterDone: value}));
  });
  click('#btnPauseAll', () => quietly(call('pause_all')));
  click('#btnClear', () => quietly(call('clear_finished')));
  click('#btnFolder', () => showError(call('open_folder', {id: null})));
  click('#btnExtension', () => openExt(null));
  click('#btnSettings', () => openSettings());
  click('#btnUpdateNow', () => installUpdate());
  click('#btnUpdateLater', () => {
    $('#updateBanner').hidden = true;
  });
  click('#setupRetry', () => runSetup());

  document.addEventListener('click', (e) => {
    const closer = e.target.closest('[data-close]');
    const overlay = closer && closer.closest('.overlay');
    if (overlay) closeOverlay(overlay);
  });
  for (const id of ['addOverlay', 'setOverlay', 'extOverlay', 'convOverlay', 'playOverlay']) {
    const overlay = document.getElementById(id);
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) closeOverlay(overlay);
    });
  }

  document.addEventListener('keydown', onKeyDown);
  wireDrop();
  window.addEventListener('focus', () => setTimeout(checkClipboard, 150));
  document.addEventListener('contextmenu', (e) => {
    const t = e.target;
    if (!(t && t.closest && t.closest('input, textarea, .card-err, .err-box'))) e.preventDefault();
  });

  wireSettings();
}

function onAutoUpdate(p) {
  const payload = p || {};
  const phase = payload.phase;
  if (phase === 'error') return;
  const version = String(payload.version === undefined ? '' : payload.version);
  if (phase === 'download') {
    ver.updating = 'Downloading v' + version;
  } else if (phase === 'waiting') {
    ver.updating = 'v' + version + ' ready';
  } else {
    ver.updating = 'Installing…';
  }
  renderSideVer();
  const now = $('#btnUpdateNow');
  $('#updateBanner').hidden = false;
  now.disabled = false;
  const text = $('#updateText');
  if (phase === 'download') {
    text.textContent = 'Downloading ZORV ' + version + '…';
    now.hidden = true;
  } else if (phase === 'waiting') {
    text.textContent = 'ZORV ' + version +
        ' is ready. It installs by itself when your downloads finish (they continue afterwards).';
    now.textContent = 'Install now';
    now.hidden = false;
  } else if (phase === 'install') {
    text.textContent = 'Installing ZORV ' + version +
        '… the app restarts in a moment and your downloads continue.';
    now.hidden = true;
  }
}

function onUpdateProgress(p) {
  const received = Number(p && p.received) || 0;
  const total = Number(p && p.total) || 0;
  $('#updateText').textContent = 'Downloading update… ' +
      (total ? Math.floor((received * 100) / total) + '%' : fmtBytes(received));
}

function isJob(j) { return j !== null && typeof j === 'object' && typeof j.id === 'string'; }

function whatsNew() {
  const last = (state.settings && state.settings.lastVersion) || '';
  if (last === state.version) return;
  if (last) {
    const info = ver.info;
    const notes =
        info && info.app && info.app.latest && cmpVer(info.app.latest, state.version) === 0 ?
        info.app.notes :
        null;
    toast('ZORV updated to v' + state.version, {
      icon: 'up',
      timeout: 15000,
      sub: notes || 'From v' + last,
    });
  }
  quietly(saveSettings({lastVersion: state.version}));
}

async function init() {
  try {
    wire();
    await listen('job', (e) => {
      if (!isJob(e.payload)) return;
      state.jobs.set(e.payload.id, e.payload);
      renderOne(e.payload);
    });
    await listen('job-removed', (e) => {
      state.jobs.delete(String(e.payload));
      renderList();
    });
    await listen('all-done', (e) => allDone(e.payload));
    await listen('follows-changed', (e) => {
      const n = Number(e.payload) || 0;
      toast(n + ' new video' + (n > 1 ? 's' : '') + ' from channels you follow', {icon: 'bell'});
      if (state.view === 'follow') renderFollows();
    });
    quietly(updateFollowCount());
    await listen('tools', (e) => onToolProgress(e.payload));
    await listen('external-add', () => {
      if (state.ready) takePending();
    });
    await listen('auto-update', (e) => onAutoUpdate(e.payload));
    await listen('extension-seen', (e) => {
      const b = e.payload || {};
      toast('ZORV button added to ' + (b.name || ''), {icon: 'puzzle'});
      if (isOpen('#extOverlay')) renderExt(b.id);
    });
    await listen('update-progress', (e) => onUpdateProgress(e.payload));

    const st = await call('get_state');
    state.settings = st.settings;
    const after = (st.settings && st.settings.afterDone) || '';
    $('#afterDone').value = after;
    $('.when-done').classList.toggle('on', after !== '');
    state.version = st.version;
    state.bridgePort = st.bridgePort;
    state.ready = st.ready;
    for (const job of st.jobs || []) {
      if (isJob(job)) state.jobs.set(job.id, job);
    }
    renderList();

    if (!state.ready) {
      runSetup();
    } else {
      takePending();
      setTimeout(checkClipboard, 400);
      setTimeout(maybePromptExtension, 1500);
    }
    renderSideVer();
  } catch (err) {
    document.body.appendChild(el('pre', {style: 'color:#f55;padding:20px', text: errorText(err)}));
    return;
  }
  setTimeout(() => {
    loadVersions().catch(() => {}).then(whatsNew);
  }, 2500);
  setInterval(() => quietly(loadVersions()), 21600000);
}

init();
