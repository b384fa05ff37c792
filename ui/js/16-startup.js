// ---------------------------------------------------------------------------
// Start-up and wiring
// ---------------------------------------------------------------------------

function macText() {
  // Voice search exists only in the Windows build; here it could only fail.
  $('#searchMic').hidden = true;
  if (!IS_MAC) return;
  document.documentElement.classList.add('mac');
  for (const k of document.querySelectorAll('kbd')) {
    if (k.textContent.trim() === 'Ctrl') k.textContent = '⌘';
  }
  $('#btnPaste').title = 'Paste (⌘V)';
  $('#searchMic').hidden = true;
  const rows = [
    [
      '#sAutoText', 'Open at login',
      'Starts quietly in the menu bar so the browser button always works.'
    ],
    ['#sTrayText', 'Keep running in the menu bar when closed', null],
    [
      '#sCookiesText', 'Use my browser login',
      'For private/age-restricted videos. The ZORV extension does this automatically. Chrome-based browsers ask once for your Mac password (Keychain); Safari needs Full Disk Access for ZORV.'
    ],
  ];
  for (const [sel, title, small] of rows) {
    const row = $(sel);
    if (!row) continue;
    const b = $('b', row);
    if (b) b.textContent = title;
    const s = $('small', row);
    if (small && s) s.textContent = small;
  }
  const cookies = $('#sCookies');
  if (cookies && !cookies.querySelector('option[value="safari"]')) {
    cookies.appendChild(el('option', {value: 'safari', text: 'Safari'}));
  }
}

function isOpen(sel) { return !$(sel).hidden; }

function closeOverlay(overlay) {
  if (overlay.id === 'setup') return;
  if (overlay.id === 'addOverlay') {
    closeAdd();
  } else if (overlay.id === 'playOverlay') {
    closePlayer();
  } else if (overlay.id === 'confirmOverlay') {
    if (confirmOpen) confirmOpen(null);
  } else {
    overlay.hidden = true;
  }
}

function onKeyDown(e) {
  const key = e.key;
  if (key === 'Escape') {
    // The dialog on top, the one the user sees; a player in full screen
    // leaves full screen first.
    const top = topDialog();
    if (top && !(top.id === 'playOverlay' && document.fullscreenElement)) closeOverlay(top);
    return;
  }
  if (!modKey(e)) return;
  const k = key.toLowerCase();
  if ((k === 'k' || k === 'f') && !topDialog()) {
    e.preventDefault();
    openSearch();
  } else if (k === 'v') {
    const target = e.target;
    const inField = target && target.closest && target.closest('input, textarea, select');
    if (!inField && !isOpen('#addOverlay') && !isOpen('#setOverlay') && !isOpen('#extOverlay')) {
      e.preventDefault();
      pasteAndGo();
    }
  }
}

function wireDrop() {
  const drop = $('#drop');
  let depth = 0;
  window.addEventListener('dragenter', (e) => {
    e.preventDefault();
    depth++;
    drop.classList.add('on');
  });
  window.addEventListener('dragleave', () => {
    depth--;
    if (depth <= 0) {
      depth = 0;
      drop.classList.remove('on');
    }
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    drop.classList.remove('on');
    const data = e.dataTransfer;
    const text = data ? (data.getData('text/uri-list') || data.getData('text/plain')) : '';
    if (text) addFromText(text);
  });
}

function wire() {
  macText();

  addUI.overlay = $('#addOverlay');
  addUI.body = $('#addBody');
  addUI.foot = $('#addFoot');

  $('#nav').addEventListener('click', (e) => {
    const item = e.target.closest('.nav-item');
    if (item) setFilter(item.dataset.filter);
  });

  wireSearch();
  wireVoice();
  wireFollow();

  $('#urlForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = $('#urlInput');
    const text = input.value.trim();
    if (!text) {
      pasteAndGo();
      return;
    }
    input.value = '';
    addFromText(text);
  });

  const click = (sel, fn) => $(sel).addEventListener('click', fn);
  click('#btnPaste', () => pasteAndGo());
  click('#btnResumeAll', () => quietly(call('resume_all')));
  click('#btnConvertFile', () => convertLocalFile());
  $('#afterDone').addEventListener('change', (e) => {
    const value = e.target.value;
    e.target.closest('.when-done').classList.toggle('on', value !== '');
    quietly(saveSettings({afterDone: value}));
  });
  click('#btnPauseAll', () => quietly(call('pause_all')));
  click('#btnClear', () => quietly(call('clear_finished')));
  click('#btnFolder', () => showError(call('open_folder', {id: null})));
  click('#btnExtension', () => openExt(null));
  click('#btnSettings', () => openSettings());
  click('#btnUpdateNow', () => installUpdate());
  click('#btnUpdateLater', () => {
    $('#updateBanner').hidden = true;
  });
  click('#setupRetry', () => runSetup());

  document.addEventListener('click', (e) => {
    const closer = e.target.closest('[data-close]');
    const overlay = closer && closer.closest('.overlay');
    if (overlay) closeOverlay(overlay);
  });
  for (const id of ['addOverlay', 'setOverlay', 'extOverlay', 'convOverlay', 'playOverlay']) {
    const overlay = document.getElementById(id);
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) closeOverlay(overlay);
    });
  }

  wireDialogs();
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keydown', onListKey);
  wireDrop();
  window.addEventListener('focus', () => setTimeout(checkClipboard, 150));
  document.addEventListener('contextmenu', (e) => {
    const t = e.target;
    if (!(t && t.closest && t.closest('input, textarea, .card-err, .err-box'))) e.preventDefault();
  });

  wireSettings();
}

