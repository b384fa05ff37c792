// ---------------------------------------------------------------------------
// Playlist, file and page-links forms
// ---------------------------------------------------------------------------

// A playlist's reading gives 0 for an entry whose length it does not know.
function knownLength(seconds) {
  const v = Number(seconds);
  return seconds !== null && Number.isFinite(v) && v > 0 ? v : null;
}

function countText(n) { return n + (n === 1 ? ' item' : ' items'); }

function addedText(n) { return n === 1 ? '1 download added' : n + ' downloads added'; }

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
            tagEl(countText(entries.length)), summary.uploader ? tagEl(summary.uploader) : null)));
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
                       el('span', {class: 'muted', text: fmtTime(knownLength(entry.duration))}));
  });

  function download() {
    const audio = sel.kind === 'audio';
    const items = entries.filter((e, i) => ticked[i] && !e.isList)
                      .map((e) => ({
                             url: e.url,
                             title: orNull(e.title),
                             thumbnail: orNull(e.thumbnail),
                             site: orNull(summary.site),
                             duration: knownLength(e.duration),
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
              toast(addedText(items.length), {sub: listTitle, icon: 'download'});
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
  // Download and Schedule share one add: while it runs (Download greyed),
  // neither starts another.
  const start = (startAt) => {
    if (dl.disabled) return;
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
  // A page often links one address twice (its picture and its title); ticks
  // go by address, so each address gets one row, named by the first text.
  const byUrl = new Map();
  for (const l of Array.isArray(ctx.links) ? ctx.links : []) {
    if (!l || typeof l.url !== 'string' || !isUrl(l.url)) continue;
    const text = typeof l.text === 'string' ? l.text : '';
    const had = byUrl.get(l.url);
    if (!had) {
      byUrl.set(l.url, {url: l.url, text, type: linkType(l.url)});
    } else if (!had.text) {
      had.text = text;
    }
  }
  const links = Array.from(byUrl.values());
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
              toast(addedText(items.length), {icon: 'download'});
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
