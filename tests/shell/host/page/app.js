'use strict';

// The shell test host's own page: just enough to prove the bridge, events
// and the player's listener without the product's page.
const shellApi = window.__KQZ__;
const invoke = shellApi.invoke;
const listen = shellApi.listen;

function $(selector, root) { return (root || document).querySelector(selector); }

function logLine(text) {
  const list = $('#eventLog');
  const item = document.createElement('li');
  item.textContent = text;
  list.appendChild(item);
  while (list.children.length > 20)
    list.removeChild(list.firstChild);
}

async function start() {
  const state = $('#bridgeState');
  try {
    await listen('notice', (e) => logLine(String(e.payload)));
    state.textContent = 'Bridge ready';
    const answer = await invoke('ping', {});
    logLine('ping: ' + JSON.stringify(answer));
  } catch (err) {
    state.textContent = typeof err === 'string' ? err : String(err);
  }
}

start();
