// ---------------------------------------------------------------------------
// Browser extension dialog
// ---------------------------------------------------------------------------

const ext = {
  target: null,
  added: null,
  mode: null,
  // The last add for the target failed: no window opened, nothing copied.
  failed: false
};

const SEEN_WINDOW_MS = 2592000000;  // 30 days

const BROWSER_STYLE = new Map([
  ['chrome', ['C', 'linear-gradient(135deg,#ea4335,#fbbc05 50%,#34a853)']],
  ['edge', ['E', 'linear-gradient(135deg,#0c59a4,#36c3f0)']],
  ['brave', ['B', 'linear-gradient(135deg,#fb542b,#f0612f)']],
  ['operagx', ['GX', 'linear-gradient(135deg,#fa1e4e,#a7003a)']],
  ['opera', ['O', 'linear-gradient(135deg,#ff1b2d,#a70014)']],
  ['vivaldi', ['V', 'linear-gradient(135deg,#ef3939,#b31a1a)']],
]);

const DEV_MODE_WHERE = new Map([
  ['edge', 'switch at the bottom of the left menu'],
  ['chrome', 'switch at the top right'],
  ['brave', 'switch at the top right'],
  ['operagx', 'switch at the top right'],
  ['opera', 'switch at the top right'],
  ['vivaldi', 'switch at the top right'],
]);

// Every Chromium-family browser opens this address from its address bar.
const CHROMIUM_EXT_PAGE = 'chrome://extensions';

function seenRecently(b) {
  const t = Number(b && b.lastSeen) || 0;
  return t > 0 && Date.now() - t < SEEN_WINDOW_MS;
}

function browsersOf(answer) {
  const list = answer && Array.isArray(answer.browsers) ? answer.browsers : [];
  return list.filter((b) => b && typeof b === 'object');
}

function openExt(browser) {
  ext.target = browser || null;
  ext.added = null;
  ext.failed = false;
  $('#extOverlay').hidden = false;
  return renderExt();
}

function browserLogo(b) {
  const name = String(b.name || '');
  const style = BROWSER_STYLE.get(b.id);
  const logo = el('div', {class: 'br-logo', text: style ? style[0] : Array.from(name)[0] || ''});
  logo.style.background = style ? style[1] : 'var(--grad)';
  return logo;
}

function browserRow(b) {
  const seen = seenRecently(b);
  const active = ext.target && ext.target.id === b.id;
  const add = () => quietly(addTo(b, 'auto'));
  return el(
      'div', {class: active ? 'br-row active' : 'br-row'}, browserLogo(b),
      el('div', {class: 'br-name'}, el('b', {text: String(b.name || '')}),
         seen ? el('small', {class: 'ok', text: '✓ Added'}) : el('small', {text: 'Not added yet'})),
      b.storeUrl ? el('button', {
        class: 'btn btn-sm btn-ghost',
        title: 'Full version with every site, added in developer mode',
        text: 'Full version',
        on: {click: () => quietly(addTo(b, 'dev'))},
      }) :
                   null,
      seen ?
          el('button', {class: 'btn btn-sm', on: {click: add}}, icon('retry'), 'Add again') :
          el('button', {class: 'btn btn-sm btn-primary', on: {click: add}}, icon('puzzle'), 'Add'));
}

// The extension-seen handler passes the id of the browser that checked in.
function renderExt(addedId) {
  if (addedId !== undefined) ext.added = addedId === null ? null : String(addedId);
  const body = $('#extBody');
  return call('browser_list')
      .then(
          (answer) => {
            const browsers = browsersOf(answer);
            const dir = answer && typeof answer.extensionDir === 'string' && answer.extensionDir ?
                answer.extensionDir :
                null;
            fill(
                body, el('p', {
                  class: 'ext-intro',
                  text:
                      'Get a Download button on every video and “Download with ZORV” in the right-click menu. Pick your browser:',
                }),
                browsers.length ?
                    el('div', {class: 'br-list'}, browsers.map(browserRow)) :
                    el('div', {class: 'note'}, icon('alert'), el('span', {
                         text:
                             'No supported browser found (Chrome, Edge, Brave, Opera, Opera GX, Vivaldi). Install one, or add the folder below by hand.',
                       })),
                ext.target || !browsers.length ? stepsBox(ext.target, dir, !ext.failed) : null,
                el('p', {
                  class: 'ext-foot',
                  text:
                      'Browsers only install store extensions by themselves, so these few clicks are needed once. The button is stored with ZORV and updates together with the app.',
                }));
          },
          (e) => {
            fill(body, el('div', {class: 'err-box'}, icon('alert'), el('span', {text: e})));
          });
}

