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
// Converter
// ---------------------------------------------------------------------------

const CONV_PRESETS = {
  video: [
    {id: 'mp4', label: 'MP4', hint: 'H.264 · plays everywhere'},
    {id: 'mp4_720', label: 'MP4 720p', hint: 'Smaller file'},
    {id: 'mp4_480', label: 'MP4 480p', hint: 'Much smaller'},
    {id: 'small16', label: 'WhatsApp', hint: 'Under 16 MB'},
    {id: 'small100', label: 'Under 100 MB', hint: 'Email · uploads'},
    {id: 'gif', label: 'GIF', hint: 'Animation · first 10 s or a part'},
    {id: '3gp', label: '3GP', hint: 'Old phones · 176×144'},
    {id: 'avi', label: 'AVI', hint: 'MPEG-4 + MP3'},
    {id: 'mkv', label: 'MKV', hint: 'Same quality, new container'},
  ],
  audio: [
    {id: 'mp3_320', label: 'MP3 320k', hint: 'Best quality'},
    {id: 'mp3_192', label: 'MP3 192k', hint: 'Good, smaller'},
    {id: 'mp3_128', label: 'MP3 128k', hint: 'Smallest'},
    {id: 'm4a', label: 'M4A', hint: 'AAC'},
    {id: 'wav', label: 'WAV', hint: 'Uncompressed'},
    {id: 'flac', label: 'FLAC', hint: 'Lossless'},
  ],
};

// Size-bound presets: target in MB and the audio rate (kbit/s) the native
// side encodes them with.
const SIZE_TARGETS = {
  small16: {mb: 16, audio: 96},
  small100: {mb: 100, audio: 128},
};

// The converter's answers may arrive after the form was closed or another
// one opened; only the newest form acts on them.
let convReq = 0;

function baseName(path) {
  return String(path === null || path === undefined ? '' : path).split(/[\\/]/).pop();
}

function sizeEstimate(preset, length) {
  const t =
      Object.prototype.hasOwnProperty.call(SIZE_TARGETS, preset) ? SIZE_TARGETS[preset] : null;
  if (!t || !(length > 0)) return null;
  const video = Math.max(100, (t.mb * 8000 * 0.9) / length - t.audio);
  return {target: t.mb, mb: ((video + t.audio) * length) / 8000};
}

function sizeNote(note, preset, length) {
  const est = sizeEstimate(preset, length);
  if (!est) {
    note.textContent = '';
    note.style.color = '';
  } else if (est.mb > est.target) {
    note.textContent = 'This is too long for ' + est.target + ' MB (≈ ' + Math.round(est.mb) +
        ' MB at the lowest quality) — tick "Only a part" and pick a shorter piece.';
    note.style.color = 'var(--warn)';
  } else {
    note.textContent = 'About ' + Math.max(1, Math.round(est.mb)) + ' MB.';
    note.style.color = '';
  }
}

// Draws the two chip groups into `box`; `allow` tells per group whether its
// chips can be chosen, `skip` lists presets left out.
function convChips(box, sel, allow, skip, pick) {
  const group = (name, title) => {
    const label = el('div', {class: 'conv-label', text: title});
    label.style.marginTop = '14px';
    const chips = CONV_PRESETS[name]
                      .filter((p) => !skip.includes(p.id))
                      .map(
                          (p) =>
                              el('button', {
                                class: 'chip' + (p.id === sel ? ' on' : ''),
                                disabled: !allow[name],
                                dataset: {preset: p.id},
                                on: {click: () => pick(p.id)},
                              },
                                 el('b', {text: p.label}), el('small', {text: p.hint})));
    return [label, el('div', {class: 'chips'}, chips)];
  };
  fill(box, group('video', 'Video'), group('audio', 'Audio only'));
}

function convShow(body, foot) {
  fill($('#convBody'), body);
  fill($('#convFoot'), foot);
  $('#convOverlay').hidden = false;
}

function convCancel() {
  return el('button', {
    class: 'btn btn-ghost',
    text: 'Cancel',
    on: {
      click: () => {
        $('#convOverlay').hidden = true;
      }
    },
  });
}

function convSrcBlock(thumb, name, title, info) {
  return el(
      'div', {class: 'conv-src'}, thumb,
      el('div', {class: 'conv-src-text'}, el('b', {text: name, title}), info));
}

function openConvert(src) {
  const s = src || {};
  if (Array.isArray(s.paths)) {
    if (s.paths.length > 1) {
      openConvertBatch(s.paths);
      return;
    }
    if (s.paths.length === 0) return;
    openConvert({path: s.paths[0]});
    return;
  }
  const req = ++convReq;
  convShow(
      el('div', {class: 'loading'}, el('div', {class: 'spinner'}),
         el('span', {text: 'Reading the file…'})),
      convCancel());
  call('media_info', {path: s.path === undefined ? null : s.path})
      .then(
          (facts) => {
            if (req === convReq) convSingleForm(s, facts || {}, req);
          },
          (e) => {
            if (req !== convReq) return;
            fill(
                $('#convBody'),
                el('div', {class: 'err-box'}, icon('alert'), el('span', {text: e})));
          });
}

function convSingleForm(src, facts, req) {
  const hasVideo = !!facts.video;
  const hasAudio = !!facts.audio;
  let sel = hasVideo ? 'mp4' : 'mp3_320';
  const duration = Number(facts.duration) > 0 ?
      Number(facts.duration) :
      (Number(src.duration) > 0 ? Number(src.duration) : 0);
  const path = src.path;
  const name = facts.name || baseName(path);

  const chipsBox = el('div', {class: 'conv-chips'});
  const note = el('p', {class: 'conv-note'});
  const cutBox = el('input', {type: 'checkbox'});
  const fromIn = el('input', {
    class: 'clock-input',
    type: 'text',
    title: 'From (m:ss)',
    'aria-label': 'From (m:ss)',
    value: '0:00'
  });
  const toIn = el('input', {
    class: 'clock-input',
    type: 'text',
    title: 'To (m:ss)',
    'aria-label': 'To (m:ss)',
    placeholder: 'm:ss',
    value: duration > 0 ? clockText(duration) : '',
  });

  // The typed part, or null unless both times make a valid piece.
  const part = () => {
    const a = parseClock(fromIn.value);
    const b = parseClock(toIn.value);
    return a >= 0 && b > a ? {a, b} : null;
  };
  const redraw = () => {
    fromIn.disabled = !cutBox.checked;
    toIn.disabled = !cutBox.checked;
    convChips(chipsBox, sel, {video: hasVideo, audio: hasAudio}, [], (id) => {
      sel = id;
      redraw();
    });
    const p = cutBox.checked ? part() : null;
    sizeNote(note, sel, p ? p.b - p.a : duration);
  };
  for (const node of [cutBox, fromIn, toIn]) {
    node.addEventListener('input', redraw);
    node.addEventListener('change', redraw);
  }

  const info = [
    duration > 0 ? fmtTime(duration) : null,
    Number(facts.height) > 0 ? facts.height + 'p' : null,
    hasVideo ? String(facts.video).toUpperCase() : 'no video',
    hasAudio ? String(facts.audio).toUpperCase() : 'no sound',
    fmtBytes(facts.size) || null,
  ].filter((x) => x !== null);
  const thumb = thumbEl(
      src.thumbnail, Number(src.duration) > 0 ? src.duration : facts.duration,
      src.thumbnail ? 'video' : 'file', extOf(name));

  const go = el('button', {class: 'btn btn-primary'}, icon('convert'), 'Convert');
  go.addEventListener('click', () => {
    let section = null;
    if (cutBox.checked) {
      const p = part();
      if (!p) {
        toast('Enter a start and end time, like 1:20 and 2:45.', {err: true});
        return;
      }
      section = p.a + '-' + p.b;
    }
    const hasId = src.id !== undefined && src.id !== null;
    go.disabled = true;
    call(
        'convert_media',
        {id: hasId ? src.id : null, path: hasId ? null : path, preset: sel, section})
        .then(
            () => {
              if (req === convReq) $('#convOverlay').hidden = true;
              toast('Converting…', {sub: name, icon: 'convert'});
              setFilterIfHidden();
            },
            (e) => {
              go.disabled = false;
              toast(e, {err: true});
            });
  });

  redraw();
  convShow(
      [
        convSrcBlock(thumb, name, path || '', el('small', {text: info.join(' · ')})),
        chipsBox,
        el('div', {class: 'cut-row'}, el('label', null, cutBox, icon('scissors'), 'Only a part'),
           el('span', {text: 'from'}), fromIn, el('span', {text: 'to'}), toIn),
        note,
        el('p', {
          class: 'fine',
          text: 'The original file is kept. The new file is saved in the same folder.'
        }),
      ],
      [convCancel(), go]);
  go.focus();
}

function openConvertBatch(paths) {
  const list = Array.from(paths || [], String);
  const req = ++convReq;
  let sel = 'mp4';
  const chipsBox = el('div', {class: 'conv-chips'});
  const redraw = () => convChips(chipsBox, sel, {video: true, audio: true}, ['gif'], (id) => {
    sel = id;
    redraw();
  });
  redraw();

  const go = el('button', {class: 'btn btn-primary'}, icon('convert'), 'Convert all');
  go.addEventListener('click', async () => {
    go.disabled = true;
    let count = 0;
    for (const path of list) {
      try {
        await call('convert_media', {id: null, path, preset: sel, section: null});
        count++;
      } catch (e) {
        // A file that cannot be converted only lowers the count below.
      }
    }
    if (req === convReq) $('#convOverlay').hidden = true;
    toast('Converting ' + count + ' file' + (count === 1 ? '' : 's') + '…', {icon: 'convert'});
    setFilterIfHidden();
  });

  const names = el(
      'div', {class: 'conv-batch'}, list.slice(0, 50).map((p) => el('div', {text: baseName(p)})));
  convShow(
      [
        convSrcBlock(fileTile(String(list.length)), list.length + ' files', null, names),
        chipsBox,
        el('p', {
          class: 'fine',
          text:
              'Files without video are skipped for video formats. The originals are kept; new files go next to them.'
        }),
      ],
      [convCancel(), go]);
  go.focus();
}

function convertLocalFile() {
  call('pick_media_files').then((paths) => {
    if (Array.isArray(paths) && paths.length > 0) openConvert({paths});
  }, () => {});
}

// ---------------------------------------------------------------------------
// Player and preview
// ---------------------------------------------------------------------------

const AUDIO_EXT = /\.(mp3|m4a|aac|wav|flac|ogg|opus)$/i;
const VOLUME_KEY = 'kqz.volume';

function showPlayer(title, media, footer, extraClass) {
  $('#playTitle').textContent = title ? String(title) : 'Player';
  const body = $('#playBody');
  body.className = 'play-body' + (extraClass ? ' ' + extraClass : '');
  fill(body, media);
  fill($('#playFoot'), footer);
  $('#playOverlay').hidden = false;
}

function closePlayer() {
  const overlay = $('#playOverlay');
  if (overlay.hidden) return;
  fill($('#playBody'));
  $('#playBody').className = 'play-body';
  overlay.hidden = true;
}

function keepVolume(media) {
  try {
    const raw = localStorage.getItem(VOLUME_KEY);
    const v = raw === null || raw.trim() === '' ? NaN : Number(raw);
    if (v >= 0 && v <= 1) media.volume = v;
  } catch (e) {
    // No storage: the element keeps its own volume.
  }
  media.addEventListener('volumechange', () => {
    try {
      localStorage.setItem(VOLUME_KEY, String(media.volume));
    } catch (e) {
      // Not remembered this time.
    }
  });
}

function playJob(job) {
  call('play_file', {
    id: job.id
  }).then((path) => startPlayback(job, String(path)), (e) => toast(e, {err: true}));
}

function startPlayback(job, path) {
  let src;
  try {
    src = convertFileSrc(path);
  } catch (e) {
    toast(errorText(e), {err: true});
    return;
  }
  const audio = AUDIO_EXT.test(path);
  const fallback =
      el('button', {
        class: 'btn btn-ghost',
        on: {
          click: () => {
            closePlayer();
            showError(call('open_file', {id: job.id}));
          }
        }
      },
         icon('external'), 'Default player');
  const media =
      el(audio ? 'audio' : 'video', {controls: true, autoplay: true, playsinline: !audio});
  // An element already replaced or closed must not draw over the next one.
  const failed = () => {
    if (!media.isConnected) return;
    fill(
        $('#playBody'),
        el('div', {class: 'play-err'}, icon('alert'),
           el('p', null, el('b', {text: 'This file\'s format can\'t play inside ZORV.'})),
           el('button', {class: 'btn btn-primary', on: {click: () => fallback.click()}},
              icon('play'), 'Play in your default player')));
  };
  media.addEventListener('error', failed);
  if (!audio) {
    // Some files play their sound but show no picture and report no error.
    media.addEventListener('loadedmetadata', () => {
      if (media.videoWidth === 0 && job.kind !== 'audio') {
        media.pause();
        failed();
      }
    });
  }
  keepVolume(media);
  media.src = src;

  const shown = audio ?
      el('div', {class: 'play-audio'},
         job.thumbnail ?
             el('img',
                {class: 'cover', alt: '', referrerpolicy: 'no-referrer', src: job.thumbnail}) :
             icon('music'),
         media) :
      media;
  const footer = [
    el('div', {class: 'grow'}, icon(audio ? 'music' : 'video'),
       el('span', {text: baseName(path), title: path})),
    fallback,
    el('button',
       {class: 'btn btn-ghost', on: {click: () => showError(call('open_folder', {id: job.id}))}},
       icon('folder'), 'Folder'),
    canConvert(job) ? el('button', {
      class: 'btn btn-ghost',
      on: {
        click: () => {
          closePlayer();
          openConvert({
            id: job.id,
            path: job.file,
            title: job.title,
            thumbnail: job.thumbnail,
            duration: job.duration
          });
        }
      }
    },
                         icon('convert'), 'Convert') :
                      null,
  ];
  showPlayer(job.title, shown, footer, '');
}

