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

  const part = () => partOf(fromIn.value, toIn.value);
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
        toast(PART_HINT, {err: true});
        return;
      }
      section = p.section;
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
