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

// A file tile's colour by its kind of file. The colours are the style
// sheet's: a tile refilled for another job changes one attribute, where a
// colour of its own in the tile's style (a custom property) kept WebKit's
// memory growing with every refill (by 60 MiB over 12,000 jobs added and
// removed next to a long list).
const FILE_TONES = [
  [['zip', 'rar', '7z', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'zst'], 'archive'],
  [['pdf'], 'pdf'],
  [['doc', 'docx', 'odt', 'rtf', 'txt'], 'text'],
  [['xls', 'xlsx', 'ods', 'csv'], 'sheet'],
  [['ppt', 'pptx', 'odp'], 'slides'],
  [
    [
      'exe', 'msi', 'msix', 'apk', 'apks', 'xapk', 'ipa', 'deb', 'rpm', 'appimage', 'dmg', 'iso',
      'img', 'jar', 'bin'
    ],
    'program'
  ],
  [['mp3', 'flac', 'wav', 'm4a', 'aac', 'ogg', 'opus'], 'audio'],
  [['mp4', 'mkv', 'avi', 'mov', 'wmv', 'flv', 'webm', 'm4v', 'ts', '3gp'], 'video'],
  [['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'tif', 'tiff', 'psd'], 'image'],
];

function fileTone(ext) {
  const e = String(ext || '').toLowerCase();
  for (const [list, tone] of FILE_TONES) {
    if (list.includes(e)) return tone;
  }
  return 'other';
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
  return el(
      'div', {class: 'thumb file', dataset: {tone: fileTone(ext)}},
      el('div', {class: 'ftile'}, el('b', {text: ext})));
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

// A card's buttons by action: each card element makes its buttons once and
// they look their job up when clicked, so a card refilled with another job
// keeps them.
const resumeJob = (job) => quietly(call('resume', {id: job.id}));
const CARD_ACTIONS = {
  pause: ['pause', 'Pause', (job) => quietly(call('pause', {id: job.id}))],
  cancel: ['x', 'Cancel', (job) => quietly(call('cancel', {id: job.id})), 'danger'],
  start: ['play', 'Start now', resumeJob],
  resume: ['play', 'Resume', resumeJob],
  retry: ['retry', 'Try again', resumeJob],
  forget: [
    'trash', 'Remove from list', (job) => quietly(call('remove', {id: job.id, deleteFile: false})),
    'danger'
  ],
  play: ['play', 'Play', (job) => playJob(job)],
  open: ['play', 'Open', (job) => showError(call('open_file', {id: job.id}))],
  convert: [
    'convert', 'Convert to MP4, MP3, 3GP…', (job) => openConvert({
                                              id: job.id,
                                              path: job.file,
                                              title: job.title,
                                              thumbnail: job.thumbnail,
                                              duration: job.duration,
                                            })
  ],
  folder: ['folder', 'Show in folder', (job) => showError(call('open_folder', {id: job.id}))],
  remove: ['trash', 'Remove', (job) => removeDone(job), 'danger'],
};

function cardActions(job) {
  switch (job.status) {
    case 'queued':
    case 'running':
    case 'processing':
      return job.kind === 'convert' ? ['cancel'] : ['pause', 'cancel'];
    case 'scheduled':
      return ['start', 'cancel'];
    case 'paused':
      return ['resume', 'cancel'];
    case 'error':
    case 'canceled':
      return ['retry', 'forget'];
    case 'done':
      return [
        isPlayable(job) ? 'play' : 'open', canConvert(job) ? 'convert' : null, 'folder', 'remove'
      ].filter(Boolean);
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

// Card icons are masks made from the page's own symbols: one image per icon
// for the whole page, where an SVG <use> clones its symbol into every card.
let glyphSheet = null;

function glyph(name) {
  if (!glyphSheet) {
    const rules = [];
    for (const sym of document.querySelectorAll('symbol[id^="i-"]')) {
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="' +
          sym.getAttribute('viewBox') +
          '" fill="none" stroke="#000" stroke-width="1.9" stroke-linecap="round"' +
          ' stroke-linejoin="round">' + sym.innerHTML + '</svg>';
      rules.push(
          'i.ic[data-i="' + sym.id.slice(2) + '"]{--glyph:url("data:image/svg+xml,' +
          encodeURIComponent(svg) + '")}');
    }
    glyphSheet = el('style', {text: rules.join('\n')});
    document.head.appendChild(glyphSheet);
  }
  const node = document.createElement('i');
  node.className = 'ic';
  node.dataset.i = name;
  return node;
}

function setGlyph(node, name) {
  if (node.dataset.i !== name) node.dataset.i = name;
}

// Writes only what differs: a value written again, even unchanged, still
// sends the page through style and layout on every pass.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// Shows exactly `kids` in `node`, moving nothing when they are already there.
function showKids(node, kids) {
  const now = node.children;
  if (now.length === kids.length && kids.every((k, i) => now[i] === k)) return;
  node.replaceChildren(...kids);
}

const cards = new Map();  // job id -> card element, for the cards drawn
// Card elements out of the list, refilled for the next job that comes into
// reach: scrolling then makes no new elements for the collector to find.
const cardPool = [];
const CARD_POOL_MAX = 64;

function tagSlot() {
  const text = document.createTextNode('');
  const node = el('span', {class: 'tag'}, glyph('video'), text);
  node.label = text;
  return node;
}

function buildCard() {
  const thumb = el('div', {class: 'thumb'});
  const parts = {
    thumb,
    thumbKey: null,
    img: null,
    kindGlyph: glyph('video'),
    ftile: el('div', {class: 'ftile'}, el('b')),
    dur: el('span', {class: 'dur'}),
    title: el('div', {class: 'card-title'}),
    meta: el('div', {class: 'card-meta'}),
    kindTag: tagSlot(),
    sectionTag: tagSlot(),
    site: el('span'),
    playlist: el('span'),
    fillBar: el('i'),
    stat: el('div', {class: 'card-stat'}),
    statSpans: [],
    err: el('div', {class: 'card-err', hidden: true}),
    actions: el('div', {class: 'card-actions'}),
    actionKey: null,
    buttons: new Map(),
  };
  const card =
      el('div', {class: 'card', role: 'listitem'}, thumb,
         el('div', {class: 'card-main'}, parts.title, parts.meta,
            el('div', {class: 'bar'}, parts.fillBar), parts.stat, parts.err),
         parts.actions);
  card.parts = parts;
  const current = () => state.jobs.get(card.dataset.id) || card.rec;
  card.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-act]');
    if (!b || !parts.actions.contains(b)) return;
    e.stopPropagation();
    const job = current();
    if (job) CARD_ACTIONS[b.dataset.act][2](job);
  });
  card.addEventListener('dblclick', () => {
    const latest = current();
    if (!latest || card.dataset.status !== 'done') return;
    if (isPlayable(latest)) {
      playJob(latest);
    } else {
      showError(call('open_file', {id: latest.id}));
    }
  });
  return card;
}

function cardButton(p, name) {
  let b = p.buttons.get(name);
  if (!b) {
    const [iconName, title, , cls] = CARD_ACTIONS[name];
    b =
        el('button', {class: 'icon-btn' + (cls ? ' ' + cls : ''), title, dataset: {act: name}},
           glyph(iconName));
    p.buttons.set(name, b);
  }
  return b;
}

function fillThumb(p, job) {
  const torrent = job.kind === 'torrent';
  const kind = job.kind === 'convert' && !job.thumbnail ? 'file' : job.kind;
  const url = torrent ? '' : String(job.thumbnail || '');
  const tile = torrent || kind === 'file';
  const ext = torrent ? 'TORRENT' : extOf(job.fileName || job.title);
  const dur = Number(job.duration) > 0 ? fmtTime(job.duration) : '';
  const key = tile ? 'f' + ext : 'm' + kind + '|' + url + '|' + dur;
  if (p.thumbKey === key) return;
  p.thumbKey = key;
  const box = p.thumb;
  if (tile) {
    box.className = 'thumb file';
    const tone = fileTone(ext);
    if (box.dataset.tone !== tone) box.dataset.tone = tone;
    setText(p.ftile.firstChild, ext);
    showKids(box, [p.ftile]);
    return;
  }
  box.className = 'thumb';
  setGlyph(p.kindGlyph, kind === 'audio' ? 'music' : 'video');
  const kids = [p.kindGlyph];
  if (/^https?:/i.test(url)) {
    if (!p.img) {
      const img = el('img', {alt: '', loading: 'lazy', referrerpolicy: 'no-referrer'});
      img.addEventListener('error', () => {
        if (img.parentNode === box) img.replaceWith(p.kindGlyph);
      });
      p.img = img;
    }
    if (p.img.getAttribute('src') !== url) p.img.src = url;
    kids[0] = p.img;
  }
  setText(p.dur, dur);
  if (dur) kids.push(p.dur);
  showKids(box, kids);
}

function kindTag(job) {
  const fmt = String(job.format || '').toUpperCase();
  switch (job.kind) {
    case 'convert':
      return ['convert', '→ ' + extOf(job.fileName)];
    case 'torrent':
      return ['file', 'Torrent'];
    case 'file':
      return ['file', extOf(job.fileName || job.title)];
    case 'audio':
      return ['music', job.format === 'best' ? 'Audio' : fmt];
    default:
      return [
        'video',
        (job.quality === 'best' ? 'Best' : String(job.quality || '') + 'p') + ' · ' + (fmt || 'MP4')
      ];
  }
}

function sectionText(section) {
  const [from, to] = String(section).split('-');
  return clockText(parseFloat(from)) + '–' + clockText(parseFloat(to));
}

function fillTag(slot, iconName, text) {
  setGlyph(slot.firstChild, iconName);
  if (slot.label.data !== text) slot.label.data = text;
  return slot;
}

// Building a date formatter costs far more than using one, and a long list
// formats a date on every finished card.
let finishedFormatter = null;

function finishedFormat() {
  if (!finishedFormatter) {
    finishedFormatter =
        new Intl.DateTimeFormat(undefined, {dateStyle: 'medium', timeStyle: 'short'});
  }
  return finishedFormatter;
}

// The status word, then the figures that have a value: an empty figure is
// left out rather than shown as a gap ("Downloading  of 200 MB").
function statusParts(job) {
  const st = job.status;
  let word =
      Object.prototype.hasOwnProperty.call(STATUS_TEXT, st) ? STATUS_TEXT[st] : String(st || '');
  if ((st === 'running' || st === 'processing') && job.stage) word = job.stage;
  if (st === 'scheduled') word = 'Starts ' + fmtWhen(job.startAt);
  const parts = [word];
  const add = (text) => {
    if (text) parts.push(text);
  };
  const progress = Number(job.progress) || 0;
  const total = Number(job.total) || 0;
  if (st === 'running' || st === 'paused' || st === 'processing') {
    if (progress > 0) add(Math.floor(progress) + '%');
    const got = fmtBytes(job.downloaded);
    if (got && total > 0) {
      add(got + ' of ' + fmtBytes(total));
    } else {
      add(got);
    }
    if (st === 'running' && Number(job.speed) > 0) add(fmtSpeed(job.speed));
    if ((st === 'running' || job.kind === 'convert') && Number(job.eta) > 0) {
      add(fmtTime(job.eta) + ' left');
    }
  } else if (st === 'done') {
    if (total) add(fmtBytes(total));
    if (Number(job.finished)) {
      add(finishedFormat().format(new Date(Number(job.finished))));
    }
  }
  return parts;
}

function updateCard(card, job) {
  const p = card.parts;
  fillThumb(p, job);
  const title = job.title || job.url || '';
  setText(p.title, title);
  if (p.title.title !== title) p.title.title = title;

  const [kindIcon, kindLabel] = kindTag(job);
  const site = siteLabel(job.site, job.url);
  setText(p.site, site);
  setText(p.playlist, job.playlist ? '· ' + job.playlist : '');
  showKids(p.meta, [
    fillTag(p.kindTag, kindIcon, kindLabel),
    job.section ? fillTag(p.sectionTag, 'scissors', sectionText(job.section)) : null,
    p.site,
    job.playlist ? p.playlist : null,
  ].filter(Boolean));

  const width = job.status === 'done' ? 100 : Math.min(100, Math.max(0, Number(job.progress) || 0));
  const scale = 'scaleX(' + width / 100 + ')';
  if (p.fillBar.style.transform !== scale) p.fillBar.style.transform = scale;

  const texts = statusParts(job);
  while (p.statSpans.length < texts.length)
    p.statSpans.push(el('span', {class: p.statSpans.length ? null : 'st'}));
  texts.forEach((t, i) => setText(p.statSpans[i], t));
  showKids(p.stat, p.statSpans.slice(0, texts.length));

  if (job.status === 'error') {
    const f = friendlyError(job.error);
    setText(p.err, f.title + (f.hint ? ' — ' + f.hint : ''));
    if (p.err.title !== f.raw) p.err.title = f.raw;
    p.err.hidden = false;
  } else if (!p.err.hidden) {
    p.err.hidden = true;
  }

  const status = String(job.status || '');
  if (card.dataset.status !== status) card.dataset.status = status;
  const names = cardActions(job);
  const key = names.join(' ');
  if (p.actionKey !== key) {
    p.actionKey = key;
    showKids(p.actions, names.map((n) => cardButton(p, n)));
  }
  // The record shown: a pass skips the card until its job sends a new one.
  card.rec = job;
}

// The list keeps the whole filtered order but holds in the document only the
// cards near the viewport; two spacers stand for the cards above and below,
// so the scroll height is what every card would take. Job events only mark
// their job; one pass applies them all, so a burst of a thousand
// events costs one pass, and a pass touches only the changed jobs.
const listView = {
  order: [],         // ids of the jobs in the filter, newest first
  shown: new Map(),  // id -> `created` it was sorted by
  // id -> when the job was first stored: jobs of one add share their time
  // and keep this order, in a whole render and in a single insert alike.
  seq: new Map(),
  nextSeq: 0,
  heights: new Map(),  // id -> {h, shape}: the height its card last had
  shapes: new Map(),   // shape -> {n, sum} over the measured cards
  measured: 0,
  measuredSum: 0,
  offsets: null,       // top of each card in `order`, rebuilt when stale
  dirty: new Set(),    // ids changed since the last pass
  entered: new Set(),  // ids that came into the filter in this pass
  frame: 0,
  timer: 0,
  counted: new Map(),  // id -> the record counted in the sidebar
  counts: {active: 0, done: 0, failed: 0},
  running: new Set(),
  above: null,  // spacers (padding would floor the list's own height)
  below: null,
  observer: null,
};

const LIST_GAP = 10;
const CARD_GUESS = 104;

function arrival(id) {
  let n = listView.seq.get(id);
  if (n === undefined) {
    n = listView.nextSeq++;
    listView.seq.set(id, n);
  }
  return n;
}

function createdOf(job) { return Number(job.created) || 0; }

// Newest first, and the jobs of one add in the order they came. Each key is
// read once per job: a comparison that looked both up every time made the
// sort most of the work of drawing a long list.
function sortKeyed(keyed) {
  keyed.sort((x, y) => (x.c !== y.c ? (x.c > y.c ? -1 : 1) : x.s - y.s));
  return keyed.map((k) => k.id);
}

function sortShown(ids) {
  return sortKeyed(ids.map((id) => ({id, c: listView.shown.get(id), s: arrival(id)})));
}

function listBefore(a, b) {
  const ca = listView.shown.get(a);
  const cb = listView.shown.get(b);
  if (ca !== cb) return ca > cb;
  return arrival(a) < arrival(b);
}

function insertSorted(id) {
  const order = listView.order;
  let lo = 0;
  let hi = order.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (listBefore(order[mid], id)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  order.splice(lo, 0, id);
}

function countJob(id, job) {
  const c = listView.counts;
  const old = listView.counted.get(id);
  if (old) {
    if (inFilter(old, 'active')) c.active--;
    if (inFilter(old, 'done')) c.done--;
    if (inFilter(old, 'failed')) c.failed--;
  }
  listView.running.delete(id);
  if (job) {
    if (inFilter(job, 'active')) c.active++;
    if (inFilter(job, 'done')) c.done++;
    if (inFilter(job, 'failed')) c.failed++;
    if (job.status === 'running') listView.running.add(id);
    listView.counted.set(id, job);
  } else {
    listView.counted.delete(id);
  }
}

// Cards of one shape are about as high as each other: a card never drawn is
// guessed from the measured ones of its shape.
function shapeOf(job) {
  if (!job) return '';
  return String(job.status) + (job.playlist ? '+list' : '') + (job.section ? '+cut' : '');
}

function forgetHeight(id) {
  const old = listView.heights.get(id);
  if (!old) return;
  listView.heights.delete(id);
  listView.measured--;
  listView.measuredSum -= old.h;
  const s = listView.shapes.get(old.shape);
  s.n--;
  s.sum -= old.h;
  if (!s.n) listView.shapes.delete(old.shape);
}

// Returns whether the height known for the card changed.
function noteHeight(id, h, shape) {
  const old = listView.heights.get(id);
  if (old && old.h === h && old.shape === shape) return false;
  forgetHeight(id);
  listView.heights.set(id, {h, shape});
  listView.measured++;
  listView.measuredSum += h;
  const s = listView.shapes.get(shape) || {n: 0, sum: 0};
  s.n++;
  s.sum += h;
  listView.shapes.set(shape, s);
  return true;
}

function cardHeight(id) {
  const known = listView.heights.get(id);
  if (known) return known.h;
  const s = listView.shapes.get(shapeOf(state.jobs.get(id)));
  if (s) return s.sum / s.n;
  return listView.measured ? listView.measuredSum / listView.measured : CARD_GUESS;
}

function listOffsets() {
  if (!listView.offsets) {
    const order = listView.order;
    const offs = new Float64Array(order.length + 1);
    for (let i = 0; i < order.length; i++)
      offs[i + 1] = offs[i] + cardHeight(order[i]) + LIST_GAP;
    listView.offsets = offs;
  }
  return listView.offsets;
}

// First index whose card reaches below `y`.
function indexAt(offs, y) {
  let lo = 0;
  let hi = offs.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offs[mid + 1] <= y) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A change of the list's own size draws the window again; the cards are
// measured by the pass that draws them.
function listObserver() {
  if (!listView.observer) {
    const list = $('#list');
    listView.observer = new ResizeObserver(() => scheduleList());
    listView.observer.observe(list);
    list.addEventListener('scroll', scheduleList, {passive: true});
  }
  return listView.observer;
}

function forgetCard(id) {
  const card = cards.get(id);
  if (!card) return;
  // Focus in a card that goes stays on the list, where the keys still page it
  // and Tab goes on from the cards in view.
  const list = $('#list');
  if (card.contains(document.activeElement)) list.focus({preventScroll: true});
  card.remove();
  cards.delete(id);
  if (cardPool.length < CARD_POOL_MAX) cardPool.push(card);
}

function takeCard(job) {
  const card = cardPool.pop() || buildCard(job);
  card.dataset.id = job.id;
  card.rec = null;
  return card;
}

// The first card in view, and how far below the list's top edge it starts.
function listAnchor(list) {
  const top = list.scrollTop;
  for (let n = listView.above.nextSibling; n && n !== listView.below; n = n.nextSibling) {
    if (n.offsetTop + n.offsetHeight > top) return {id: n.dataset.id, at: n.offsetTop - top};
  }
  return null;
}

// Measures the drawn cards; returns whether any height changed.
function measureDrawn() {
  let changed = false;
  for (const [id, card] of cards) {
    // A hidden list lays its cards out at 0: keep the last real height.
    const h = card.getBoundingClientRect().height;
    if (h && noteHeight(id, h, shapeOf(card.rec))) changed = true;
  }
  if (changed) listView.offsets = null;
  return changed;
}

function windowRange(list) {
  const order = listView.order;
  if (!order.length) return [0, -1];
  const offs = listOffsets();
  const view = list.clientHeight || window.innerHeight;
  const top = list.scrollTop;
  const reach = Math.max(view, 400);
  let from = indexAt(offs, top - reach);
  let to = indexAt(offs, top + view + reach);
  // The card holding the keyboard focus stays while it is near, so Tab goes
  // on from it.
  const focused = document.activeElement && document.activeElement.closest &&
      document.activeElement.closest('#list .card');
  if (focused) {
    const at = order.indexOf(focused.dataset.id, Math.max(0, from - 50));
    if (at >= 0 && at <= to + 50) {
      from = Math.min(from, at);
      to = Math.max(to, at);
    }
  }
  return [from, to];
}

function placeCards(list, from, to, animateAll) {
  const order = listView.order;
  const keep = new Set(order.slice(from, to + 1));
  for (const id of Array.from(cards.keys())) {
    if (!keep.has(id)) forgetCard(id);
  }
  const setsize = String(order.length);
  let prev = listView.above;
  for (let i = from; i <= to; i++) {
    const id = order[i];
    const job = state.jobs.get(id);
    if (!job) continue;
    let card = cards.get(id);
    if (!card) {
      card = takeCard(job);
      // Only a job that just came into the list, or a fresh list, slides in;
      // a card drawn because the list scrolled to it appears as it is.
      card.style.animation = animateAll || listView.entered.has(id) ? '' : 'none';
      cards.set(id, card);
    }
    if (card.rec !== job) updateCard(card, job);
    // Only the cards near the view exist: a reader learns the whole count
    // and each card's place from these.
    const pos = String(i + 1);
    if (card.getAttribute('aria-posinset') !== pos) card.setAttribute('aria-posinset', pos);
    if (card.getAttribute('aria-setsize') !== setsize) card.setAttribute('aria-setsize', setsize);
    if (prev.nextSibling !== card) list.insertBefore(card, prev.nextSibling);
    prev = card;
  }
  if (prev.nextSibling !== listView.below) list.insertBefore(listView.below, prev.nextSibling);
}

function placeSpacers(from, to) {
  const offs = listOffsets();
  const end = listView.order.length;
  // Each spacer is one more flex item, so it stands for one gap less.
  spacer(listView.above, from > 0 ? offs[from] - LIST_GAP : 0);
  spacer(listView.below, to + 1 < end ? offs[end] - offs[to + 1] - LIST_GAP : 0);
}

// Draws the cards near the viewport: fills the ones that come into reach,
// refreshes the ones whose record changed and drops the ones out of reach.
// Heights found different from their guess change the spacers, so the first
// card in view is held where it was (or the end or the top, when the view
// was there): what the user sees never moves by itself.
function drawWindow(animateAll) {
  const list = $('#list');
  listObserver();
  if (!listView.above) {
    // Empty boxes would shrink to nothing in the overflowing column.
    const box = () => el('div', {hidden: true, 'aria-hidden': 'true'});
    listView.above = box();
    listView.below = box();
    listView.above.style.flexShrink = listView.below.style.flexShrink = '0';
  }
  if (list.firstChild !== listView.above) list.insertBefore(listView.above, list.firstChild);
  if (!listView.below.parentNode) list.appendChild(listView.below);
  // A view at the top stays there, so new downloads show as they come.
  const laidOut = list.clientHeight > 0;
  const top = list.scrollTop;
  const atEnd = laidOut && top > 0 && top + list.clientHeight >= list.scrollHeight - 1;
  const anchor = laidOut && top > 0 && !atEnd ? listAnchor(list) : null;
  let drawn = null;
  for (let round = 0; round < 4; round++) {
    const [from, to] = windowRange(list);
    if (drawn && drawn[0] === from && drawn[1] === to) break;
    drawn = [from, to];
    placeCards(list, from, to, animateAll);
    placeSpacers(from, to);
    if (!laidOut) break;
    if (measureDrawn()) placeSpacers(from, to);
    if (atEnd) {
      list.scrollTop = list.scrollHeight;
    } else if (anchor && cards.has(anchor.id)) {
      const want = cards.get(anchor.id).offsetTop - anchor.at;
      if (Math.abs(list.scrollTop - want) >= 1) list.scrollTop = want;
    }
  }
  listView.entered.clear();
}

function spacer(box, height) {
  const css = height > 0 ? height + 'px' : '';
  if (box.style.height === css) return;
  box.hidden = !css;
  box.style.height = css;
}

// Paging keys scroll the list from anywhere on it, whatever holds the focus
// or took the last click: a card that held it may have left the document.
function onListKey(e) {
  const step = {PageDown: 1, PageUp: -1, End: Infinity, Home: -Infinity}[e.key];
  if (step === undefined || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
  if (state.view !== 'list' || topDialog() || !$('#setup').hidden) return;
  const t = e.target;
  if (t && t.closest && t.closest('input, textarea, select, [contenteditable]')) return;
  const list = $('#list');
  if (!list.clientHeight) return;
  e.preventDefault();
  if (!list.contains(document.activeElement)) list.focus({preventScroll: true});
  if (step === Infinity) {
    list.scrollTop = list.scrollHeight;
  } else if (step === -Infinity) {
    list.scrollTop = 0;
  } else {
    list.scrollTop += step * Math.max(1, Math.round(list.clientHeight * 0.875));
  }
}

function renderEmpty() {
  const empty = $('#empty');
  if (empty.hidden !== listView.order.length > 0) empty.hidden = listView.order.length > 0;
  setText($('#empty h2'), state.jobs.size === 0 ? 'Nothing here yet' : 'Nothing in this list');
}

// A scroll or a resize is drawn in the frame it shows in.
function scheduleList() {
  if (listView.frame) return;
  listView.frame = requestAnimationFrame(flushList);
  // A hidden window gets no frames; the counters still follow.
  if (!listView.timer) listView.timer = setTimeout(flushList, 250);
}

// Job events wait for a short timer instead, which gathers a burst as well.
// WebKit counts a waiting frame callback as work about to run and puts off
// its timed collections while one waits: with a frame asked for after every
// burst, a steady stream of job events left only the collections forced by
// allocation (15 over 12,000 jobs added and removed, 118 with the timer),
// and the events' garbage piled up in the web process (60 MiB more).
const JOB_PASS_DELAY = 16;

function scheduleJobPass() {
  if (!listView.timer) listView.timer = setTimeout(flushList, JOB_PASS_DELAY);
}

// Applies the job changes since the last pass.
function flushList() {
  cancelAnimationFrame(listView.frame);
  clearTimeout(listView.timer);
  listView.frame = 0;
  listView.timer = 0;
  const ids = Array.from(listView.dirty);
  listView.dirty.clear();
  const drop = new Set();
  const add = [];
  for (const id of ids) {
    const job = state.jobs.get(id);
    countJob(id, job);
    const was = listView.shown.get(id);
    const want = job && inFilter(job, state.filter);
    if (was !== undefined && (!want || was !== createdOf(job))) {
      drop.add(id);
      listView.shown.delete(id);
    }
    if (want && !listView.shown.has(id)) {
      listView.shown.set(id, createdOf(job));
      add.push(id);
      if (was === undefined) listView.entered.add(id);
    }
    if (!job) {
      listView.seq.delete(id);
      forgetHeight(id);
    }
  }
  if (drop.size || add.length) {
    if (drop.size) listView.order = listView.order.filter((id) => !drop.has(id));
    if (add.length > 32) {
      listView.order = sortShown(listView.order.concat(add));
    } else {
      for (const id of add)
        insertSorted(id);
    }
    listView.offsets = null;
  }
  drawWindow(false);
  renderEmpty();
  renderCounts();
}

function renderList() {
  listView.dirty.clear();
  for (const id of Array.from(listView.seq.keys())) {
    if (!state.jobs.has(id)) listView.seq.delete(id);
  }
  for (const id of Array.from(listView.heights.keys())) {
    if (!state.jobs.has(id)) forgetHeight(id);
  }
  const keyed = [];
  for (const [id, job] of state.jobs) {
    const s = arrival(id);
    if (inFilter(job, state.filter)) keyed.push({id, c: createdOf(job), s});
  }
  listView.shown = new Map(keyed.map((k) => [k.id, k.c]));
  listView.order = sortKeyed(keyed);
  listView.offsets = null;
  listView.counted.clear();
  listView.running.clear();
  listView.counts = {active: 0, done: 0, failed: 0};
  for (const [id, job] of state.jobs)
    countJob(id, job);
  drawWindow(true);
  renderEmpty();
  renderCounts();
}

// Every job event comes here right after its record is stored: the first one
// fixes the job's place among the jobs of its add, whatever the filter.
function renderOne(job) {
  arrival(job.id);
  listView.dirty.add(job.id);
  scheduleJobPass();
}

function renderRemoved(id) {
  listView.dirty.add(id);
  scheduleJobPass();
}

function renderCounts() {
  const c = listView.counts;
  setText($('#c-all'), String(listView.counted.size));
  setText($('#c-active'), String(c.active));
  setText($('#c-done'), String(c.done));
  setText($('#c-failed'), String(c.failed));
  let speed = 0;
  for (const id of listView.running)
    speed += Number(listView.counted.get(id).speed) || 0;
  const box = $('#totalSpeed');
  if (box.hidden !== !(speed > 0)) box.hidden = !(speed > 0);
  setText($('span', box), speed > 0 ? fmtSpeed(speed) : '');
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