const YT_LINK = /(?:^|[/.])(?:youtube\.com\/(?:watch\?v=|shorts\/)|youtu\.be\/)([A-Za-z0-9_-]{6,})/;
const SC_LINK = /soundcloud\.com\//i;
const SC_PLAYER = 'https://w.soundcloud.com/player/';

function embedUrl(item) {
  const link = String((item && item.url) || '');
  const yt = YT_LINK.exec(link);
  if (yt)
    return 'https://www.youtube-nocookie.com/embed/' + yt[1] + '?autoplay=1&rel=0&modestbranding=1';
  if (SC_LINK.test(link))
    return SC_PLAYER + '?url=' + encodeURIComponent(link) +
        '&auto_play=true&visual=true&show_comments=false';
  return null;
}

function previewResult(item) {
  const link = String((item && item.url) || '');
  const address = embedUrl(item);
  if (!address) {
    showError(call('open_url', {url: link}));
    return;
  }
  const sc = address.startsWith(SC_PLAYER);
  const frame = el('iframe', {
    src: address,
    allow: 'autoplay; encrypted-media; picture-in-picture; fullscreen',
    // No allow-top-navigation: an embedded player never replaces the app's page.
    sandbox: 'allow-scripts allow-same-origin allow-presentation',
    allowfullscreen: true,
    referrerpolicy: 'strict-origin-when-cross-origin',
  });
  const afmt = String(defaults().afmt || 'mp3').toUpperCase();
  const quick = el('button', {class: 'btn btn-ghost'}, icon('music'), afmt);
  quick.addEventListener('click', () => quickAudio(item, quick));
  const footer = [
    el('div', {
      class: 'grow',
      text: 'Doesn\'t start? Some videos can only be watched on ' +
          (sc ? 'SoundCloud' : 'YouTube') + '.'
    }),
    el('button',
       {class: 'btn btn-ghost', on: {click: () => showError(call('open_url', {url: link}))}},
       icon('external'), 'Open on site'),
    quick,
    el('button', {
      class: 'btn btn-primary',
      on: {
        click: () => {
          closePlayer();
          openAdd({url: link});
        }
      }
    },
       icon('download'), 'Download'),
  ];
  showPlayer(item && item.title, frame, footer, sc ? 'sc' : '');
}

// ---------------------------------------------------------------------------
// Add dialog
// ---------------------------------------------------------------------------

const addUI = {
  overlay: null,
  body: null,
  foot: null,
  req: 0,
  ctx: null,
  provisional: 0,
  sel: null,
  selDir: null,
};

function orNull(v) { return v === undefined || v === null ? null : v; }

function setting(key) { return state.settings ? orNull(state.settings[key]) : null; }

function setAddTitle(text) { $('#addTitle').textContent = text; }

function formBtn(label, iconName, cls, fn) {
  return el(
      'button', {class: 'btn ' + cls, type: 'button', on: {click: fn}},
      iconName ? icon(iconName) : null, label);
}

function tagEl(text) { return el('span', {class: 'tag', text}); }

function noteEl(iconName, text, ...extra) {
  return el('div', {class: 'note'}, icon(iconName), el('span', {text}), ...extra);
}

function selectEl(options, value, onChange) {
  const select =
      el('select', {on: {change: () => onChange(select.value)}},
         options.map(([v, label]) => el('option', {value: v, text: label})));
  select.value = value;
  return select;
}

function optRow(label, ...kids) {
  return el('div', {class: 'opt-row'}, el('span', {class: 'lbl', text: label}), ...kids);
}

function kindSwitch(sel, redraw) {
  const seg = el('div', {class: 'seg'});
  const kinds = [['video', 'Video', 'video'], ['audio', 'Audio only', 'music']];
  const draw = () => fill(
      seg,
      kinds.map(
          ([kind, label, iconName]) =>
              el('button', {
                type: 'button',
                class: sel.kind === kind ? 'on' : '',
                on: {
                  click: () => {
                    sel.kind = kind;
                    draw();
                    redraw();
                  }
                },
              },
                 icon(iconName), label)));
  draw();
  return seg;
}

function setFoot(...buttons) {
  fill(addUI.foot, ...buttons);
  addUI.foot.hidden = addUI.foot.children.length === 0;
}

function openAdd(ctx) {
  if (state.addOpen) {
    state.addQueue.push(ctx);
    return;
  }
  state.addOpen = true;
  addUI.overlay.hidden = false;
  analyze(ctx);
}

function closeAdd() {
  addUI.req++;
  if (addUI.overlay) addUI.overlay.hidden = true;
  state.addOpen = false;
  const next = state.addQueue.shift();
  if (next) setTimeout(() => openAdd(next), 120);
}

function defaults() {
  const ses = state.session;
  return {
    kind: ses.kind || setting('defaultKind') || 'video',
    quality: ses.quality || setting('defaultQuality') || '1080',
    vfmt: ses.vfmt || setting('videoFormat') || 'mp4',
    afmt: ses.afmt || setting('audioFormat') || 'mp3',
  };
}

function pickHeight(qualities, want) {
  const qs = Array.isArray(qualities) ? qualities : [];
  if (!qs.length) return 'best';
  if (String(want) === 'best') return String(qs[0].height);
  const w = Number(want);
  const fit = qs.find((q) => Number(q.height) <= w);
  return String((fit || qs[qs.length - 1]).height);
}

const PREVIEW_HEIGHTS = ['best', 1080, 720, 480, 360];

// The reading step; named like the command it calls.
function analyze(ctx) {
  addUI.ctx = ctx;
  const req = ++addUI.req;
  if (ctx.captured) {
    renderFile(ctx.captured, ctx);
    return;
  }
  if (ctx.links) {
    renderLinks(ctx);
    return;
  }
  const list = !!ctx.playlist;
  setAddTitle(list ? 'Reading playlist…' : 'New download');
  const loading =
      el('div', {class: 'loading'}, el('div', {class: 'spinner'}), el('div', {
           text: list ? 'Reading the playlist… big ones take a little while.' : 'Reading the link…'
         }),
         el('small', {text: ctx.url}));
  fill(addUI.body, loading);
  setFoot(formBtn('Cancel', null, 'btn-ghost', closeAdd));
  if (!list) {
    call('quick_preview', {url: ctx.url}).then((p) => {
      if (!p || req !== addUI.req || !loading.isConnected || ctx.quick) return;
      addUI.provisional = req;
      renderSingle(
          {
            type: 'single',
            provisional: true,
            url: ctx.url,
            title: orNull(p.title),
            uploader: orNull(p.uploader),
            thumbnail: orNull(p.thumbnail),
            site: 'Youtube',
            duration: 0,
            isLive: false,
            audioSize: 0,
            subtitles: [],
            inPlaylist: false,
            qualities: PREVIEW_HEIGHTS.map((height) => ({height, size: 0, fps: 0})),
          },
          ctx, {});
    }, () => {});
  }
  call('analyze', {url: ctx.url, playlist: list, cookieRef: orNull(ctx.cookieRef)})
      .then(
          (answer) => {
            if (req !== addUI.req) return;
            const summary = answer || {};
            if (summary.type === 'playlist') {
              renderPlaylist(summary, ctx);
            } else if (summary.type === 'file') {
              if (ctx.quick) {
                startFile(summary, ctx, summary.name);
              } else {
                renderFile(summary, ctx);
              }
            } else if (ctx.quick) {
              quickStart(summary, ctx);
            } else {
              // What the user changed on the provisional form survives.
              const prev = addUI.provisional === req && addUI.sel ?
                  Object.assign({}, addUI.sel, {dir: addUI.selDir}) :
                  null;
              renderSingle(summary, ctx, {prev});
            }
          },
          (e) => {
            if (req === addUI.req) renderAddError(e, ctx);
          });
}

function quickStart(summary, ctx) {
  const req = addUI.req;
  const d = defaults();
  const audio = d.kind === 'audio';
  const job = {
    url: summary.url,
    title: orNull(summary.title),
    thumbnail: orNull(summary.thumbnail),
    site: orNull(summary.site),
    duration: orNull(summary.duration),
    kind: d.kind,
    quality: audio ? 'best' : pickHeight(summary.qualities, d.quality),
    format: audio ? d.afmt : d.vfmt,
    subs: false,
    dir: null,
    playlist: null,
    referer: orNull(ctx.pageUrl),
    cookieRef: orNull(ctx.cookieRef),
    infoRef: orNull(summary.infoRef),
  };
  call('add_downloads', {items: [job]})
      .then(
          () => {
            closeAdd();
            toast('Download started', {sub: summary.title, icon: 'download'});
          },
          (e) => {
            // A dialog closed (or moved on) meanwhile keeps what it shows now.
            if (req === addUI.req) renderAddError(e, ctx);
          });
}

function folderFoot(dirRef) {
  const path = el('span', {class: 'path', text: dirRef.dir || '', title: dirRef.dir || ''});
  const pick = () => call('pick_folder').then((dir) => {
    if (dir === null || dir === undefined) return;
    dirRef.dir = dir;
    addUI.selDir = dir;
    path.textContent = dir;
    path.title = dir;
  }, (e) => toast(e, {err: true}));
  return el(
      'div', {class: 'grow'}, icon('folder'), path,
      el('button',
         {class: 'btn btn-sm btn-ghost', type: 'button', title: 'Choose folder', on: {click: pick}},
         icon('folder'), 'Change'));
}

const AUDIO_CHOICES = [
  {
    key: 'mp3',
    label: 'MP3',
    hint: 'Plays everywhere',
    size: (s) => (Number(s.duration) > 0 ? (s.duration * 245000) / 8 : 0),
  },
  {
    key: 'm4a',
    label: 'M4A',
    hint: 'AAC',
    size: (s) => Number(s.audioSize) || (Number(s.duration) > 0 ? (s.duration * 130000) / 8 : 0),
  },
  {key: 'best', label: 'Original', hint: 'No conversion', size: (s) => Number(s.audioSize) || 0},
];

function chipEl(on, fn, ...kids) {
  return el('button', {class: on ? 'chip on' : 'chip', type: 'button', on: {click: fn}}, ...kids);
}

function videoOptions(summary, sel, redraw) {
  const qs = Array.isArray(summary.qualities) && summary.qualities.length ?
      summary.qualities :
      [{height: 'best', size: 0, fps: null}];
  const chips = el('div', {class: 'chips'}, qs.map((q) => {
    const key = String(q.height);
    const badge = key === 'best' ? '' : qualityLabel(q.height);
    const parts = [];
    if (Number(q.size) > 0) parts.push('≈ ' + fmtBytes(q.size));
    if (Number(q.fps) >= 50) parts.push(Math.round(q.fps) + 'fps');
    const fallback = key === 'best' ? 'Highest quality' : ' ';
    return chipEl(
        sel.height === key,
        () => {
          sel.height = key;
          redraw();
        },
        el('b', {text: key === 'best' ? 'Best available' : key + 'p'}),
        badge && badge !== 'HD' ? el('i', {text: badge}) : null,
        el('small', {text: parts.length ? parts.join(' · ') : fallback}));
  }));
  const langs = Array.isArray(summary.subtitles) ? summary.subtitles : [];
  const subs = langs.length ?
      el('label', {class: 'check'}, el('input', {
           type: 'checkbox',
           checked: sel.subs,
           on: {change: (e) => (sel.subs = e.target.checked)}
         }),
         icon('cc'), 'Subtitles', el('small', {
           class: 'muted',
           text: '(' + langs.slice(0, 6).join(', ') + (langs.length > 6 ? ' …' : '') + ')'
         })) :
      null;
  return [
    el('div', {class: 'lbl', text: 'Quality'}),
    chips,
    optRow(
        'File type', selectEl([['mp4', 'MP4'], ['mkv', 'MKV']], sel.vfmt, (v) => (sel.vfmt = v)),
        subs),
  ];
}

function audioOptions(summary, sel, redraw) {
  return [
    el('div', {class: 'lbl', text: 'Audio format'}),
    el('div', {class: 'chips'}, AUDIO_CHOICES.map((c) => {
      const est = c.size(summary);
      return chipEl(sel.afmt === c.key, () => {
        sel.afmt = c.key;
        redraw();
      }, el('b', {text: c.label}), el('small', {
                      text: (est ? '≈ ' + fmtBytes(est) + ' · ' : '') + c.hint
                    }));
    })),
  ];
}

function cutRow(summary, sel) {
  const from = el('input', {
    type: 'text',
    class: 'clock-input',
    title: 'From (m:ss)',
    value: sel.cutFrom !== null ? sel.cutFrom : '0:00',
    disabled: !sel.cutOn,
    on: {input: () => (sel.cutFrom = from.value)},
  });
  const to = el('input', {
    type: 'text',
    class: 'clock-input',
    title: 'To (m:ss)',
    placeholder: 'm:ss',
    value: sel.cutTo !== null ? sel.cutTo :
                                (Number(summary.duration) > 0 ? clockText(summary.duration) : ''),
    disabled: !sel.cutOn,
    on: {input: () => (sel.cutTo = to.value)},
  });
  const box = el('input', {
    type: 'checkbox',
    checked: sel.cutOn,
    on: {
      change: () => {
        sel.cutOn = box.checked;
        from.disabled = !box.checked;
        to.disabled = !box.checked;
      }
    },
  });
  const row =
      el('div', {class: 'cut-row'},
         el('label', {class: 'check'}, box, icon('scissors'), 'Only a part'),
         el('span', {class: 'muted', text: 'from'}), from, el('span', {class: 'muted', text: 'to'}),
         to, el('small', {class: 'muted', text: 'Only that part is downloaded.'}));
  row.fields = {from, to};
  return row;
}

