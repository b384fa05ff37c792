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
  // Before the tools are set up a link waits, as a hand-over does: a dialog
  // would open under the setup card and take its keyboard.
  if (state.addOpen || !state.ready) {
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

// A long path is cut in its middle: the last folder's name is what tells two
// folders apart, so it stays whole while the start gives way.
function showPath(span, dir) {
  const text = String(dir || '');
  const cut = text.replace(/\/+$/, '').lastIndexOf('/') + 1;
  span.replaceChildren(el('span', {class: 'path-head', text: text.slice(0, cut)}),
                       el('span', {class: 'path-tail', text: text.slice(cut)}));
  span.title = text;
}

function folderFoot(dirRef) {
  const path = el('span', {class: 'path'});
  showPath(path, dirRef.dir);
  const pick = () => call('pick_folder').then((dir) => {
    if (dir === null || dir === undefined) return;
    dirRef.dir = dir;
    addUI.selDir = dir;
    showPath(path, dir);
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

  // Download and Schedule share one add: while it runs (Download greyed),
  // neither starts another.
  const start = (startAt) => {
    if (!dl.disabled) startSingle(summary, ctx, sel, dirRef, cut, dl, startAt);
  };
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
    const p = partOf(cut.fields.from.value, cut.fields.to.value);
    if (!p) {
      toast(PART_HINT, {err: true});
      return;
    }
    section = p.section;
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
