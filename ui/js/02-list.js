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

const cards = new Map();  // job id -> card element with its parts, for the cards drawn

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
      add(finishedFormat().format(new Date(Number(job.finished))));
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
  p.fillBar.style.transform = 'scaleX(' + width / 100 + ')';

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
  // The record shown: a pass skips the card until its job sends a new one.
  card.rec = job;
}

function sortedJobs() {
  // Array sort is stable, so equal times keep the order of first arrival.
  return Array.from(state.jobs.values())
      .sort((a, b) => (Number(b.created) || 0) - (Number(a.created) || 0));
}

// The list keeps the whole filtered order but holds in the document only the
// cards near the viewport; two spacers stand for the cards above and below,
// so the scroll height is what every card would take. Job events only mark
// their job; one pass per frame applies them all, so a burst of a thousand
// events costs one pass, and a pass touches only the changed jobs.
const listView = {
  order: [],         // ids of the jobs in the filter, newest first
  shown: new Map(),  // id -> `created` it was sorted by
  seq: new Map(),    // id -> arrival number: equal times keep arrival order
  nextSeq: 0,
  heights: new Map(),  // id -> last measured height of its card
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

function cardHeight(id) {
  const h = listView.heights.get(id);
  if (h !== undefined) return h;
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

function boxHeight(entry) {
  const box = entry.borderBoxSize && entry.borderBoxSize[0];
  return box ? box.blockSize : entry.target.getBoundingClientRect().height;
}

// Cards are measured as they are laid out; a change of height, or of the
// list's own size, draws the window again.
function listObserver() {
  if (!listView.observer) {
    const list = $('#list');
    listView.observer = new ResizeObserver((entries) => {
      let changed = false;
      for (const e of entries) {
        if (e.target === list) {
          changed = true;
          continue;
        }
        const id = e.target.dataset.id;
        const h = boxHeight(e);
        // A hidden list lays its cards out at 0: keep the last real height.
        if (!h || !cards.has(id) || listView.heights.get(id) === h) continue;
        if (!listView.heights.has(id)) {
          listView.measured++;
          listView.measuredSum += h;
        }
        listView.heights.set(id, h);
        changed = true;
      }
      if (changed) {
        listView.offsets = null;
        scheduleList();
      }
    });
    listView.observer.observe(list);
    list.addEventListener('scroll', scheduleList, {passive: true});
  }
  return listView.observer;
}

function forgetCard(id) {
  const card = cards.get(id);
  if (!card) return;
  listObserver().unobserve(card);
  card.remove();
  cards.delete(id);
}

// Draws the cards near the viewport: builds the ones that come into reach,
// refreshes the ones whose record changed and drops the ones out of reach.
function drawWindow(animateAll) {
  const list = $('#list');
  const order = listView.order;
  const offs = listOffsets();
  if (!listView.above) {
    // Empty boxes would shrink to nothing in the overflowing column.
    listView.above = el('div', {hidden: true});
    listView.below = el('div', {hidden: true});
    listView.above.style.flexShrink = listView.below.style.flexShrink = '0';
  }
  if (list.firstChild !== listView.above) list.insertBefore(listView.above, list.firstChild);
  const view = list.clientHeight || window.innerHeight;
  const top = list.scrollTop;
  const reach = Math.max(view, 400);
  let from = order.length ? indexAt(offs, top - reach) : 0;
  let to = order.length ? indexAt(offs, top + view + reach) : -1;
  // The card holding the keyboard focus stays, so Tab goes on from it.
  const focused = document.activeElement && document.activeElement.closest &&
      document.activeElement.closest('#list .card');
  if (focused) {
    const at = order.indexOf(focused.dataset.id, Math.max(0, from - 50));
    if (at >= 0 && at <= to + 50) {
      from = Math.min(from, at);
      to = Math.max(to, at);
    }
  }
  const keep = new Set(order.slice(from, to + 1));
  for (const id of Array.from(cards.keys())) {
    if (!keep.has(id)) forgetCard(id);
  }
  let prev = listView.above;
  for (let i = from; i <= to; i++) {
    const id = order[i];
    const job = state.jobs.get(id);
    if (!job) continue;
    let card = cards.get(id);
    if (!card) {
      card = buildCard(job);
      // Only a job that just came into the list, or a fresh list, slides in;
      // a card drawn because the list scrolled to it appears as it is.
      if (!animateAll && !listView.entered.has(id)) card.style.animation = 'none';
      cards.set(id, card);
      listObserver().observe(card);
    }
    if (card.rec !== job) updateCard(card, job);
    if (prev.nextSibling !== card) list.insertBefore(card, prev.nextSibling);
    prev = card;
  }
  if (prev.nextSibling !== listView.below) list.insertBefore(listView.below, prev.nextSibling);
  // Each spacer is one more flex item, so it stands for one gap less.
  const end = order.length;
  spacer(listView.above, from > 0 ? offs[from] - LIST_GAP : 0);
  spacer(listView.below, to + 1 < end ? offs[end] - offs[to + 1] - LIST_GAP : 0);
  listView.entered.clear();
}

// Writes only what differs: a value written again, even unchanged, still
// sends the page through style and layout on every pass.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function spacer(box, height) {
  const css = height > 0 ? height + 'px' : '';
  if (box.style.height === css) return;
  box.hidden = !css;
  box.style.height = css;
}

function renderEmpty() {
  const empty = $('#empty');
  if (empty.hidden !== listView.order.length > 0) empty.hidden = listView.order.length > 0;
  setText($('#empty h2'), state.jobs.size === 0 ? 'Nothing here yet' : 'Nothing in this list');
}

function scheduleList() {
  if (listView.frame) return;
  listView.frame = requestAnimationFrame(flushList);
  // A hidden window gets no frames; the counters still follow.
  listView.timer = setTimeout(flushList, 250);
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
      arrival(id);
      listView.shown.set(id, createdOf(job));
      add.push(id);
      if (was === undefined) listView.entered.add(id);
    }
    if (!job) {
      listView.seq.delete(id);
      listView.heights.delete(id);
    }
  }
  if (drop.size || add.length) {
    if (drop.size) listView.order = listView.order.filter((id) => !drop.has(id));
    if (add.length > 32) {
      listView.order.push(...add);
      listView.order.sort((a, b) => (listBefore(a, b) ? -1 : listBefore(b, a) ? 1 : 0));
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
  for (const map of [listView.seq, listView.heights]) {
    for (const id of Array.from(map.keys())) {
      if (!state.jobs.has(id)) map.delete(id);
    }
  }
  for (const id of state.jobs.keys())
    arrival(id);
  const visible = sortedJobs().filter((j) => inFilter(j, state.filter));
  listView.order = visible.map((j) => j.id);
  listView.shown = new Map(visible.map((j) => [j.id, createdOf(j)]));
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

function renderOne(job) {
  listView.dirty.add(job.id);
  scheduleList();
}

function renderRemoved(id) {
  listView.dirty.add(id);
  scheduleList();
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