function renderSingle(summary, ctx, options) {
  const prev = (options && options.prev) || null;
  const was = (key, fallback) =>
      (prev && prev[key] !== undefined && prev[key] !== null ? prev[key] : fallback);
  const d = defaults();
  const qualities = Array.isArray(summary.qualities) ? summary.qualities : [];
  const audioOnly = qualities.length === 0 && Number(summary.audioSize) > 0;
  setAddTitle('New download');
  const sel = {
    kind: audioOnly ? 'audio' : was('kind', d.kind),
    height: pickHeight(qualities, was('height', d.quality)),
    vfmt: was('vfmt', d.vfmt),
    afmt: was('afmt', d.afmt),
    subs: was('subs', false),
    cutOn: was('cutOn', false),
    cutFrom: was('cutFrom', null),
    cutTo: was('cutTo', null),
  };
  addUI.sel = sel;
  addUI.selDir = was('dir', setting('downloadDir'));
  if (!summary.provisional) addUI.provisional = 0;
  const dirRef = {dir: addUI.selDir};

  const live = !!summary.isLive;
  const preview = el(
      'div', {class: 'preview add-preview'}, thumbEl(summary.thumbnail, summary.duration, 'video'),
      el('div', {class: 'preview-text'},
         el('h4', {text: summary.title || summary.url || '', title: summary.title || ''}),
         el('div', {class: 'tags'}, tagEl(siteLabel(summary.site, summary.url)),
            summary.uploader ? tagEl(summary.uploader) : null,
            live ? el('span', {class: 'tag live', text: 'LIVE'}) : null),
         live ?
             noteEl(
                 'alert',
                 'This is a live stream. ZORV records it until the stream ends or you press pause.') :
             null));
  const wholeList = summary.inPlaylist && !ctx.playlist ?
      noteEl(
          'list', 'This video is part of a playlist.',
          formBtn(
              'Get the whole playlist', null, 'btn-sm btn-ghost',
              () => analyze(Object.assign({}, ctx, {playlist: true})))) :
      null;
  const opts = el('div', {class: 'opts'});
  const drawOpts = () => fill(
      opts,
      sel.kind === 'audio' ? audioOptions(summary, sel, drawOpts) :
                             videoOptions(summary, sel, drawOpts));
  drawOpts();
  const cut = live ? null : cutRow(summary, sel);
  fill(
      addUI.body, preview, wholeList, kindSwitch(sel, drawOpts), opts, cut,
      summary.provisional ?
          el('div', {class: 'note'},
             el('span', {class: 'spinner', style: 'width:16px;height:16px;border-width:2px'}),
             el('span',
                {text: 'Reading exact qualities and sizes… you can already press Download.'})) :
          null);

  const start = (startAt) => startSingle(summary, ctx, sel, dirRef, cut, dl, startAt);
  const dl = formBtn('Download', 'download', 'btn-primary', () => start(null));
  setFoot(
      folderFoot(dirRef), laterControl((ms) => start(ms)),
      formBtn('Cancel', null, 'btn-ghost', closeAdd), dl);
  dl.focus();
}

function startSingle(summary, ctx, sel, dirRef, cut, button, startAt) {
  const audio = sel.kind === 'audio';
  if (audio) {
    state.session.afmt = sel.afmt;
  } else {
    state.session.vfmt = sel.vfmt;
  }
  let section = null;
  if (cut && sel.cutOn) {
    const from = parseClock(cut.fields.from.value);
    const to = parseClock(cut.fields.to.value);
    if (!(from >= 0 && to > from)) {
      toast('Enter a start and end time, like 1:20 and 2:45.', {err: true});
      return;
    }
    section = String(from) + '-' + String(to);
  }
  const job = {
    url: summary.url,
    title: orNull(summary.title),
    thumbnail: orNull(summary.thumbnail),
    site: orNull(summary.site),
    duration: orNull(summary.duration),
    kind: sel.kind,
    quality: audio ? 'best' : sel.height,
    format: audio ? sel.afmt : sel.vfmt,
    subs: !audio && !!sel.subs,
    dir: orNull(dirRef.dir),
    playlist: null,
    referer: orNull(ctx.pageUrl),
    cookieRef: orNull(ctx.cookieRef),
    infoRef: orNull(summary.infoRef),
    section,
    startAt: startAt || null,
  };
  button.disabled = true;
  call('add_downloads', {items: [job]})
      .then(
          () => {
            closeAdd();
            startedNotice(startAt, summary.title);
            setFilterIfHidden();
          },
          (e) => {
            button.disabled = false;
            toast(e, {err: true});
          });
}

function startedNotice(startAt, sub) {
  if (startAt) {
    toast('Scheduled for ' + fmtWhen(startAt), {sub, icon: 'clock'});
  } else {
    toast('Download started', {sub, icon: 'download'});
  }
}

function renderAddError(message, ctx) {
  setAddTitle('New download');
  const f = friendlyError(message);
  const media = (Array.isArray(ctx.media) ? ctx.media : [])
                    .filter((m) => m && m.url && m.url !== ctx.url)
                    .slice(0, 12);
  const useThis = (m) => {
    const next = Object.assign({}, ctx, {url: m.url, playlist: false});
    delete next.media;
    analyze(next);
  };
  fill(
      addUI.body,
      el('div', {class: 'err-box'}, icon('alert'),
         el('div', null, el('b', {text: f.title}), f.hint ? el('p', {text: f.hint}) : null,
            el('small', {text: f.raw}))),
      media.length ?
          el('div', {class: 'lbl', style: 'margin-top:16px', text: 'Videos found on the page'}) :
          null,
      media.length ?
          el('div', {class: 'media-list'},
             media.map(
                 (m) =>
                     el('div', {class: 'media-row'}, icon(m.kind === 'audio' ? 'music' : 'video'),
                        el('span', {class: 'media-text'}, m.label ? m.label + ' — ' : '',
                           el('span', {text: m.url, title: m.url})),
                        formBtn('Use this', null, 'btn-sm', () => useThis(m))))) :
          null);
  setFoot(
      formBtn('Close', null, 'btn-ghost', closeAdd),
      formBtn('Try again', 'retry', 'btn-primary', () => analyze(ctx)));
}

// ---------------------------------------------------------------------------
// Start later and after-done
// ---------------------------------------------------------------------------

// `now` only lets tests pin the clock.
function nextAt(hhmm, now) {
  const parts = String(hhmm || '02:00').split(':');
  const num = (p) => {
    const n = Number(p);
    return Number.isFinite(n) ? n : 0;
  };
  const h = num(parts[0]);
  const m = num(parts[1]);
  const base = now === undefined ? Date.now() : now;
  const at = new Date(base);
  at.setHours(h, m, 0, 0);
  if (at.getTime() - base <= 60000) {
    at.setDate(at.getDate() + 1);
    at.setHours(h, m, 0, 0);  // again, so a daylight-saving change keeps the clock time
  }
  return at.getTime();
}

function laterControl(onSchedule) {
  const box = el('span', {class: 'later-box'});
  const open = () => {
    const field =
        el('input', {type: 'time', class: 'time-input', value: setting('scheduleTime') || '02:00'});
    fill(
        box, field,
        el('button', {
          class: 'btn btn-sm',
          type: 'button',
          on: {click: () => onSchedule(nextAt(field.value))}
        },
           icon('clock'), 'Schedule'));
    field.focus();
  };
  fill(
      box,
      el('button', {
        class: 'btn btn-ghost',
        type: 'button',
        title: 'Start this download at a set time',
        on: {click: open}
      },
         icon('clock'), 'Later'));
  return box;
}

const AFTER_TEXT = {
  sleep: 'Going to sleep',
  shutdown: 'Shutting down',
  close: 'Closing ZORV'
};

function clearAfterDone() {
  const select = $('#afterDone');
  select.value = '';
  select.closest('.when-done').classList.remove('on');
  quietly(saveSettings({afterDone: ''}));
}

function allDone(action) {
  if (typeof action !== 'string' || !Object.prototype.hasOwnProperty.call(AFTER_TEXT, action))
    return;
  let left = 30;
  const line = document.createTextNode('');
  const showLeft = () => (line.textContent = AFTER_TEXT[action] + ' in ' + left + ' s');
  showLeft();
  let timer = null;
  const stop = () => {
    clearInterval(timer);
    node.remove();
    clearAfterDone();
  };
  const run = () => {
    stop();
    showError(call('power_action', {action}));
  };
  const node =
      el('div', {class: 'toast'}, icon('power'),
         el('span', null, line, el('small', {text: 'All downloads are finished.'})),
         formBtn('Now', null, 'btn-sm btn-primary', run),
         formBtn('Cancel', null, 'btn-sm btn-ghost', stop));
  const box = $('#toasts');
  box.appendChild(node);
  timer = setInterval(() => {
    // Other notices may push this one out of the box; the countdown must stay
    // visible (and cancellable) for as long as it runs.
    if (!node.isConnected) box.appendChild(node);
    left--;
    showLeft();
    if (left <= 0) run();
  }, 1000);
}

// ---------------------------------------------------------------------------
// Add sources: typed, pasted, dropped, copied and handed-over links
// ---------------------------------------------------------------------------

const MANY_FILE_LINK =
    /\.(zip|rar|7z|tar|gz|iso|exe|msi|apk|pdf|doc|docx|xls|xlsx|ppt|pptx|txt|csv|epub|dmg|deb|jar|bin)(\?|$)/i;
const FILE_HOSTS = /mediafire\.com|drive\.google\.com|dropbox\.com|pixeldrain\.com/i;

// One NewJob for a link added without a form: a direct file, or a video with
// the default choices.
function linkJob(url, isFile, d, referer, cookieRef, dir) {
  const job = {
    url,
    title: null,
    thumbnail: null,
    site: null,
    duration: null,
    kind: 'file',
    quality: '',
    format: '',
    subs: false,
    dir: orNull(dir),
    playlist: null,
    referer: orNull(referer),
    cookieRef: orNull(cookieRef),
  };
  if (isFile) {
    job.fileName = null;
  } else {
    const audio = d.kind === 'audio';
    job.kind = d.kind;
    job.quality = audio ? 'best' : d.quality;
    job.format = audio ? d.afmt : d.vfmt;
  }
  return job;
}

function addTorrents(links) {
  const items = links.map((url) => ({
                            url,
                            title: null,
                            thumbnail: null,
                            site: 'Torrent',
                            duration: null,
                            kind: 'torrent',
                            quality: '',
                            format: '',
                            subs: false,
                            dir: null,
                            playlist: null,
                            referer: null,
                            cookieRef: null,
                          }));
  return call('add_downloads', {items}).then(() => {
    toast(
        items.length === 1 ? 'Torrent added' : items.length + ' torrents added',
        {icon: 'download'});
    setFilterIfHidden();
  }, (e) => toast(e, {err: true}));
}

function addFromText(text) {
  const links = allUrls(text);
  const torrents = links.filter((u) => isTorrent(u));
  const rest = links.filter((u) => !isTorrent(u));
  if (torrents.length) addTorrents(torrents);
  if (!links.length) {
    const words = String(text === null || text === undefined ? '' : text).trim();
    if (words.length > 1) {
      openSearch(words);
    } else {
      toast('That doesn\'t look like a web link.', {err: true});
    }
    return;
  }
  if (!rest.length) return;
  if (rest.length === 1) {
    openAdd({url: rest[0]});
    return;
  }
  const d = defaults();
  const items = rest.slice(0, 200).map(
      (u) => linkJob(u, MANY_FILE_LINK.test(u) || FILE_HOSTS.test(u), d, null, null, null));
  call('add_downloads', {items})
      .then(
          () => toast(items.length + ' links added', {icon: 'download'}),
          (e) => toast(e, {err: true}));
}

function readClipboard() { return call('read_clipboard').catch(() => null); }

function pasteAndGo() {
  return readClipboard().then((text) => {
    if (typeof text === 'string' && firstUrl(text)) {
      state.lastClip = text;
      addFromText(text);
      return;
    }
    $('#urlInput').focus();
    toast('Copy a video link first, then press Paste.', {err: true, icon: 'paste'});
  });
}

function checkClipboard() {
  if (!state.ready || !setting('watchClipboard') || state.addOpen || isOpen('#setOverlay')) {
    return Promise.resolve();
  }
  return readClipboard().then((text) => {
    if (typeof text !== 'string' || text === '' || text === state.lastClip) return;
    state.lastClip = text;
    const link = firstUrl(text);
    if (!link || /^https?:\/\/(localhost|127\.0\.0\.1)/i.test(link)) return;
    // Jobs keep the URL parser's form of their link (href).
    let href = link;
    try {
      href = new URL(link).href;
    } catch (e) {}
    for (const job of state.jobs.values()) {
      if (job.url === link || job.url === href) return;
    }
    quietly(call('prefetch', {url: link}));
    toast('Link copied', {
      sub: link,
      icon: 'link',
      timeout: 9000,
      // A magnet link has nothing to read: it goes straight to the torrent path.
      actions: [{
        label: 'Download',
        primary: true,
        fn: () => (isMagnet(link) ? addTorrents([link]) : openAdd({url: link})),
      }],
    });
  });
}

function takePending() {
  return call('take_pending').catch(() => []).then((items) => {
    for (const item of Array.isArray(items) ? items : []) {
      if (!item || typeof item !== 'object') continue;
      if (item.capture) {
        openCaptured(item);
      } else if (item.links) {
        openAdd({
          url: item.pageUrl || item.url,
          links: item.links,
          pageTitle: orNull(item.title),
          cookieRef: orNull(item.cookieRef),
        });
      } else {
        openAdd({
          url: item.url,
          pageUrl: orNull(item.pageUrl),
          cookieRef: orNull(item.cookieRef),
          media: Array.isArray(item.media) ? item.media : [],
          quick: !!setting('quickAdd'),
        });
      }
    }
  });
}

// The last piece of a link's path, percent-decoded; empty when the link does
// not parse or the piece does not decode.
function linkFileName(url) {
  try {
    const path = new URL(String(url)).pathname;
    return decodeURIComponent(path.slice(path.lastIndexOf('/') + 1));
  } catch (e) {
    return '';
  }
}

