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
