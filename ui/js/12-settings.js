// ---------------------------------------------------------------------------
// Settings dialog
// ---------------------------------------------------------------------------

const SCHEDULE_TIME = /^\d\d:\d\d$/;

// The native side takes the whole settings object, so saves run one after
// another, each over the answer of the one before: two changes made close
// together both stay.
let settingsSaved = Promise.resolve();

function saveSettings(patch) {
  if (!state.settings) return Promise.reject('The settings are not loaded yet.');
  const run = settingsSaved.then(() => {
    const next = Object.assign({}, state.settings, patch);
    return call('save_settings', {settings: next}).then((saved) => {
      state.settings = saved;
      fillSettings(patch);
    });
  });
  settingsSaved = run.catch(() => {});
  return run;
}

function selectValue(sel, value) {
  // A value no option carries leaves the select without a selected option.
  $(sel).value = String(value);
}

// A text box the user is typing in keeps the text, unless the answer is to
// the very text it holds (then it shows that text as saved).
function fillText(sel, value, sent) {
  const box = $(sel);
  if (document.activeElement === box && box.value !== sent) return;
  box.value = value;
}

// `patch` is the change whose answer this is, if any.
function fillSettings(patch) {
  const s = state.settings;
  if (!s) return;
  const sent = patch || {};
  $('#sDirText').textContent = String(s.downloadDir || '');
  selectValue('#sMax', s.maxConcurrent);
  const limit = String(Number(s.speedLimitKb) || 0);
  const limits = Array.from($('#sLimit').options, (o) => o.value);
  selectValue('#sLimit', limits.includes(limit) ? limit : '0');
  $('#sTurbo').checked = s.turbo === true;
  $('#sFolders').checked = s.autoFolders !== false;
  fillText('#sLater', s.scheduleTime || '02:00', sent.scheduleTime);
  selectValue('#sConn', Number(s.connections) || 16);
  $('#sConn').disabled = s.turbo !== true;
  selectValue('#sKind', s.defaultKind);
  selectValue('#sQuality', s.defaultQuality);
  selectValue('#sVfmt', s.videoFormat);
  selectValue('#sAfmt', s.audioFormat);
  $('#sH264').checked = s.preferH264 === true;
  fillText('#sSubs', String(s.subLangs || ''), sent.subLangs);
  selectValue('#sCookies', s.cookiesBrowser || '');
  $('#sQuick').checked = s.quickAdd === true;
  $('#sTray').checked = s.closeToTray === true;
  $('#sClip').checked = s.watchClipboard === true;
  const after = String(s.afterDone || '');
  selectValue('#afterDone', after);
  $('.when-done').classList.toggle('on', after !== '');
  $('#sBridge').textContent = state.bridgePort !== null && state.bridgePort !== undefined ?
      'Adds an ZORV button to Chrome, Edge, Brave and Opera. App link is active on port ' +
          state.bridgePort + '.' :
      'The browser link could not start (port in use). Restart ZORV.';
}

function openSettings() {
  fillSettings();
  $('#setOverlay').hidden = false;
  call('get_autostart').then((on) => {
    $('#sAuto').checked = on === true;
  }, () => {});
  quietly(loadVersions());
}

function wireSettings() {
  const change = (sel, fn) => $(sel).addEventListener('change', (e) => fn(e.target));
  // A refused save shows nothing: the control keeps the user's change until
  // the next fill.
  const save = (patch) => quietly(saveSettings(patch));

  $('#sDir').addEventListener('click', () => {
    call('pick_folder').then((path) => {
      if (typeof path === 'string' && path !== '') save({downloadDir: path});
    }, () => {});
  });
  change('#sMax', (t) => save({maxConcurrent: Number(t.value)}));
  change('#sLimit', (t) => save({speedLimitKb: Number(t.value)}));
  change('#sConn', (t) => save({connections: Number(t.value)}));
  const switches = [
    ['#sTurbo', 'turbo'], ['#sFolders', 'autoFolders'], ['#sH264', 'preferH264'],
    ['#sQuick', 'quickAdd'], ['#sTray', 'closeToTray'], ['#sClip', 'watchClipboard']
  ];
  for (const [sel, key] of switches)
    change(sel, (t) => save({[key]: t.checked}));
  change('#sLater', (t) => {
    if (SCHEDULE_TIME.test(t.value)) save({scheduleTime: t.value});
  });
  const defaults = [
    ['#sKind', 'defaultKind', 'kind'], ['#sQuality', 'defaultQuality', 'quality'],
    ['#sVfmt', 'videoFormat', 'vfmt'], ['#sAfmt', 'audioFormat', 'afmt']
  ];
  for (const [sel, key, remembered] of defaults) {
    change(sel, (t) => {
      state.session[remembered] = null;
      save({[key]: t.value});
    });
  }
  change('#sSubs', (t) => save({subLangs: String(t.value)}));
  change('#sCookies', (t) => save({cookiesBrowser: String(t.value)}));
  change('#sAuto', (t) => {
    call('set_autostart', {enabled: t.checked}).then((on) => {
      t.checked = on === true;
    }, (e) => toast(e, {err: true}));
  });
  $('#sGetExt').addEventListener('click', () => {
    $('#setOverlay').hidden = true;
    quietly(openExt(null));
  });
  for (const link of document.querySelectorAll('[data-url]')) {
    link.addEventListener('click', (e) => {
      e.preventDefault();
      quietly(call('open_url', {url: link.dataset.url}));
    });
  }

  $('#sEngineUpd').addEventListener('click', updateEngine);
  $('#sAppUpd').addEventListener('click', appUpdateButton);
  $('#sideVer').addEventListener('click', () => {
    openSettings();
    setTimeout(() => $('#secVersions').scrollIntoView({behavior: 'smooth', block: 'start'}), 120);
  });
}
