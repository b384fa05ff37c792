// ---------------------------------------------------------------------------
// Following view
// ---------------------------------------------------------------------------

async function followChannel(url, kind, button) {
  if (button) button.disabled = true;
  const reading = toast('Reading the channel…', {icon: 'bell', timeout: 30000});
  try {
    const added = await call('follow_add', {url, kind});
    toast('Following ' + String((added && added.name) || ''), {
      sub: 'New videos will download by themselves.',
      icon: 'bell',
      actions: [{label: 'See list', fn: () => openFollow()}],
    });
    if (state.view === 'follow') {
      await renderFollows();
    } else {
      await updateFollowCount();
    }
  } catch (e) {
    if (button) button.disabled = false;
    toast(e, {err: true});
  } finally {
    reading.remove();
  }
}

function openFollow() {
  switchView('follow', 'following');
  return renderFollows();
}

async function updateFollowCount() {
  let list;
  try {
    list = await call('follow_list');
  } catch (e) {
    list = [];
  }
  if (!Array.isArray(list)) list = [];
  list = list.filter((f) => f && typeof f === 'object');
  $('#c-follow').textContent = list.length ? String(list.length) : '';
  return list;
}

function followRow(f) {
  const name = String(f.name || '');
  const first = Array.from(name.trim())[0];
  const parts = [f.kind === 'audio' ? 'Audio only' : 'Videos'];
  if (Number(f.lastCheck) > 0) parts.push('checked ' + ago(Number(f.lastCheck) / 1000));
  parts.push(Number(f.downloaded) > 0 ? Number(f.downloaded) + ' downloaded' : 'nothing new yet');
  const url = String(f.url || '');
  return el(
      'div', {class: 'frow'},
      el('div', {class: 'fav avatar', text: first ? first.toUpperCase() : '?'}),
      el('div', {class: 'ftext'}, el('b', {text: name}),
         el('div', null, el('small', {class: 'flink', text: url, title: url})),
         el('div', null, el('small', {class: 'fstat', text: parts.join(' · ')})),
         f.error ? el('div', null, el('small', {class: 'ferr err', text: String(f.error)})) : null),
      el('div', {class: 'card-actions'},
         actionBtn('external', 'Open channel', () => quietly(call('open_url', {url}))),
         actionBtn(
             'trash', 'Stop following',
             () => call('follow_remove', {id: f.id}).then(() => renderFollows(), () => {}),
             'danger')));
}

async function renderFollows() {
  const list = await updateFollowCount();
  const box = $('#followList');
  if (list.length === 0) {
    fill(
        box,
        emptyBlock(
            'bell', 'Not following anyone yet',
            'Paste a YouTube channel link above — or press the bell on a search result.'));
    return;
  }
  const sorted =
      list.slice().sort((a, b) => String(a.name || '').localeCompare(String(b.name || '')));
  fill(box, sorted.map(followRow));
}

function wireFollow() {
  $('#followForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    const input = $('#followInput');
    const text = input.value.trim();
    if (!isUrl(text)) {
      toast('Paste the link of a channel, e.g. https://www.youtube.com/@name', {err: true});
      return;
    }
    const button = $('#btnFollow');
    button.disabled = true;
    await followChannel(text, $('#followKind').value);
    button.disabled = false;
    input.value = '';
    renderFollows();
  });
  $('#btnFollowCheck').addEventListener('click', async () => {
    const button = $('#btnFollowCheck');
    button.disabled = true;
    let n = 0;
    try {
      n = Number(await call('follow_check')) || 0;
    } catch (e) {
      toast(e, {err: true});
      n = 0;
    }
    button.disabled = false;
    toast(n > 0 ? n + ' new video' + (n > 1 ? 's' : '') + ' added' : 'Nothing new', {icon: 'bell'});
    renderFollows();
  });
}
