// ---------------------------------------------------------------------------
// Versions and updates
// ---------------------------------------------------------------------------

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

const TOOL_NAMES = new Map([
  ['yt-dlp', 'Video engine (yt-dlp)'],
  ['ffmpeg', 'FFmpeg'],
  ['deno', 'Deno (YouTube)'],
  ['aria2c', 'aria2 (Turbo)'],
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
