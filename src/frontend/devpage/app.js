// Development page: exercises the bridge until the real interface is embedded.
const bridge = window.nbrBridge;
const pending = new Map();
let nextId = 1;

bridge.onReply = (text) => {
  const reply = JSON.parse(text);
  const entry = pending.get(reply.id);
  if (!entry) return;
  pending.delete(reply.id);
  if (reply.ok) entry.resolve(reply.result); else entry.reject(new Error(reply.error));
};

const events = [];
bridge.onEvent = (text) => {
  const event = JSON.parse(text);
  events.push(event);
  const li = document.createElement('li');
  li.textContent = `${event.name}: ${JSON.stringify(event.data)}`;
  document.getElementById('events').append(li);
};

function call(method, ...args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    bridge.post(JSON.stringify({ id, method, args }));
  });
}

function callWithId(method, ...args) {
  const id = nextId++;
  const promise = new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    bridge.post(JSON.stringify({ id, method, args }));
  });
  return { id, promise };
}

function cancel(id) { bridge.post(JSON.stringify({ cancel: id })); }

const releaseKey = 'nbr-dev-release-webview-on-tray';
const visitsKey = 'nbr-dev-visits';

async function start() {
  const visits = Number(localStorage.getItem(visitsKey) || '0') + 1;
  localStorage.setItem(visitsKey, String(visits));
  document.getElementById('visits').textContent = String(visits);
  const release = localStorage.getItem(releaseKey) !== 'false';
  const box = document.getElementById('release');
  box.checked = release;
  box.addEventListener('change', () => {
    localStorage.setItem(releaseKey, String(box.checked));
    call('SetReleaseWebviewOnTray', bridge.windowName, box.checked);
  });
  document.getElementById('window-name').textContent = bridge.windowName;
  document.getElementById('titlebar').addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.target.tagName !== 'BUTTON') call('WindowStartDrag');
  });
  document.getElementById('titlebar').addEventListener('dblclick', (e) => {
    if (e.target.tagName !== 'BUTTON') call('WindowToggleMaximise');
  });
  document.getElementById('minimise').onclick = () => call('WindowMinimise');
  document.getElementById('maximise').onclick = () => call('WindowToggleMaximise');
  document.getElementById('close').onclick = () => call('WindowClose');
  const trayError = new URLSearchParams(location.search).has('nbr-tray-error');
  await call('CompleteWindowStartup', bridge.windowName, release);
  document.getElementById('status').textContent = trayError ? 'ready (tray error)' : 'ready';
}

window.nbrDev = { call, callWithId, cancel, events, pending };
start().catch((e) => { document.getElementById('status').textContent = 'error: ' + e.message; });