function openCaptured(item) {
  const capture = item.capture && typeof item.capture === 'object' ? item.capture : {};
  const given = typeof capture.fileName === 'string' ? capture.fileName.split(/[/\\]/).pop() : '';
  const name = given || linkFileName(item.url) || 'download';
  const summary = {
    url: item.url,
    name,
    size: Number(capture.size) > 0 ? Number(capture.size) : 0,
    host: host(item.url),
    ext: extOf(name),
    resumable: true,
    captured: true,
  };
  const ctx = {
    url: item.url,
    pageUrl: orNull(item.pageUrl),
    cookieRef: orNull(item.cookieRef),
    captured: summary,
  };
  if (setting('quickAdd')) {
    startFile(summary, ctx, name, null, null, null);
  } else {
    openAdd(ctx);
  }
}

// ---------------------------------------------------------------------------
// Playlist, file and page-links forms
// ---------------------------------------------------------------------------

function countText(n) { return n + (n === 1 ? ' item' : ' items'); }

function renderPlaylist(summary, ctx) {
  setAddTitle('Playlist');
  const entries = (Array.isArray(summary.entries) ? summary.entries : [])
                      .filter((e) => e && typeof e === 'object');
  const ticked = entries.map(() => true);
  const d = defaults();
  const sel = {kind: d.kind, quality: d.quality, vfmt: d.vfmt, afmt: d.afmt, folder: true};
  const dirRef = {dir: setting('downloadDir')};
  const listTitle = summary.title || 'Playlist';
  const thumb = summary.thumbnail || (entries.length ? entries[0].thumbnail : null);

  const head = el(
      'div', {class: 'pl-head'}, thumbEl(thumb, 0, 'video'),
      el('div', null, el('h4', {text: listTitle}),
         el('div', {class: 'tags'}, tagEl(siteLabel(summary.site, summary.url)),
            tagEl(entries.length + ' items'), summary.uploader ? tagEl(summary.uploader) : null)));
  const opts = el('div', {class: 'opt-row'});
  const drawOpts = () => {
    const audio = sel.kind === 'audio';
    fill(
        opts,
        audio ? null :
                [
                  el('span', {class: 'lbl', text: 'Quality'}),
                  selectEl(
                      [
                        ['best', 'Best'], ['2160', '4K'], ['1440', '2K'], ['1080', '1080p'],
                        ['720', '720p'], ['480', '480p'], ['360', '360p']
                      ],
                      sel.quality, (v) => (sel.quality = v)),
                ],
        el('span', {class: 'lbl', text: 'File type'}),
        audio ? selectEl(
                    [['mp3', 'MP3'], ['m4a', 'M4A'], ['best', 'Original']], sel.afmt,
                    (v) => (sel.afmt = v)) :
                selectEl([['mp4', 'MP4'], ['mkv', 'MKV']], sel.vfmt, (v) => (sel.vfmt = v)),
        el('label', {class: 'check'}, el('input', {
             type: 'checkbox',
             checked: sel.folder,
             on: {change: (e) => (sel.folder = e.target.checked)}
           }),
           'Save in a folder named after the playlist'));
  };
  drawOpts();

  const all = el('input', {type: 'checkbox'});
  const dl = formBtn('Download', 'download', 'btn-primary', () => download());
  const boxes = [];
  const update = () => {
    const n = ticked.filter(Boolean).length;
    fill(dl, icon('download'), 'Download ' + countText(n));
    dl.disabled = n === 0;
    all.checked = entries.length > 0 && n === entries.length;
    all.indeterminate = n > 0 && n < entries.length;
  };
  all.addEventListener('change', () => {
    ticked.fill(all.checked);
    boxes.forEach((b) => (b.checked = all.checked));
    update();
  });
  const rows = entries.map((entry, i) => {
    const box = el('input', {
      type: 'checkbox',
      checked: true,
      on: {
        change: () => {
          ticked[i] = box.checked;
          update();
        }
      }
    });
    boxes.push(box);
    const open = () => {
      const next = Object.assign({}, ctx, {url: entry.url, playlist: true});
      analyze(next);
    };
    return el(
        'label', {class: 'pl-row'}, box, el('span', {class: 'pl-num', text: i + 1}),
        thumbEl(entry.thumbnail, 0, 'video'),
        el('span',
           {class: 'pl-title', text: entry.title || entry.url || '', title: entry.title || ''}),
        entry.isList ? el('button', {
          class: 'btn btn-sm btn-ghost',
          type: 'button',
          text: 'Open',
          on: {
            click: (e) => {
              // Keeps the row's checkbox as it is.
              e.preventDefault();
              e.stopPropagation();
              open();
            }
          },
        }) :
                       el('span', {class: 'muted', text: fmtTime(entry.duration)}));
  });

  function download() {
    const audio = sel.kind === 'audio';
    const items = entries.filter((e, i) => ticked[i] && !e.isList)
                      .map((e) => ({
                             url: e.url,
                             title: orNull(e.title),
                             thumbnail: orNull(e.thumbnail),
                             site: orNull(summary.site),
                             duration: orNull(e.duration),
                             kind: sel.kind,
                             quality: audio ? 'best' : sel.quality,
                             format: audio ? sel.afmt : sel.vfmt,
                             subs: false,
                             dir: orNull(dirRef.dir),
                             playlist: sel.folder ? listTitle : null,
                             referer: null,
                             cookieRef: orNull(ctx.cookieRef),
                           }));
    if (!items.length) return;
    dl.disabled = true;
    call('add_downloads', {items})
        .then(
            () => {
              closeAdd();
              toast(items.length + ' downloads added', {sub: listTitle, icon: 'download'});
              setFilterIfHidden();
            },
            (e) => {
              dl.disabled = false;
              toast(e, {err: true});
            });
  }

  fill(
      addUI.body, head, kindSwitch(sel, drawOpts), opts,
      entries.length ?
          [
            el('div', {class: 'pl-tools'}, el('label', {class: 'check'}, all, 'Select all')),
            el('div', {class: 'pl-list'}, rows),
          ] :
          noteEl('alert', 'This playlist is empty or private.'));
  update();
  setFoot(folderFoot(dirRef), formBtn('Cancel', null, 'btn-ghost', closeAdd), dl);
}

function startFile(summary, ctx, name, dir, button, startAt) {
  const job = {
    url: summary.url,
    title: name,
    thumbnail: null,
    site: orNull(summary.host),
    duration: null,
    kind: 'file',
    quality: '',
    format: String(summary.ext || 'file').toLowerCase(),
    subs: false,
    dir: orNull(dir),
    playlist: null,
    referer: orNull(ctx.pageUrl),
    cookieRef: orNull(ctx.cookieRef),
    fileName: name,
    startAt: startAt || null,
  };
  return call('add_downloads', {items: [job]})
      .then(
          () => {
            closeAdd();
            startedNotice(startAt, name);
            setFilterIfHidden();
          },
          (e) => {
            if (button) button.disabled = false;
            toast(e, {err: true});
          });
}

function renderFile(summary, ctx) {
  setAddTitle('New download');
  const dirRef = {dir: setting('downloadDir')};
  const name = String(summary.name || '');
  const field =
      el('input',
         {type: 'text', class: 'name-input', spellcheck: 'false', title: 'File name', value: name});
  const size = Number(summary.size);
  fill(
      addUI.body,
      el('div', {class: 'preview add-preview'}, fileTile(extOf(name)),
         el('div', {class: 'preview-text'}, el('span', {class: 'lbl', text: 'Save as'}), field,
            el('div', {class: 'file-facts'}, tagEl(summary.host || host(summary.url)),
               tagEl(extOf(name)), tagEl(size > 0 ? fmtBytes(size) : 'Size unknown'),
               tagEl(summary.resumable ? '⚡ Turbo + resume' : 'Single connection'),
               summary.captured ? tagEl('From your browser') : null))));
  const chosen = () => field.value.trim() || name;
  const start = (startAt) => {
    dl.disabled = true;
    startFile(summary, ctx, chosen(), dirRef.dir, dl, startAt);
  };
  const dl = formBtn('Download', 'download', 'btn-primary', () => start(null));
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    dl.click();
  });
  setFoot(
      folderFoot(dirRef), laterControl((ms) => start(ms)),
      formBtn('Cancel', null, 'btn-ghost', closeAdd), dl);
  dl.focus();
}

const FILE_LINK =
    /\.(zip|rar|7z|tar|gz|tgz|bz2|xz|iso|img|exe|msi|apk|xapk|dmg|deb|rpm|jar|pdf|epub|doc|docx|xls|xlsx|ppt|pptx|mp4|mkv|avi|mov|wmv|flv|webm|m4v|3gp|mp3|m4a|aac|wav|flac|ogg|opus|torrent)(\?|$)/i;
const VIDEO_PAGE = new RegExp(
    [
      'youtube\\.com/watch', 'youtube\\.com/shorts/', 'youtu\\.be/', 'vimeo\\.com/\\d',
      'dailymotion\\.com/video/', 'facebook\\.com/(?:[^?#\\s]*/)?videos/',
      'instagram\\.com/(?:p|reel)/', 'tiktok\\.com/@[^/?#\\s]+/video/',
      '(?:^|[/.])(?:twitter|x)\\.com/[^?#\\s]*status/',
      'soundcloud\\.com/[^/?#\\s]+/[^/?#\\s]+/?(?:[?#]|$)'
    ].join('|'),
    'i');

function linkType(url) {
  if (isTorrent(url)) return 'torrent';
  if (FILE_LINK.test(url)) return 'file';
  if (VIDEO_PAGE.test(url)) return 'video';
  return 'page';
}

const LINK_TAGS = {
  torrent: 'TORRENT',
  video: 'VIDEO',
  page: 'LINK'
};
const LINKS_SHOWN = 800;

function renderLinks(ctx) {
  setAddTitle('Links on this page');
  const links = (Array.isArray(ctx.links) ? ctx.links : [])
                    .filter((l) => l && typeof l.url === 'string' && isUrl(l.url))
                    .map((l) => ({
                           url: l.url,
                           text: typeof l.text === 'string' ? l.text : '',
                           type: linkType(l.url)
                         }));
  const inTab = (l, tab) => tab === 'all' ||
      (tab === 'file' ? l.type === 'file' || l.type === 'torrent' : l.type === 'video');
  const dirRef = {dir: setting('downloadDir')};
  const ticks = new Set();
  let tab = links.some((l) => l.type === 'file') ? 'file' :
      links.some((l) => l.type === 'video')      ? 'video' :
                                                   'all';
  const visible = () => links.filter((l) => inTab(l, tab));
  const count = el('span', {class: 'muted'});
  const dl = formBtn('Download', 'download', 'btn-primary', () => download());
  const update = () => {
    count.textContent = ticks.size + ' selected';
    fill(dl, icon('download'), ticks.size > 1 ? 'Download ' + ticks.size : 'Download');
    dl.disabled = ticks.size === 0;
  };
  const openTab = (t) => {
    tab = t;
    ticks.clear();
    if (t !== 'all') visible().forEach((l) => ticks.add(l.url));
    draw();
  };
  const row = (l) => {
    const box = el('input', {
      type: 'checkbox',
      checked: ticks.has(l.url),
      on: {
        change: () => {
          if (box.checked) {
            ticks.add(l.url);
          } else {
            ticks.delete(l.url);
          }
          update();
        }
      }
    });
    const name = l.text || linkFileName(l.url.split('?')[0]) || l.url;
    return el(
        'label', null, box,
        tagEl(l.type === 'file' ? extOf(l.url.split('?')[0]) : LINK_TAGS[l.type]),
        el('span', {class: 'lt'}, el('b', {text: name, title: name}),
           el('small', {text: l.url, title: l.url})));
  };
  const tabs = [
    ['file', 'Files (' + links.filter((l) => inTab(l, 'file')).length + ')'],
    ['video', 'Videos (' + links.filter((l) => inTab(l, 'video')).length + ')'],
    ['all', 'All (' + links.length + ')'],
  ];
  function draw() {
    const shown = visible();
    const toggleAll = () => {
      const every = shown.length > 0 && shown.every((l) => ticks.has(l.url));
      shown.forEach((l) => (every ? ticks.delete(l.url) : ticks.add(l.url)));
      draw();
    };
    fill(
        addUI.body, el('div', {class: 'seg'}, tabs.map(([key, label]) => el('button', {
                                                         type: 'button',
                                                         class: key === tab ? 'on' : '',
                                                         text: label,
                                                         on: {click: () => openTab(key)}
                                                       }))),
        noteEl('link', (ctx.pageTitle || host(ctx.url) || '') + ' — ' + links.length + ' links'),
        el('div', {class: 'pl-tools'}, count, el('button', {
             class: 'btn btn-sm btn-ghost',
             type: 'button',
             text: 'Select all / none',
             on: {click: toggleAll}
           })),
        shown.length ?
            el('div', {class: 'links-list'}, shown.slice(0, LINKS_SHOWN).map(row)) :
            el('div',
               {class: 'muted', style: 'padding:18px', text: 'Nothing of this kind on the page.'}));
    update();
  }
  function download() {
    const seen = new Set();
    const chosen = links.filter((l) => ticks.has(l.url) && !seen.has(l.url) && seen.add(l.url));
    const torrents = chosen.filter((l) => l.type === 'torrent').map((l) => l.url);
    if (torrents.length) addTorrents(torrents);
    const d = defaults();
    const items =
        chosen.filter((l) => l.type !== 'torrent')
            .map((l) => linkJob(l.url, l.type === 'file', d, ctx.url, ctx.cookieRef, dirRef.dir));
    if (!items.length) {
      closeAdd();
      return;
    }
    dl.disabled = true;
    call('add_downloads', {items})
        .then(
            () => {
              closeAdd();
              toast(items.length + ' downloads added', {icon: 'download'});
              setFilterIfHidden();
            },
            (e) => {
              dl.disabled = false;
              toast(e, {err: true});
            });
  }
  openTab(tab);
  setFoot(folderFoot(dirRef), formBtn('Cancel', null, 'btn-ghost', closeAdd), dl);
}