function onAutoUpdate(p) {
  const payload = p || {};
  const phase = payload.phase;
  if (phase === 'error') {
    // A failed check says nothing; but an update the page shows as under way
    // has ended, and the banner must not go on claiming a download.
    if (!ver.updating) return;
    ver.updating = null;
    renderSideVer();
    const banner = $('#updateBanner');
    if (banner.hidden) return;
    const now = $('#btnUpdateNow');
    now.textContent = 'Try again';
    now.disabled = false;
    now.hidden = false;
    $('#updateText').textContent = 'Update failed: ' + String(payload.error || '');
    return;
  }
  const version = String(payload.version === undefined ? '' : payload.version);
  if (phase === 'download') {
    ver.updating = 'Downloading v' + version;
  } else if (phase === 'waiting') {
    ver.updating = 'v' + version + ' ready';
  } else {
    ver.updating = 'Installing…';
  }
  renderSideVer();
  const now = $('#btnUpdateNow');
  $('#updateBanner').hidden = false;
  now.disabled = false;
  const text = $('#updateText');
  if (phase === 'download') {
    text.textContent = 'Downloading ZORV ' + version + '…';
    now.hidden = true;
  } else if (phase === 'waiting') {
    text.textContent = 'ZORV ' + version +
        ' is ready. It installs by itself when your downloads finish (they continue afterwards).';
    now.textContent = 'Install now';
    now.hidden = false;
  } else if (phase === 'install') {
    text.textContent = 'Installing ZORV ' + version +
        '… the app restarts in a moment and your downloads continue.';
    now.hidden = true;
  }
}

function onFollowsChanged(count) {
  const n = Number(count) || 0;
  toast(n + ' new video' + (n > 1 ? 's' : '') + ' from channels you follow', {icon: 'bell'});
  if (state.view === 'follow') renderFollows();
}

function onExtensionSeen(browser) {
  const b = browser || {};
  toast('ZORV button added to ' + (b.name || ''), {icon: 'puzzle'});
  if (isOpen('#extOverlay')) renderExt(b.id);
}

function onUpdateProgress(p) {
  const received = Number(p && p.received) || 0;
  const total = Number(p && p.total) || 0;
  $('#updateText').textContent = 'Downloading update… ' +
      (total ? Math.floor((received * 100) / total) + '%' : fmtBytes(received));
}

function isJob(j) { return j !== null && typeof j === 'object' && typeof j.id === 'string'; }

function whatsNew() {
  const last = (state.settings && state.settings.lastVersion) || '';
  if (last === state.version) return;
  if (last) {
    const info = ver.info;
    const notes =
        info && info.app && info.app.latest && cmpVer(info.app.latest, state.version) === 0 ?
        info.app.notes :
        null;
    toast('ZORV updated to v' + state.version, {
      icon: 'up',
      timeout: 15000,
      sub: notes || 'From v' + last,
    });
  }
  quietly(saveSettings({lastVersion: state.version}));
}

async function init() {
  try {
    wire();
    const takeJob = (job) => {
      if (!isJob(job) || state.removedJobs.has(job.id)) return;
      state.jobs.set(job.id, job);
      renderOne(job);
    };
    const takeRemoved = (payload) => {
      const id = String(payload);
      state.removedJobs.delete(id);
      state.removedJobs.add(id);
      if (state.removedJobs.size > REMOVED_KEPT) {
        state.removedJobs.delete(state.removedJobs.values().next().value);
      }
      state.jobs.delete(id);
      renderRemoved(id);
    };
    await listen('job', (e) => takeJob(e.payload));
    await listen('job-removed', (e) => takeRemoved(e.payload));
    // A whole-list action sends its records as one list.
    await listen('jobs', (e) => {
      if (Array.isArray(e.payload)) e.payload.forEach(takeJob);
    });
    await listen('jobs-removed', (e) => {
      if (Array.isArray(e.payload)) e.payload.forEach(takeRemoved);
    });
    await listen('all-done', (e) => allDone(e.payload));
    await listen('follows-changed', (e) => onFollowsChanged(e.payload));
    quietly(updateFollowCount());
    await listen('tools', (e) => onToolProgress(e.payload));
    await listen('external-add', () => {
      if (state.ready) takePending();
    });
    await listen('auto-update', (e) => onAutoUpdate(e.payload));
    await listen('extension-seen', (e) => onExtensionSeen(e.payload));
    await listen('update-progress', (e) => onUpdateProgress(e.payload));

    const st = await call('get_state');
    state.settings = st.settings;
    const after = (st.settings && st.settings.afterDone) || '';
    $('#afterDone').value = after;
    $('.when-done').classList.toggle('on', after !== '');
    state.version = st.version;
    state.bridgePort = st.bridgePort;
    state.ready = st.ready;
    for (const job of st.jobs || []) {
      if (isJob(job)) state.jobs.set(job.id, job);
    }
    renderList();

    if (!state.ready) {
      runSetup();
    } else {
      takePending();
      setTimeout(checkClipboard, 400);
      setTimeout(maybePromptExtension, 1500);
    }
    renderSideVer();
    // The first frame with the list drawn: a start-up benchmark reads it
    // afterwards, since anything it asks the page itself comes later.
    requestAnimationFrame(() => performance.mark('list-shown'));
  } catch (err) {
    // Fixed to the window's bottom edge: the body does not scroll, so text
    // added after the page would be out of sight.
    document.body.appendChild(el('pre', {class: 'start-fail', text: errorText(err)}));
    return;
  }
  setTimeout(() => {
    loadVersions().catch(() => {}).then(whatsNew);
  }, 2500);
  setInterval(() => quietly(loadVersions()), 21600000);
}

init();
