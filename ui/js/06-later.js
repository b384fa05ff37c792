// ---------------------------------------------------------------------------
// Start later and after-done
// ---------------------------------------------------------------------------

// `now` only lets tests pin the clock.
function nextAt(hhmm, now) {
  const parts = String(hhmm || '02:00').split(':');
  const num = (p) => {
    const n = Number(p);
    return Number.isFinite(n) ? n : 0;
  };
  const h = num(parts[0]);
  const m = num(parts[1]);
  const base = now === undefined ? Date.now() : now;
  const at = new Date(base);
  at.setHours(h, m, 0, 0);
  if (at.getTime() - base <= 60000) {
    at.setDate(at.getDate() + 1);
    at.setHours(h, m, 0, 0);  // again, so a daylight-saving change keeps the clock time
  }
  return at.getTime();
}

function laterControl(onSchedule) {
  const box = el('span', {class: 'later-box'});
  const open = () => {
    const field =
        el('input', {type: 'time', class: 'time-input', value: setting('scheduleTime') || '02:00'});
    fill(
        box, field,
        el('button', {
          class: 'btn btn-sm',
          type: 'button',
          on: {click: () => onSchedule(nextAt(field.value))}
        },
           icon('clock'), 'Schedule'));
    field.focus();
  };
  fill(
      box,
      el('button', {
        class: 'btn btn-ghost',
        type: 'button',
        title: 'Start this download at a set time',
        on: {click: open}
      },
         icon('clock'), 'Later'));
  return box;
}

const AFTER_TEXT = {
  sleep: 'Going to sleep',
  shutdown: 'Shutting down',
  close: 'Closing ZORV'
};

function clearAfterDone() {
  const select = $('#afterDone');
  select.value = '';
  select.closest('.when-done').classList.remove('on');
  quietly(saveSettings({afterDone: ''}));
}

// The one running countdown ({timer, node}) or null. The engine says
// all-done each time the queue runs dry, so a second one can come while a
// countdown runs; it replaces that countdown, and Cancel or Now leaves no
// other one behind to act later.
let countdown = null;

// Milliseconds on the countdown's clock. A hidden window's timers are
// throttled to a tick every few seconds, so the countdown reads the time
// left from this clock instead of counting its ticks.
let countdownNow = () => performance.now();

function endCountdown() {
  if (!countdown) return;
  clearInterval(countdown.timer);
  countdown.node.remove();
  countdown = null;
}

function allDone(action) {
  if (typeof action !== 'string' || !Object.prototype.hasOwnProperty.call(AFTER_TEXT, action))
    return;
  endCountdown();
  const clock = countdownNow;
  const end = clock() + 30000;
  let left = 30;
  const line = document.createTextNode('');
  const showLeft = () => (line.textContent = AFTER_TEXT[action] + ' in ' + left + ' s');
  showLeft();
  const stop = () => {
    endCountdown();
    clearAfterDone();
  };
  const run = () => {
    const mine = countdown && countdown.node === node;
    stop();
    if (mine) showError(call('power_action', {action}));
  };
  const node =
      el('div', {class: 'toast'}, icon('power'),
         el('span', null, line, el('small', {text: 'All downloads are finished.'})),
         formBtn('Now', null, 'btn-sm btn-primary', run),
         formBtn('Cancel', null, 'btn-sm btn-ghost', stop));
  const box = $('#toasts');
  box.appendChild(node);
  countdown = {node, timer: null};
  countdown.timer = setInterval(() => {
    // Other notices may push this one out of the box; the countdown must stay
    // visible (and cancellable) for as long as it runs.
    if (!node.isConnected) box.appendChild(node);
    const now = Math.max(0, Math.ceil((end - clock()) / 1000));
    if (now !== left) {
      left = now;
      showLeft();
    }
    if (left <= 0) run();
  }, 250);
}