// ---------------------------------------------------------------------------
// Hooks of the areas still to come. Each is a harmless stand-in with the
// name and arguments the wiring above and below calls.
// ---------------------------------------------------------------------------


function switchView(view, mainClass) {
  state.view = view;
  const main = $('.main');
  main.classList.remove('searching', 'following');
  main.classList.add(mainClass);
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.filter === view);
  }
}

// ---------------------------------------------------------------------------
// Search view
// ---------------------------------------------------------------------------

const SEARCH_SITES = [
  {key: 'youtube', name: 'YouTube'},
  {key: 'soundcloud', name: 'SoundCloud'},
  {key: 'dailymotion', name: 'Dailymotion'},
];
const HIST_KEY = 'kqz.searchHistory';
const SEEN_KEY = 'kqz.searchSeen';
const SITE_KEY = 'kqz.searchSite';
const STOP = new Set([
  'the',    'and',     'for',    'with',  'from',    'you',   'your',  'new',    'official',
  'video',  'videos',  'song',   'songs', 'full',    'audio', 'music', 'lyrics', 'lyrical',
  'hd',     '4k',      '1080p',  'live',  'part',    'feat',  'ft',    'remix',  'version',
  'cover',  'status',  'latest', 'best',  'top',     'hit',   'hits',  'most',   'episode',
  'season', 'trailer', 'hindi',  'urdu',  'punjabi',
]);
const YT_ID = /^[A-Za-z0-9_-]{6,20}$/;
// A video id inside a job's link: the v= parameter, the short-link host or
// a shorts path.
const JOB_VIDEO_ID = /(?:[?&]v=|youtu\.be\/|shorts\/)([A-Za-z0-9_-]{6,20})/;

function siteName(key) {
  const site = SEARCH_SITES.find((s) => s.key === key);
  return site ? site.name : null;
}

function loadList(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return Array.isArray(value) ? value : [];
  } catch (e) {
    return [];
  }
}

function saveList(key, list) {
  try {
    localStorage.setItem(key, JSON.stringify(list));
  } catch (e) {
    // A full or blocked storage only costs the history.
  }
}

function storedSearchSite() {
  try {
    const key = localStorage.getItem(SITE_KEY);
    return siteName(key) ? key : 'youtube';
  } catch (e) {
    return 'youtube';
  }
}

const searchState = {
  site: storedSearchSite(),
  query: '',
  next: null,
  loading: false,
  req: 0,
  ids: new Set(),
  prefetched: new Set(),
  prefetchTimes: [],
};

const reco = {
  items: null,
  at: 0,
  dirty: true,
  req: 0
};

function markSearchSites() {
  for (const b of document.querySelectorAll('#searchSites [data-site]')) {
    b.classList.toggle('on', b.dataset.site === searchState.site);
  }
}

function setSearchSite(key) {
  searchState.site = key;
  try {
    localStorage.setItem(SITE_KEY, key);
  } catch (e) {
    // The choice then lasts for this run only.
  }
  markSearchSites();
}

function openSearch(query) {
  switchView('search', 'searching');
  markSearchSites();
  const q = typeof query === 'string' ? query : '';
  if (q !== '') {
    $('#searchInput').value = q;
    runSearch();
  } else if (!searchState.query) {
    showSearchHome();
  }
  setTimeout(() => $('#searchInput').focus(), 30);
}

async function runSearch() {
  const input = $('#searchInput');
  const text = input.value.trim();
  if (!text) {
    input.focus();
    return;
  }
  hideSugg();
  if (isUrl(text)) {
    input.value = '';
    addFromText(text);
    return;
  }
  addHistory(text, searchState.site);
  searchState.query = text;
  searchState.next = null;
  searchState.ids = new Set();
  const req = ++searchState.req;
  $('#searchHome').hidden = true;
  $('#searchClear').hidden = false;
  fill($('#searchGrid'));
  $('#searchScroll').scrollTop = 0;
  await loadMore(req, true);
}

function spinnerWith(text) {
  const label = el('span', {text});
  label.style.marginLeft = '10px';
  return [el('span', {class: 'spinner'}), text ? label : null];
}

function wideBlock(cls, ...kids) {
  const node = el('div', {class: cls}, ...kids);
  node.style.gridColumn = '1 / -1';
  return node;
}

function emptyBlock(iconName, title, text) {
  return wideBlock('search-empty', icon(iconName), el('h3', {text: title}), el('p', {text}));
}

function retryButton(action) {
  return el(
      'button', {class: 'btn btn-sm', type: 'button', on: {click: () => action()}}, icon('retry'),
      'Try again');
}

async function loadMore(reqArg, first) {
  const s = searchState;
  const req = reqArg === undefined ? s.req : reqArg;
  if (s.loading && !first) return;
  s.loading = true;
  const more = $('#searchMore');
  fill(more, spinnerWith(s.site === 'soundcloud' ? 'SoundCloud takes a few seconds…' : ''));
  try {
    const page = await call('search_videos', {
      site: s.site,
      query: s.query,
      next: first ? null : s.next,
    });
    if (req !== s.req) return;
    const grid = $('#searchGrid');
    const items = page && Array.isArray(page.items) ? page.items : [];
    let added = 0;
    for (const item of items) {
      if (!item || typeof item !== 'object' || !item.url || s.ids.has(item.id)) continue;
      s.ids.add(item.id);
      item.site = s.site;
      grid.appendChild(searchCard(item));
      added++;
    }
    s.next = page && page.next ? page.next : null;
    if (first && added === 0) {
      searchHint();
      fill(grid, emptyBlock('search', 'No results', 'Try other words, or another site above.'));
    }
    fill(
        more,
        s.next ? el('button', {
          class: 'btn btn-sm',
          type: 'button',
          text: 'Show more',
          on: {click: () => loadMore()},
        }) :
                 null);
  } catch (e) {
    if (req !== s.req) return;
    if (first) {
      searchHint(e);
    } else {
      fill(more, retryButton(() => loadMore()));
    }
  } finally {
    if (req === s.req) s.loading = false;
  }
}

function searchHint(err) {
  $('#searchHome').hidden = true;
  fill($('#searchMore'));
  const grid = $('#searchGrid');
  if (err === undefined || err === null) {
    fill(
        grid,
        emptyBlock(
            'search', 'Search ' + siteName(searchState.site),
            'Type a song, a video or a channel. Then press Download — or MP3 for just the sound.'));
    return;
  }
  const f = friendlyError(err);
  const again = retryButton(() => runSearch());
  again.style.marginTop = '14px';
  fill(
      grid,
      wideBlock(
          'search-empty', icon('alert'), el('h3', {text: 'Search didn\'t work'}),
          el('p', {class: 'err', text: f.title + (f.hint ? ' — ' + f.hint : '')}), again));
}

function viewsText(views) {
  if (typeof views === 'number') return views > 0 ? compact(views) + ' views' : '';
  return views === null || views === undefined ? '' : String(views);
}

function audioLabel() {
  const d = defaults();
  return String((d && d.afmt) || 'mp3').toUpperCase();
}

function searchThumb(item) {
  const kind = item.kind;
  const box = thumbEl(item.thumbnail, 0, kind);
  box.classList.add('sthumb');
  if (kind === 'audio') box.classList.add('square');
  box.title = 'Play preview';
  box.addEventListener('click', () => {
    rememberSeen(item);
    previewResult(item);
  });
  box.appendChild(el('span', {class: 'play-hint'}, icon('play')));
  if (kind === 'live') {
    box.appendChild(el('span', {class: 'badge live', text: 'LIVE'}));
  } else if (kind === 'short') {
    box.appendChild(el('span', {class: 'badge short', text: 'SHORTS'}));
  } else if (Number(item.duration) > 0) {
    box.appendChild(el('span', {class: 'dur', text: fmtTime(item.duration)}));
  }
  return box;
}

function searchCard(item) {
  const title = item.title ? String(item.title) : '';
  const meta =
      [
        item.channel ? String(item.channel) : '',
        viewsText(item.views),
        item.published ? String(item.published) : ago(item.timestamp),
      ].filter((t) => t !== '')
          .join(' · ');
  const info =
      el('div', {class: 'sinfo'}, el('b', {class: 'title', text: title || item.url, title}),
         meta ? el('small', {text: meta, title: meta}) : null);

  const label = audioLabel();
  const audio =
      el('button', {
        class: 'btn btn-sm',
        type: 'button',
        title: 'Download just the sound (' + label + ')',
      },
         icon('music'), label);
  audio.addEventListener('click', () => {
    rememberSeen(item);
    quickAudio(item, audio);
  });
  let follow = null;
  if (item.channelUrl) {
    follow =
        el('button', {
          class: 'icon-btn',
          type: 'button',
          title:
              'Follow ' + (item.channel || 'this channel') + ' — new videos download by themselves',
        },
           icon('bell'));
    follow.addEventListener('click', () => followChannel(item.channelUrl, 'video', follow));
  }
  const actions =
      el('div', {class: 'sact'},
         el('button', {
           class: 'btn btn-primary btn-sm',
           type: 'button',
           on: {
             click: () => {
               rememberSeen(item);
               openAdd({url: item.url});
             }
           },
         },
            icon('download'), 'Download'),
         audio, follow,
         el('button', {
           class: 'icon-btn',
           type: 'button',
           title: 'Watch on ' + (siteName(item.site || searchState.site) || 'the site'),
           on: {click: () => quietly(call('open_url', {url: item.url}))},
         },
            icon('external')));

  const card = el('div', {class: 'scard'}, searchThumb(item), info, actions);
  let timer = null;
  card.addEventListener('mouseenter', () => {
    clearTimeout(timer);
    timer = setTimeout(() => prefetchResult(item.url), 450);
  });
  card.addEventListener('mouseleave', () => {
    clearTimeout(timer);
    timer = null;
  });
  return card;
}

function prefetchResult(url) {
  const s = searchState;
  if (s.prefetched.has(url)) return;
  const now = Date.now();
  s.prefetchTimes = s.prefetchTimes.filter((t) => now - t < 10000);
  if (s.prefetchTimes.length >= 3) return;
  s.prefetchTimes.push(now);
  s.prefetched.add(url);
  quietly(call('prefetch', {url}));
}

async function quickAudio(item, button) {
  const d = defaults();
  const format = (d && d.afmt) || 'mp3';
  button.disabled = true;
  try {
    await call('add_downloads', {
      items: [{
        url: item.url,
        title: item.title || null,
        thumbnail: item.thumbnail || null,
        site: null,
        duration: Number(item.duration) > 0 ? item.duration : null,
        kind: 'audio',
        quality: 'best',
        format,
        subs: false,
        dir: null,
        playlist: null,
        referer: null,
        cookieRef: null,
      }],
    });
  } catch (e) {
    button.disabled = false;
    toast(e, {err: true});
    return;
  }
  fill(button, icon('check'), 'Added');
  button.classList.add('added');
  toast('Downloading ' + String(format).toUpperCase(), {
    sub: item.title ? String(item.title) : '',
    icon: 'music',
    actions: [{label: 'See downloads', fn: () => setFilter('all')}],
  });
}

// Entries come from local storage, which anything may have written: only
// objects with a query text count.
function historyList() {
  return loadList(HIST_KEY).filter((e) => e && typeof e === 'object' && typeof e.q === 'string');
}

function seenList() { return loadList(SEEN_KEY).filter((e) => e && typeof e === 'object'); }

function addHistory(q, site) {
  const low = q.toLowerCase();
  const rest = historyList().filter((e) => e.q.toLowerCase() !== low);
  saveList(HIST_KEY, [{q, site, t: Date.now()}, ...rest].slice(0, 40));
  reco.dirty = true;
}

function removeHistory(q) {
  const low = String(q).toLowerCase();
  saveList(HIST_KEY, historyList().filter((e) => e.q.toLowerCase() !== low));
}

function rememberSeen(item) {
  if (!item || !item.url) return;
  const entry = {
    id: item.id,
    url: item.url,
    title: item.title,
    thumbnail: item.thumbnail,
    duration: item.duration,
    channel: item.channel,
    channelUrl: item.channelUrl,
    views: item.views,
    published: item.published,
    kind: item.kind,
    site: item.site || searchState.site,
    t: Date.now(),
  };
  const rest = seenList().filter((e) => e.url !== item.url);
  saveList(SEEN_KEY, [entry, ...rest].slice(0, 30));
  reco.dirty = true;
}

function wordsOf(text) {
  const words = String(text === null || text === undefined ? '' : text)
                    .toLowerCase()
                    .split(/[^\p{L}\p{M}\p{N}]+/u);
  return words.filter((w) => Array.from(w).length >= 3 && !STOP.has(w));
}

function onYoutube(entry) {
  const site = entry.site === undefined || entry.site === null ? 'youtube' : entry.site;
  return site === 'youtube';
}

