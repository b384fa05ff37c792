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

function shutSugg() {
  $('#searchSugg').hidden = true;
  $('#searchInput').setAttribute('aria-expanded', 'false');
  sugg.sel = -1;
}

// Closing on purpose (a search, a pick, Escape, voice) also drops the fetch
// of the last keystroke, whose answer would otherwise open the box again.
function hideSugg() {
  clearTimeout(sugg.timer);
  sugg.timer = null;
  sugg.req++;
  shutSugg();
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
    shutSugg();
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
    shutSugg();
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