function waitLine(b) {
  const name = String(b.name || '');
  if (ext.added !== null && ext.added === b.id) {
    return el(
        'div', {class: 'ext-wait ok'}, icon('check'),
        el('span', {text: 'Added to ' + name + '! The ZORV button is ready.'}));
  }
  return el(
      'div', {class: 'ext-wait'}, el('i', {class: 'spinner'}),
      el('span', {text: 'Waiting for ' + name + '…'}));
}

function storeSteps(b) {
  const name = String(b.name || '');
  return el(
      'div', {class: 'ext-steps'},
      el('h4', {text: 'Finish in ' + name + ' — the store page just opened'}),
      el('ol', null,
         el('li', null, 'Click ', el('b', {text: b.id === 'edge' ? 'Get' : 'Add to Chrome'})),
         el('li', null, 'Confirm with ', el('b', {text: 'Add extension'}))),
      waitLine(b));
}

function folderStep() {
  const nb = '\u00a0';
  if (IS_MAC) {
    return [
      'Press ', el('b', {text: 'Copy folder path'}), ' below, then in the folder window press ',
      el('b', {text: '⌘' + nb + '+' + nb + 'Shift' + nb + '+' + nb + 'G'}), ', ',
      el('b', {text: '⌘' + nb + '+' + nb + 'V'}), ', ', el('b', {text: 'Return'}), ', ',
      el('b', {text: 'Select'})
    ];
  }
  return [
    'Press ', el('b', {text: 'Copy folder path'}), ' below, then in the folder window ',
    el('b', {text: 'Ctrl + V'}), ', ', el('b', {text: 'Enter'}), ', ',
    el('b', {text: 'Select Folder'})
  ];
}

// `opened`: the add for `b` went through, so its window is open and the
// address copied; after a failed add the steps are the ones done by hand.
function stepsBox(b, dir, opened = true) {
  const started = !!b && opened;
  if (started && ext.mode === 'store') return storeSteps(b);
  const nb = '\u00a0';
  const name = b ? String(b.name || '') : 'your browser';
  const address = String((b && b.extUrl) || CHROMIUM_EXT_PAGE).replace(/\/$/, '');
  const where = (b && DEV_MODE_WHERE.get(b.id)) || 'switch on the extensions page';
  const copyAddress = () => call('copy_text', {
                              text: address
                            }).then(() => toast(address + ' copied', {icon: 'paste'}), () => {});
  const copyFolder = () => call('copy_extension_path')
                               .then(() => toast('Folder path copied', {icon: 'paste'}), () => {});
  return el(
      'div', {class: 'ext-steps'},
      el('h4', {
        text: started ? 'Finish in ' + name + ' — a new window just opened' :
                        'Add it by hand' + (b ? ' in ' + name : '')
      }),
      el('ol', null,
         started ?
             el('li', null, 'In its address bar press ', el('b', {text: MOD + nb + '+' + nb + 'V'}),
                ' and ', el('b', {text: IS_MAC ? 'Return' : 'Enter'}),
                el('small', {text: ' — opens ' + address + ' (already copied)'})) :
             el('li', null, 'Open ', el('b', {text: address}), ' in ' + name),
         el('li', null, 'Turn on ', el('b', {text: 'Developer mode'}),
            el('small', {text: ' (' + where + ')'})),
         el('li', null, 'Click ', el('b', {text: 'Load unpacked'})),
         // The folder step names the "Copy folder path" button shown only
         // with a folder.
         dir ? el('li', null, folderStep()) : null),
      el('div', {class: 'ext-path'}, el('code', {text: address}),
         el('button', {class: 'btn btn-sm', on: {click: copyAddress}}, icon('paste'),
            'Copy address')),
      dir ? el('div', {class: 'ext-path'}, el('code', {text: dir, title: dir}),
               el('button', {class: 'btn btn-sm', on: {click: copyFolder}}, icon('paste'),
                  'Copy folder path'),
               el('button', {
                 class: 'btn btn-sm btn-ghost',
                 on: {click: () => quietly(call('open_extension_folder'))},
               },
                  icon('folder'), 'Open')) :
            null,
      started ? waitLine(b) : null);
}

function addTo(b, mode) {
  ext.target = b;
  ext.added = null;
  ext.failed = false;
  return call('add_to_browser', {id: b.id, mode})
      .then(
          (answer) => {
            if (answer && typeof answer.mode === 'string') ext.mode = answer.mode;
          },
          (e) => {
            ext.failed = true;
            toast(e, {err: true});
          })
      .then(() => renderExt());
}

async function maybePromptExtension() {
  const s = state.settings;
  if (!s || s.extPrompted === true) return;
  try {
    await saveSettings({extPrompted: true});
  } catch (e) {
    // Asked at most once in any case: a failed save is not retried.
  }
  let answer;
  try {
    answer = await call('browser_list');
  } catch (e) {
    return;
  }
  const browsers = browsersOf(answer);
  if (browsers.length > 0 && !browsers.some(seenRecently) && !state.addOpen) {
    quietly(openExt(null));
  }
}