async function buildReco() {
  const seen =
      seenList().filter((e) => onYoutube(e) && typeof e.id === 'string' && YT_ID.test(e.id));
  const queries = historyList().filter(onYoutube);
  const requests = [];
  for (let i = 0; i < 4; i++) {
    if (i < 3 && queries[i]) {
      requests.push({
        related: false,
        answer: call('search_videos', {site: 'youtube', query: queries[i].q, next: null}),
      });
    }
    if (seen[i]) requests.push({related: true, answer: call('search_related', {id: seen[i].id})});
  }
  if (requests.length === 0) return [];

  const interests = new Set();
  for (const e of queries.slice(0, 10)) {
    for (const w of wordsOf(e.q))
      interests.add(w);
  }
  for (const e of seen.slice(0, 10)) {
    for (const w of wordsOf(e.title).concat(wordsOf(e.channel)))
      interests.add(w);
  }
  const shares = (item) =>
      wordsOf(item.title).concat(wordsOf(item.channel)).some((w) => interests.has(w));
  const keep = (answer, related) => {
    const items = answer && Array.isArray(answer.items) ? answer.items : [];
    return items.filter(
        (item, pos) => item && typeof item === 'object' && item.url && item.kind !== 'short' &&
            (!related || pos < 4 || shares(item)));
  };
  const lists = await Promise.all(
      requests.map((r) => r.answer.then((answer) => keep(answer, r.related), () => [])));

  const skip = new Set(seen.map((e) => e.id));
  for (const job of state.jobs.values()) {
    const m = JOB_VIDEO_ID.exec(String(job.url || ''));
    if (m) skip.add(m[1]);
  }
  const out = [];
  const taken = new Set();
  for (let pos = 0; out.length < 48; pos++) {
    let any = false;
    for (const list of lists) {
      if (pos >= list.length) continue;
      any = true;
      const item = list[pos];
      if (skip.has(item.id) || taken.has(item.id)) continue;
      taken.add(item.id);
      item.site = 'youtube';
      out.push(item);
      if (out.length >= 48) break;
    }
    if (!any) break;
  }
  return out;
}

async function loadReco(grid, force) {
  const age = Date.now() - reco.at;
  const fresh = reco.items !== null && age < (reco.dirty ? 120000 : 1200000);
  if (!force && fresh) {
    fill(grid, reco.items.map(searchCard));
    return;
  }
  const req = ++reco.req;
  fill(grid, wideBlock('shome-note', spinnerWith('Finding videos for you…')));
  let items;
  try {
    items = await buildReco();
  } catch (e) {
    items = [];
  }
  if (req !== reco.req) return;
  reco.items = items;
  reco.at = Date.now();
  reco.dirty = false;
  if (!grid.isConnected) return;
  fill(
      grid,
      items.length ?
          items.map(searchCard) :
          wideBlock('shome-note', 'Nothing to recommend right now — try Refresh in a moment.'));
}

function homeSection(iconName, title, links, body) {
  return el(
      'section', {class: 'shome-sec'},
      el('h3', null, icon(iconName), el('span', {text: title}), el('span', {class: 'grow'}), links),
      body);
}

function homeLink(label, action, iconName) {
  return el(
      'button', {class: 'link', type: 'button', on: {click: () => action()}},
      iconName ? icon(iconName) : null, label);
}

function historyChip(entry) {
  const remove =
      el('button', {
        class: 'x',
        type: 'button',
        title: 'Remove from history',
        on: {
          click: (e) => {
            e.stopPropagation();
            removeHistory(entry.q);
            showSearchHome();
          }
        },
      },
         icon('x'));
  const other = entry.site && entry.site !== 'youtube';
  return el(
      'div', {
        class: 'hchip',
        title: 'Search ' + entry.q,
        on: {
          click: () => {
            if (siteName(entry.site) && entry.site !== searchState.site) setSearchSite(entry.site);
            $('#searchInput').value = entry.q;
            runSearch();
          }
        },
      },
      icon('clock'), el('span', {text: entry.q}),
      other ? el('small', {text: siteName(entry.site) || String(entry.site)}) : null, remove);
}

function showSearchHome() {
  const s = searchState;
  s.req++;
  s.query = '';
  s.next = null;
  s.ids = new Set();
  s.loading = false;
  fill($('#searchGrid'));
  fill($('#searchMore'));
  const home = $('#searchHome');
  const history = historyList();
  const seen = seenList();
  if (history.length === 0 && seen.length === 0) {
    home.hidden = true;
    searchHint();
    return;
  }
  const sections = [];
  if (history.length) {
    sections.push(
        homeSection('clock', 'Recent searches', homeLink('Clear', () => {
                      saveList(HIST_KEY, []);
                      reco.dirty = true;
                      showSearchHome();
                    }), el('div', {class: 'hchips'}, history.slice(0, 16).map(historyChip))));
  }
  if (seen.length) {
    sections.push(homeSection('play', 'Recent videos', homeLink('Clear', () => {
                                saveList(SEEN_KEY, []);
                                reco.dirty = true;
                                showSearchHome();
                              }), el('div', {class: 'sgrid'}, seen.slice(0, 8).map(searchCard))));
  }
  const grid = el('div', {class: 'sgrid'});
  sections.push(homeSection(
      'bolt', 'Recommended for you', homeLink('Refresh', () => loadReco(grid, true), 'retry'),
      grid));
  fill(home, sections);
  home.hidden = false;
  $('#searchScroll').scrollTop = 0;
  loadReco(grid, false);
}

function compact(n) {
  try {
    return new Intl.NumberFormat('en', {notation: 'compact', maximumFractionDigits: 1}).format(n);
  } catch (e) {
    return String(n);
  }
}

const AGE_UNITS = [
  ['year', 31536000],
  ['month', 2592000],
  ['week', 604800],
  ['day', 86400],
  ['hour', 3600],
  ['minute', 60],
];

function ago(ts) {
  const t = Number(ts);
  if (!(t > 0)) return '';
  const age = Date.now() / 1000 - t;
  if (age < 0) return '';
  for (const [name, length] of AGE_UNITS) {
    if (age >= length) {
      const k = Math.floor(age / length);
      return k + ' ' + name + (k > 1 ? 's' : '') + ' ago';
    }
  }
  return 'just now';
}

function wireSearch() {
  const input = $('#searchInput');
  const clear = $('#searchClear');
  const scroll = $('#searchScroll');
  markSearchSites();
  $('#searchForm').addEventListener('submit', (e) => {
    e.preventDefault();
    runSearch();
  });
  $('#searchSites').addEventListener('click', (e) => {
    const b = e.target.closest('[data-site]');
    if (!b || b.dataset.site === searchState.site || !siteName(b.dataset.site)) return;
    setSearchSite(b.dataset.site);
    if (input.value.trim() !== '') {
      runSearch();
    } else {
      showSearchHome();
    }
  });
  input.addEventListener('input', () => {
    clear.hidden = input.value === '';
    const q = input.value.trim();
    if (q === '' && searchState.query) showSearchHome();
    renderSugg(q);
    if (q !== '') fetchSugg(q);
  });
  clear.addEventListener('click', () => {
    input.value = '';
    clear.hidden = true;
    showSearchHome();
    input.focus();
  });
  scroll.addEventListener('scroll', () => {
    if (!searchState.next || searchState.loading) return;
    if (scroll.scrollTop + scroll.clientHeight > scroll.scrollHeight - 400) loadMore();
  });

  input.addEventListener('focus', () => {
    const q = input.value.trim();
    renderSugg(q);
    if (q !== '' && q !== sugg.q) fetchSugg(q);
  });
  input.addEventListener('click', () => {
    if ($('#searchSugg').hidden) renderSugg(input.value.trim());
  });
  input.addEventListener('blur', () => setTimeout(hideSugg, 120));
  input.addEventListener('keydown', (e) => {
    const box = $('#searchSugg');
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (box.hidden) renderSugg(input.value.trim());
      if (moveSugg(e.key === 'ArrowDown' ? 1 : -1)) e.preventDefault();
    } else if (e.key === 'Escape' && !box.hidden) {
      e.preventDefault();
      e.stopImmediatePropagation();
      hideSugg();
    } else if (
        e.key === 'Delete' && !box.hidden && sugg.sel >= 0 && sugg.items[sugg.sel] &&
        sugg.items[sugg.sel].recent) {
      e.preventDefault();
      removeHistory(sugg.items[sugg.sel].q);
      renderSugg(input.value.trim());
    }
  });
}

// ---------------------------------------------------------------------------
// Search suggestions and voice panel
// ---------------------------------------------------------------------------

const sugg = {
  items: [],
  sel: -1,
  req: 0,
  timer: null,
  q: null,
  remote: []
};

function hideSugg() {
  $('#searchSugg').hidden = true;
  $('#searchInput').setAttribute('aria-expanded', 'false');
  sugg.sel = -1;
}

function suggText(text, q) {
  if (q !== '' && text.toLowerCase().startsWith(q.toLowerCase())) {
    return [el('span', {text: text.slice(0, q.length)}), el('b', {text: text.slice(q.length)})];
  }
  return [el('span', {text})];
}

function historyScore(query, low) {
  if (low === '') return 1;
  const own = query.toLowerCase();
  if (own.startsWith(low)) return 2;
  return (' ' + own).includes(' ' + low) ? 1 : 0;
}

function renderSugg(q) {
  if (voice.on) {
    hideSugg();
    return;
  }
  const low = q.toLowerCase();
  const scored = [];
  for (const e of historyList()) {
    const score = historyScore(e.q, low);
    if (score > 0) scored.push({q: e.q, score});
  }
  scored.sort((a, b) => b.score - a.score);
  const recent = scored.slice(0, q === '' ? 10 : 4).map((r) => ({q: r.q, recent: true}));
  const taken = new Set(recent.map((r) => r.q.toLowerCase()));
  const remote = (sugg.q === q ? sugg.remote : [])
                     .filter((t) => !taken.has(t.toLowerCase()))
                     .slice(0, 10 - recent.length)
                     .map((t) => ({q: t, recent: false}));
  sugg.items = recent.concat(remote);
  sugg.sel = -1;
  const box = $('#searchSugg');
  const input = $('#searchInput');
  if (sugg.items.length === 0 || document.activeElement !== input) {
    hideSugg();
    return;
  }
  fill(box, sugg.items.map((row, i) => {
    const del = row.recent ? el('button', {
      class: 'icon-btn del',
      type: 'button',
      title: 'Remove',
      on: {
        mousedown: (e) => {
          e.preventDefault();
          e.stopPropagation();
          removeHistory(row.q);
          renderSugg(input.value.trim());
        }
      },
    },
                                icon('x')) :
                             null;
    return el(
        'div', {
          class: 'sugg-row' + (row.recent ? ' recent' : ''),
          role: 'option',
          on: {
            mousedown: (e) => {
              e.preventDefault();
              pickSugg(i);
            }
          },
        },
        icon(row.recent ? 'clock' : 'search'), el('span', null, suggText(row.q, q)), del);
  }));
  box.hidden = false;
  input.setAttribute('aria-expanded', 'true');
}

function fetchSugg(q) {
  clearTimeout(sugg.timer);
  sugg.timer = null;
  if (q === '' || isUrl(q)) return;
  sugg.timer = setTimeout(async () => {
    sugg.timer = null;
    const req = ++sugg.req;
    let list;
    try {
      list = await call('search_suggest', {query: q});
    } catch (e) {
      list = [];
    }
    if (req !== sugg.req || $('#searchInput').value.trim() !== q) return;
    sugg.q = q;
    sugg.remote = Array.isArray(list) ? list.filter((t) => typeof t === 'string') : [];
    renderSugg(q);
  }, 120);
}

function pickSugg(index) {
  const row = sugg.items[index];
  if (!row) return;
  $('#searchInput').value = row.q;
  hideSugg();
  runSearch();
}

function moveSugg(step) {
  const box = $('#searchSugg');
  if (box.hidden || sugg.items.length === 0) return false;
  const n = sugg.items.length;
  if (sugg.sel < 0) {
    sugg.sel = step > 0 ? 0 : n - 1;
  } else {
    sugg.sel = (sugg.sel + step + n) % n;
  }
  const rows = box.children;
  for (let i = 0; i < rows.length; i++)
    rows[i].classList.toggle('sel', i === sugg.sel);
  if (rows[sugg.sel]) rows[sugg.sel].scrollIntoView({block: 'nearest'});
  $('#searchInput').value = sugg.items[sugg.sel].q;
  return true;
}

const VOICE_LANG_KEY = 'kqz.voiceLang';

const voice = {
  on: false,
  heard: '',
  end: '',
  before: '',
  langs: null,
  loading: null,
  fix: null
};

const VOICE_ERRORS = {
  privacy: {
    title: 'Voice search is turned off in Windows',
    text:
        'Windows listens only when "Online speech recognition" is on. Press Open Settings, switch it on, then press the mic again.',
    fix: 'speech',
  },
  'mic-blocked': {
    title: 'Windows is blocking the microphone',
    text:
        'Press Open Settings and switch on "Microphone access" and "Let desktop apps access your microphone", then press the mic again.',
    fix: 'mic',
  },
  'no-mic': {
    title: 'No microphone found',
    text: 'Plug in a microphone or a headset, then press the mic again.',
    fix: null,
  },
  silence: {
    title: 'Didn\'t hear anything',
    text: 'Press the mic and say what you are looking for.',
    fix: null,
  },
};

function fillVoiceLangs(langs) {
  const select = $('#voiceLang');
  fill(select, langs.list.map((l) => el('option', {value: l.tag, text: l.name || l.tag})));
  let stored = '';
  try {
    stored = localStorage.getItem(VOICE_LANG_KEY) || '';
  } catch (e) {
    stored = '';
  }
  const known = langs.list.some((l) => l.tag === stored);
  select.value = known ? stored : langs.system;
  select.hidden = langs.list.length < 2;
}

// Loaded once per page life; a failed answer counts as an empty list.
function voiceLangs() {
  if (!voice.loading) {
    voice.loading = call('voice_languages').catch(() => null).then((answer) => {
      const list = answer && Array.isArray(answer.list) ? answer.list : [];
      voice.langs = {
        system: answer && typeof answer.system === 'string' ? answer.system : '',
        list: list.filter((l) => l && typeof l.tag === 'string')
                  .map((l) => ({tag: l.tag, name: typeof l.name === 'string' ? l.name : ''})),
      };
      fillVoiceLangs(voice.langs);
    });
  }
  return voice.loading;
}

function voicePanel(mode, title, text, fix) {
  const panel = $('#voicePanel');
  panel.hidden = mode === 'closed';
  panel.classList.toggle('err', mode === 'err');
  $('#voiceSay').textContent = title || '';
  $('#voiceHeard').textContent = text || '';
  $('#voiceOrb').title = mode === 'err' ? 'Try again' : 'Done - search now';
  voice.fix = fix || null;
  $('#voiceFix').hidden = !voice.fix;
}

