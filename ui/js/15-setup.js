// ---------------------------------------------------------------------------
// First-run setup
// ---------------------------------------------------------------------------

const setupRows = new Map();

function toolRow(id) {
  let row = setupRows.get(id);
  if (row) return row;
  const label = el('b');
  const stateText = el('span');
  const filling = el('i');
  const node =
      el('div', {class: 'tool-row'}, el('div', null, label, stateText),
         el('div', {class: 'bar'}, filling));
  row = {node, label, stateText, filling};
  setupRows.set(id, row);
  $('#setupTools').appendChild(node);
  return row;
}

function onToolProgress(p) {
  if (!p || typeof p !== 'object') return;
  const row = toolRow(versionText(p.id));
  row.label.textContent = versionText(p.name) + ' ' + versionText(p.version);
  const done = p.phase === 'done';
  const received = Number(p.received) || 0;
  const total = Number(p.total) || 0;
  const percent = done ? 100 : total ? Math.min(100, (received * 100) / total) : 0;
  row.filling.style.width = percent + '%';
  row.node.classList.toggle('done', done);
  let text;
  if (done) {
    text = 'Ready';
  } else if (p.phase === 'verify') {
    text = 'Checking…';
  } else if (p.phase === 'install') {
    text = 'Installing…';
  } else {
    // Nothing received yet leaves just the size, not " / 3.0 MB".
    const got = fmtBytes(received);
    text = got && total ? got + ' / ' + fmtBytes(total) : got || fmtBytes(total);
  }
  row.stateText.textContent = text;
}

function runSetup() {
  $('#setup').hidden = false;
  $('#setupErr').hidden = true;
  $('#setupRetry').hidden = true;
  return call('setup_tools')
      .then(
          () => {
            state.ready = true;
            $('#setup').hidden = true;
            // Hand-overs first, then links given here meanwhile, in turn.
            takePending().then(() => {
              const held = state.addOpen ? null : state.addQueue.shift();
              if (held) openAdd(held);
            });
            checkClipboard();
            setTimeout(maybePromptExtension, 800);
          },
          (e) => {
            const err = $('#setupErr');
            err.textContent = e;
            err.hidden = false;
            $('#setupRetry').hidden = false;
          });
}
