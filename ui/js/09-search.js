// ---------------------------------------------------------------------------
// Views: the main area shows the download list, the search view or the
// following view; the side bar marks the one shown.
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
    // Focus coming back to the text just searched (a search from the link
    // field focuses the box) would cover its results; typing, a click or
    // the arrow keys still open the box.
    if (q !== '' && q === searchState.query) return;
    renderSugg(q);
    if (q !== '' && q !== sugg.q) fetchSugg(q);
  });
  input.addEventListener('click', () => {
    if ($('#searchSugg').hidden) renderSugg(input.value.trim());
  });
  input.addEventListener('blur', () => setTimeout(shutSugg, 120));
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