async function startVoice() {
  if (voice.on) return;
  hideSugg();
  await voiceLangs();
  if (voice.on) return;
  const input = $('#searchInput');
  const mic = $('#searchMic');
  voice.on = true;
  voice.heard = '';
  voice.end = '';
  voice.before = input.value;
  mic.classList.add('on');
  mic.title = 'Stop listening';
  voicePanel('listen', 'Listening… speak now', '', null);
  let text = '';
  let err = null;
  try {
    const answer = await call('voice_listen', {lang: $('#voiceLang').value || null});
    text = answer === null || answer === undefined ? '' : String(answer);
  } catch (e) {
    err = errorText(e);
  }
  const end = voice.end;
  voice.on = false;
  mic.classList.remove('on');
  mic.title = 'Search by voice';
  if (end === 'restart') {
    startVoice();
    return;
  }
  if (end === 'cancel') {
    voicePanel('closed');
    input.value = voice.before;
    return;
  }
  if (err === 'canceled') {
    err = null;
    text = voice.heard;
  }
  if (err === null && text === '') text = voice.heard;
  text = text.trim().replace(/[.。!?,]+$/u, '');
  if (err === null && text === '') err = 'silence';
  if (err !== null) {
    input.value = voice.before;
    voiceError(err);
    return;
  }
  voicePanel('closed');
  input.value = text;
  $('#searchClear').hidden = false;
  runSearch();
}

function stopVoice(how) {
  if (!voice.on) {
    if (how === 'cancel') voicePanel('closed');
    return;
  }
  voice.end = how;
  quietly(call('voice_stop'));
}

function voiceError(code) {
  if (Object.prototype.hasOwnProperty.call(VOICE_ERRORS, code)) {
    const known = VOICE_ERRORS[code];
    voicePanel('err', known.title, known.text, known.fix);
  } else {
    voicePanel('err', 'Voice search didn\'t work', String(code), null);
  }
}

function wireVoice() {
  const toggle = () => {
    if (voice.on) {
      stopVoice('done');
    } else {
      startVoice();
    }
  };
  $('#searchMic').addEventListener('click', toggle);
  $('#voiceOrb').addEventListener('click', toggle);
  $('#voiceCancel').addEventListener('click', () => stopVoice('cancel'));
  $('#voiceLang').addEventListener('change', (e) => {
    try {
      localStorage.setItem(VOICE_LANG_KEY, e.target.value);
    } catch (x) {
      // Only the remembered choice is lost.
    }
    stopVoice('restart');
  });
  $('#voiceFix').addEventListener('click', () => {
    if (voice.fix) showError(call('voice_settings', {which: voice.fix}));
  });
  // Ahead of every other key handler, so Escape ends listening and nothing else.
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !(voice.on || !$('#voicePanel').hidden)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    stopVoice('cancel');
  }, true);
  $('#searchInput').addEventListener('input', () => {
    if (!voice.on) voicePanel('closed');
  });
  quietly(listen('voice-partial', (e) => {
    if (!voice.on || voice.end) return;
    voice.heard = e.payload === null || e.payload === undefined ? '' : String(e.payload);
    $('#voiceSay').textContent = 'Listening…';
    $('#voiceHeard').textContent = voice.heard;
    $('#searchInput').value = voice.heard;
  }));
}

// ---------------------------------------------------------------------------
// Following view
// ---------------------------------------------------------------------------

async function followChannel(url, kind, button) {
  if (button) button.disabled = true;
  const reading = toast('Reading the channel…', {icon: 'bell', timeout: 30000});
  try {
    const added = await call('follow_add', {url, kind});
    toast('Following ' + String((added && added.name) || ''), {
      sub: 'New videos will download by themselves.',
      icon: 'bell',
      actions: [{label: 'See list', fn: () => openFollow()}],
    });
    if (state.view === 'follow') {
      await renderFollows();
    } else {
      await updateFollowCount();
    }
  } catch (e) {
    if (button) button.disabled = false;
    toast(e, {err: true});
  } finally {
    reading.remove();
  }
}

function openFollow() {
  switchView('follow', 'following');
  return renderFollows();
}

async function updateFollowCount() {
  let list;
  try {
    list = await call('follow_list');
  } catch (e) {
    list = [];
  }
  if (!Array.isArray(list)) list = [];
  list = list.filter((f) => f && typeof f === 'object');
  $('#c-follow').textContent = list.length ? String(list.length) : '';
  return list;
}

function followRow(f) {
  const name = String(f.name || '');
  const first = Array.from(name.trim())[0];
  const parts = [f.kind === 'audio' ? 'Audio only' : 'Videos'];
  if (Number(f.lastCheck) > 0) parts.push('checked ' + ago(Number(f.lastCheck) / 1000));
  parts.push(Number(f.downloaded) > 0 ? Number(f.downloaded) + ' downloaded' : 'nothing new yet');
  const url = String(f.url || '');
  return el(
      'div', {class: 'frow'},
      el('div', {class: 'fav avatar', text: first ? first.toUpperCase() : '?'}),
      el('div', {class: 'ftext'}, el('b', {text: name}),
         el('div', null, el('small', {class: 'flink', text: url, title: url})),
         el('div', null, el('small', {class: 'fstat', text: parts.join(' · ')})),
         f.error ? el('div', null, el('small', {class: 'ferr err', text: String(f.error)})) : null),
      el('div', {class: 'card-actions'},
         actionBtn('external', 'Open channel', () => quietly(call('open_url', {url}))),
         actionBtn(
             'trash', 'Stop following',
             () => call('follow_remove', {id: f.id}).then(() => renderFollows(), () => {}),
             'danger')));
}

async function renderFollows() {
  const list = await updateFollowCount();
  const box = $('#followList');
  if (list.length === 0) {
    fill(
        box,
        emptyBlock(
            'bell', 'Not following anyone yet',
            'Paste a YouTube channel link above — or press the bell on a search result.'));
    return;
  }
  const sorted =
      list.slice().sort((a, b) => String(a.name || '').localeCompare(String(b.name || '')));
  fill(box, sorted.map(followRow));
}

function wireFollow() {
  $('#followForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    const input = $('#followInput');
    const text = input.value.trim();
    if (!isUrl(text)) {
      toast('Paste the link of a channel, e.g. https://www.youtube.com/@name', {err: true});
      return;
    }
    const button = $('#btnFollow');
    button.disabled = true;
    await followChannel(text, $('#followKind').value);
    button.disabled = false;
    input.value = '';
    renderFollows();
  });
  $('#btnFollowCheck').addEventListener('click', async () => {
    const button = $('#btnFollowCheck');
    button.disabled = true;
    let n = 0;
    try {
      n = Number(await call('follow_check')) || 0;
    } catch (e) {
      toast(e, {err: true});
      n = 0;
    }
    button.disabled = false;
    toast(n > 0 ? n + ' new video' + (n > 1 ? 's' : '') + ' added' : 'Nothing new', {icon: 'bell'});
    renderFollows();
  });
}

