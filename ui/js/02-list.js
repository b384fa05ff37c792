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