// Versions: the state the update events write and the sidebar button.
const ver = {
  info: null,
  updating: null,
  // The update server's host name, once an answer names it.
  host: null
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

function saveSettings(patch) {
  if (!state.settings) return Promise.reject('The settings are not loaded yet.');
  const next = Object.assign({}, state.settings, patch);
  return call('save_settings', {settings: next}).then((saved) => {
    state.settings = saved;
    fillSettings();
  });
}

// ---------------------------------------------------------------------------
// Settings dialog
// ---------------------------------------------------------------------------

const SCHEDULE_TIME = /^\d\d:\d\d$/;

function selectValue(sel, value) {
  // A value no option carries leaves the select without a selected option.
  $(sel).value = String(value);
}

function fillSettings() {
  const s = state.settings;
  if (!s) return;
  $('#sDirText').textContent = String(s.downloadDir || '');
  selectValue('#sMax', s.maxConcurrent);
  const limit = String(Number(s.speedLimitKb) || 0);
  const limits = Array.from($('#sLimit').options, (o) => o.value);
  selectValue('#sLimit', limits.includes(limit) ? limit : '0');
  $('#sTurbo').checked = s.turbo === true;
  $('#sFolders').checked = s.autoFolders !== false;
  $('#sLater').value = s.scheduleTime || '02:00';
  selectValue('#sConn', Number(s.connections) || 16);
  $('#sConn').disabled = s.turbo !== true;
  selectValue('#sKind', s.defaultKind);
  selectValue('#sQuality', s.defaultQuality);
  selectValue('#sVfmt', s.videoFormat);
  selectValue('#sAfmt', s.audioFormat);
  $('#sH264').checked = s.preferH264 === true;
  $('#sSubs').value = String(s.subLangs || '');
  selectValue('#sCookies', s.cookiesBrowser || '');
  $('#sQuick').checked = s.quickAdd === true;
  $('#sTray').checked = s.closeToTray === true;
  $('#sClip').checked = s.watchClipboard === true;
  const after = String(s.afterDone || '');
  selectValue('#afterDone', after);
  $('.when-done').classList.toggle('on', after !== '');
  $('#sBridge').textContent = state.bridgePort !== null && state.bridgePort !== undefined ?
      'Adds an ZORV button to Chrome, Edge, Brave and Opera. App link is active on port ' +
          state.bridgePort + '.' :
      'The browser link could not start (port in use). Restart ZORV.';
}

function openSettings() {
  fillSettings();
  $('#setOverlay').hidden = false;
  call('get_autostart').then((on) => {
    $('#sAuto').checked = on === true;
  }, () => {});
  quietly(loadVersions());
}

function wireSettings() {
  const change = (sel, fn) => $(sel).addEventListener('change', (e) => fn(e.target));
  // A refused save shows nothing: the control keeps the user's change until
  // the next fill.
  const save = (patch) => quietly(saveSettings(patch));

  $('#sDir').addEventListener('click', () => {
    call('pick_folder').then((path) => {
      if (typeof path === 'string' && path !== '') save({downloadDir: path});
    }, () => {});
  });
  change('#sMax', (t) => save({maxConcurrent: Number(t.value)}));
  change('#sLimit', (t) => save({speedLimitKb: Number(t.value)}));
  change('#sConn', (t) => save({connections: Number(t.value)}));
  const switches = [
    ['#sTurbo', 'turbo'], ['#sFolders', 'autoFolders'], ['#sH264', 'preferH264'],
    ['#sQuick', 'quickAdd'], ['#sTray', 'closeToTray'], ['#sClip', 'watchClipboard']
  ];
  for (const [sel, key] of switches)
    change(sel, (t) => save({[key]: t.checked}));
  change('#sLater', (t) => {
    if (SCHEDULE_TIME.test(t.value)) save({scheduleTime: t.value});
  });
  const defaults = [
    ['#sKind', 'defaultKind', 'kind'], ['#sQuality', 'defaultQuality', 'quality'],
    ['#sVfmt', 'videoFormat', 'vfmt'], ['#sAfmt', 'audioFormat', 'afmt']
  ];
  for (const [sel, key, remembered] of defaults) {
    change(sel, (t) => {
      state.session[remembered] = null;
      save({[key]: t.value});
    });
  }
  change('#sSubs', (t) => save({subLangs: String(t.value)}));
  change('#sCookies', (t) => save({cookiesBrowser: String(t.value)}));
  change('#sAuto', (t) => {
    call('set_autostart', {enabled: t.checked}).then((on) => {
      t.checked = on === true;
    }, (e) => toast(e, {err: true}));
  });
  $('#sGetExt').addEventListener('click', () => {
    $('#setOverlay').hidden = true;
    quietly(openExt(null));
  });
  for (const link of document.querySelectorAll('[data-url]')) {
    link.addEventListener('click', (e) => {
      e.preventDefault();
      quietly(call('open_url', {url: link.dataset.url}));
    });
  }

  $('#sEngineUpd').addEventListener('click', updateEngine);
  $('#sAppUpd').addEventListener('click', appUpdateButton);
  $('#sideVer').addEventListener('click', () => {
    openSettings();
    setTimeout(() => $('#secVersions').scrollIntoView({behavior: 'smooth', block: 'start'}), 120);
  });
}

// ---------------------------------------------------------------------------
// Versions and updates
// ---------------------------------------------------------------------------

const TOOL_NAMES = new Map([
  ['yt-dlp', 'Video engine (yt-dlp)'],
  ['ffmpeg', 'FFmpeg'],
  ['deno', 'Deno (YouTube)'],
  ['aria2', 'aria2 (Turbo)'],
]);

function chip(installed, latest) {
  if (!installed || !latest) {
    return el('span', {class: 'chip-st unk', text: installed ? 'Unknown' : 'Missing'});
  }
  if (cmpVer(installed, latest) >= 0) return el('span', {class: 'chip-st ok', text: '✓ Latest'});
  return el('span', {class: 'chip-st new', text: 'Update available'});
}

function versionText(v) { return v === null || v === undefined || v === '' ? '' : String(v); }

function latestApp() {
  const app = ver.info && ver.info.app;
  return app ? versionText(app.latest) : '';
}

function renderVersions() {
  const table = $('#verTable');
  const info = ver.info;
  if (!info) {
    fill(table, el('div', {class: 'ver-empty', text: 'Checking…'}));
    return;
  }
  const latest = latestApp();
  const rows = [['ZORV Video Downloader', state.version, latest]];
  for (const t of Array.isArray(info.tools) ? info.tools : []) {
    if (!t || typeof t !== 'object') continue;
    const name = TOOL_NAMES.has(t.id) ? TOOL_NAMES.get(t.id) : String(t.name || t.id || '');
    rows.push([name, versionText(t.installed), versionText(t.latest)]);
  }
  const cell = (v) => el('div', {class: 'v', text: v || '—', title: v});
  fill(
      table, ['Component', 'Installed', 'Latest', ''].map((h) => el('div', {class: 'h', text: h})),
      rows.flatMap(
          ([name, installed, last]) =>
              [el('div', {class: 'n', text: name}), cell(installed), cell(last),
               el('div', null, chip(installed, last))]));

  const newer = latest !== '' && cmpVer(latest, state.version) > 0;
  const notes = info.app && info.app.notes;
  const box = $('#verNotes');
  if (latest !== '' && notes) {
    fill(
        box, el('b', {text: (newer ? 'Coming in v' : 'What\'s new in v') + latest + ': '}),
        String(notes));
    box.hidden = false;
  } else {
    fill(box);
    box.hidden = true;
  }

  const btn = $('#sAppUpd');
  btn.dataset.mode = newer ? 'install' : 'check';
  fill(btn, icon('up'), newer ? 'Update now' : 'Check now');

  $('#verChecked').textContent = info.online ?
      'Checked ' + new Date(Number(info.checkedAt) || Date.now()).toLocaleTimeString([], {
        hour: '2-digit',
        minute: '2-digit'
      }) :
      'Could not reach ' + (ver.host || 'the update server');
}

function loadVersions() {
  return call('version_info')
      .then(
          (info) => {
            if (!info || typeof info !== 'object') throw 'bad answer';
            if (typeof info.updateHost === 'string' && info.updateHost) ver.host = info.updateHost;
            ver.info = info;
          },
          () => {
            if (!ver.info) ver.info = {online: false, app: {}, tools: []};
          })
      .catch(() => {
        if (!ver.info) ver.info = {online: false, app: {}, tools: []};
      })
      .then(() => {
        renderVersions();
        renderSideVer();
        return ver.info;
      });
}

function updateEngine() {
  const btn = $('#sEngineUpd');
  btn.disabled = true;
  $('#verChecked').textContent = 'Updating the engine…';
  return call('update_engine')
      .then(
          (msg) => toast('Engine updated', {sub: versionText(msg)}),
          (e) => toast('Engine update failed', {err: true, sub: e}))
      .then(() => {
        btn.disabled = false;
        return loadVersions();
      });
}

function appUpdateButton() {
  const btn = $('#sAppUpd');
  btn.disabled = true;
  if (btn.dataset.mode === 'install') {
    // Stays disabled; after a failure the banner's button is the way to retry.
    $('#setOverlay').hidden = true;
    $('#updateBanner').hidden = false;
    installUpdate();
    return;
  }
  $('#verChecked').textContent = 'Checking…';
  loadVersions().then(() => {
    btn.disabled = false;
    const info = ver.info;
    const latest = latestApp();
    if (info && info.online && !(latest !== '' && cmpVer(latest, state.version) > 0)) {
      toast('You have the latest version', {sub: 'v' + state.version});
    }
  });
}

function installUpdate() {
  const now = $('#btnUpdateNow');
  now.disabled = true;
  const text = $('#updateText');
  text.textContent = 'Downloading update…';
  return call('install_app_update').catch((e) => {
    now.disabled = false;
    // The download phase of the automatic update hides the button; a failure
    // must leave a way to try again.
    now.hidden = false;
    text.textContent = 'Update failed: ' + e;
  });
}

// ---------------------------------------------------------------------------
// Browser extension dialog
// ---------------------------------------------------------------------------

const ext = {
  target: null,
  added: null,
  mode: null
};

const SEEN_WINDOW_MS = 2592000000;  // 30 days

const BROWSER_STYLE = new Map([
  ['chrome', ['C', 'linear-gradient(135deg,#ea4335,#fbbc05 50%,#34a853)']],
  ['edge', ['E', 'linear-gradient(135deg,#0c59a4,#36c3f0)']],
  ['brave', ['B', 'linear-gradient(135deg,#fb542b,#f0612f)']],
  ['operagx', ['GX', 'linear-gradient(135deg,#fa1e4e,#a7003a)']],
  ['opera', ['O', 'linear-gradient(135deg,#ff1b2d,#a70014)']],
  ['vivaldi', ['V', 'linear-gradient(135deg,#ef3939,#b31a1a)']],
]);

const DEV_MODE_WHERE = new Map([
  ['edge', 'switch at the bottom of the left menu'],
  ['chrome', 'switch at the top right'],
  ['brave', 'switch at the top right'],
  ['operagx', 'switch at the top right'],
  ['opera', 'switch at the top right'],
  ['vivaldi', 'switch at the top right'],
]);

// Every Chromium-family browser opens this address from its address bar.
const CHROMIUM_EXT_PAGE = 'chrome://extensions';

function seenRecently(b) {
  const t = Number(b && b.lastSeen) || 0;
  return t > 0 && Date.now() - t < SEEN_WINDOW_MS;
}

function browsersOf(answer) {
  const list = answer && Array.isArray(answer.browsers) ? answer.browsers : [];
  return list.filter((b) => b && typeof b === 'object');
}

function openExt(browser) {
  ext.target = browser || null;
  ext.added = null;
  $('#extOverlay').hidden = false;
  return renderExt();
}

function browserLogo(b) {
  const name = String(b.name || '');
  const style = BROWSER_STYLE.get(b.id);
  const logo = el('div', {class: 'br-logo', text: style ? style[0] : Array.from(name)[0] || ''});
  logo.style.background = style ? style[1] : 'var(--grad)';
  return logo;
}

function browserRow(b) {
  const seen = seenRecently(b);
  const active = ext.target && ext.target.id === b.id;
  const add = () => quietly(addTo(b, 'auto'));
  return el(
      'div', {class: active ? 'br-row active' : 'br-row'}, browserLogo(b),
      el('div', {class: 'br-name'}, el('b', {text: String(b.name || '')}),
         seen ? el('small', {class: 'ok', text: '✓ Added'}) : el('small', {text: 'Not added yet'})),
      b.storeUrl ? el('button', {
        class: 'btn btn-sm btn-ghost',
        title: 'Full version with every site, added in developer mode',
        text: 'Full version',
        on: {click: () => quietly(addTo(b, 'dev'))},
      }) :
                   null,
      seen ?
          el('button', {class: 'btn btn-sm', on: {click: add}}, icon('retry'), 'Add again') :
          el('button', {class: 'btn btn-sm btn-primary', on: {click: add}}, icon('puzzle'), 'Add'));
}

// The extension-seen handler passes the id of the browser that checked in.
function renderExt(addedId) {
  if (addedId !== undefined) ext.added = addedId === null ? null : String(addedId);
  const body = $('#extBody');
  return call('browser_list')
      .then(
          (answer) => {
            const browsers = browsersOf(answer);
            const dir = answer && typeof answer.extensionDir === 'string' && answer.extensionDir ?
                answer.extensionDir :
                null;
            fill(
                body, el('p', {
                  class: 'ext-intro',
                  text:
                      'Get a Download button on every video and “Download with ZORV” in the right-click menu. Pick your browser:',
                }),
                browsers.length ?
                    el('div', {class: 'br-list'}, browsers.map(browserRow)) :
                    el('div', {class: 'note'}, icon('alert'), el('span', {
                         text:
                             'No supported browser found (Chrome, Edge, Brave, Opera, Opera GX, Vivaldi). Install one, or add the folder below by hand.',
                       })),
                ext.target || !browsers.length ? stepsBox(ext.target, dir) : null, el('p', {
                  class: 'ext-foot',
                  text:
                      'Browsers only install store extensions by themselves, so these few clicks are needed once. The button is stored with ZORV and updates together with the app.',
                }));
          },
          (e) => {
            fill(body, el('div', {class: 'err-box'}, icon('alert'), el('span', {text: e})));
          });
}

function waitLine(b) {
  const name = String(b.name || '');
  if (ext.added !== null && ext.added === b.id) {
    return el(
        'div', {class: 'ext-wait ok'}, icon('check'),
        el('span', {text: 'Added to ' + name + '! The ZORV button is ready.'}));
  }
  return el(
      'div', {class: 'ext-wait'}, el('i', {class: 'spinner'}),
      el('span', {text: 'Waiting for ' + name + '…'}));
}

function storeSteps(b) {
  const name = String(b.name || '');
  return el(
      'div', {class: 'ext-steps'},
      el('h4', {text: 'Finish in ' + name + ' — the store page just opened'}),
      el('ol', null,
         el('li', null, 'Click ', el('b', {text: b.id === 'edge' ? 'Get' : 'Add to Chrome'})),
         el('li', null, 'Confirm with ', el('b', {text: 'Add extension'}))),
      waitLine(b));
}

function folderStep() {
  const nb = '\u00a0';
  if (IS_MAC) {
    return [
      'Press ', el('b', {text: 'Copy folder path'}), ' below, then in the folder window press ',
      el('b', {text: '⌘' + nb + '+' + nb + 'Shift' + nb + '+' + nb + 'G'}), ', ',
      el('b', {text: '⌘' + nb + '+' + nb + 'V'}), ', ', el('b', {text: 'Return'}), ', ',
      el('b', {text: 'Select'})
    ];
  }
  return [
    'Press ', el('b', {text: 'Copy folder path'}), ' below, then in the folder window ',
    el('b', {text: 'Ctrl + V'}), ', ', el('b', {text: 'Enter'}), ', ',
    el('b', {text: 'Select Folder'})
  ];
}

function stepsBox(b, dir) {
  if (b && ext.mode === 'store') return storeSteps(b);
  const nb = '\u00a0';
  const name = b ? String(b.name || '') : 'your browser';
  const address = String((b && b.extUrl) || CHROMIUM_EXT_PAGE).replace(/\/$/, '');
  const where = (b && DEV_MODE_WHERE.get(b.id)) || 'switch on the extensions page';
  const copyAddress = () => call('copy_text', {
                              text: address
                            }).then(() => toast(address + ' copied', {icon: 'paste'}), () => {});
  const copyFolder = () => call('copy_extension_path')
                               .then(() => toast('Folder path copied', {icon: 'paste'}), () => {});
  return el(
      'div', {class: 'ext-steps'},
      el('h4', {text: b ? 'Finish in ' + name + ' — a new window just opened' : 'Add it by hand'}),
      el('ol', null,
         el('li', null, 'In its address bar press ', el('b', {text: MOD + nb + '+' + nb + 'V'}),
            ' and ', el('b', {text: IS_MAC ? 'Return' : 'Enter'}),
            el('small', {text: ' — opens ' + address + ' (already copied)'})),
         el('li', null, 'Turn on ', el('b', {text: 'Developer mode'}),
            el('small', {text: ' (' + where + ')'})),
         el('li', null, 'Click ', el('b', {text: 'Load unpacked'})), el('li', null, folderStep())),
      el('div', {class: 'ext-path'}, el('code', {text: address}),
         el('button', {class: 'btn btn-sm', on: {click: copyAddress}}, icon('paste'),
            'Copy address')),
      dir ? el('div', {class: 'ext-path'}, el('code', {text: dir, title: dir}),
               el('button', {class: 'btn btn-sm', on: {click: copyFolder}}, icon('paste'),
                  'Copy folder path'),
               el('button', {
                 class: 'btn btn-sm btn-ghost',
                 on: {click: () => quietly(call('open_extension_folder'))},
               },
                  icon('folder'), 'Open')) :
            null,
      b ? waitLine(b) : null);
}

function addTo(b, mode) {
  ext.target = b;
  ext.added = null;
  return call('add_to_browser', {id: b.id, mode})
      .then(
          (answer) => {
            if (answer && typeof answer.mode === 'string') ext.mode = answer.mode;
          },
          (e) => {
            toast(e, {err: true});
          })
      .then(() => renderExt());
}

async function maybePromptExtension() {
  const s = state.settings;
  if (!s || s.extPrompted === true) return;
  try {
    await saveSettings({extPrompted: true});
  } catch (e) {
    // Asked at most once in any case: a failed save is not retried.
  }
  let answer;
  try {
    answer = await call('browser_list');
  } catch (e) {
    return;
  }
  const browsers = browsersOf(answer);
  if (browsers.length > 0 && !browsers.some(seenRecently) && !state.addOpen) {
    quietly(openExt(null));
  }
}

// ---------------------------------------------------------------------------
// First-run setup
// ---------------------------------------------------------------------------

const setupRows = new Map();

function toolRow(id) {
  let row = setupRows.get(id);
  if (row) return row;
  const label = el('b');
  const stateText = el('span');
  const filling = el('i');
  const node =
      el('div', {class: 'tool-row'}, el('div', null, label, stateText),
         el('div', {class: 'bar'}, filling));
  row = {node, label, stateText, filling};
  setupRows.set(id, row);
  $('#setupTools').appendChild(node);
  return row;
}

function onToolProgress(p) {
  if (!p || typeof p !== 'object') return;
  const row = toolRow(versionText(p.id));
  row.label.textContent = versionText(p.name) + ' ' + versionText(p.version);
  const done = p.phase === 'done';
  const received = Number(p.received) || 0;
  const total = Number(p.total) || 0;
  const percent = done ? 100 : total ? Math.min(100, (received * 100) / total) : 0;
  row.filling.style.width = percent + '%';
  row.node.classList.toggle('done', done);
  let text;
  if (done) {
    text = 'Ready';
  } else if (p.phase === 'verify') {
    text = 'Checking…';
  } else if (p.phase === 'install') {
    text = 'Installing…';
  } else {
    text = fmtBytes(received) + (total ? ' / ' + fmtBytes(total) : '');
  }
  row.stateText.textContent = text;
}

function runSetup() {
  $('#setup').hidden = false;
  $('#setupErr').hidden = true;
  $('#setupRetry').hidden = true;
  return call('setup_tools')
      .then(
          () => {
            state.ready = true;
            $('#setup').hidden = true;
            takePending();
            checkClipboard();
            setTimeout(maybePromptExtension, 800);
          },
          (e) => {
            const err = $('#setupErr');
            err.textContent = e;
            err.hidden = false;
            $('#setupRetry').hidden = false;
          });
}

// ---------------------------------------------------------------------------
// Start-up and wiring
// ---------------------------------------------------------------------------

function macText() {
  // Voice search exists only in the Windows build; here it could only fail.
  $('#searchMic').hidden = true;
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
