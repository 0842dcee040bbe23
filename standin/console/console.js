// The stand-in's operator console. Everything goes through the stand-in's test API:
//   /standin/state, /standin/cafes   the catalogue, the relay and what each café reported;
//   /standin/command                 a console command to the café's server over the relay,
//                                    answered with the server's answers;
//   /standin/relay                   the requests the café servers sent (shown in the log).
// The update progress and the seeding states are the café server's own answers to
// update_status and seeding_status, polled while its server is on the relay.
'use strict';

const POLL_MS = 1000;
const SEEDING_POLL_MS = 2000;
const COMMAND_TIMEOUT_MS = 10000;

const view = {
  cafes: [],      // from /standin/cafes
  games: [],      // the catalogue, from /standin/state
  updates: {},    // id -> the latest update_status entry of the chosen café
  seedings: {},   // id -> the latest seeding status text
  notificationsSeen: -1,
  account: null,  // the chosen café
};

function $(id) { return document.getElementById(id); }

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('data-')) e.setAttribute(k, v);
    else if (k === 'onclick') e.addEventListener('click', v);
    else e[k] = v;
  }
  for (const c of children) e.append(c);
  return e;
}

async function api(path, body) {
  const init = body === undefined ? {} : {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)};
  const r = await fetch(path, init);
  const text = await r.text();
  let value;
  try { value = JSON.parse(text); } catch (e) { throw new Error(path + ': ' + r.status + ' ' + text); }
  if (!r.ok) throw new Error(value.error || (path + ': HTTP ' + r.status));
  return value;
}

// ---------------------------------------------------------------------------------------------
// The log of answers

function log(kind, text) {
  const list = $('log');
  const time = new Date().toLocaleTimeString();
  list.prepend(el('li', {class: kind}, time + '  ' + text));
  while (list.children.length > 300) list.lastChild.remove();
}

function answerText(a) {
  const d = a.data;
  if (d && typeof d === 'object' && typeof d.message === 'string' && Object.keys(d).length === 1)
    return d.message;
  return JSON.stringify(d);
}

// Sends `action` with `data` to the chosen café's server; resolves with its answers ([] when
// none came). `answers` is how many to wait for (0: none expected).
async function command(action, data, answers = 1, quiet = false) {
  const cafe = view.account;
  if (!cafe) {
    if (!quiet) log('error', '✗ ' + action + ': the stand-in has no café');
    throw new Error('no café');
  }
  const body = {account: cafe, action: action, data: data, answers: answers,
                timeout_ms: COMMAND_TIMEOUT_MS};
  if (!quiet) log('notice', '→ ' + action + ' ' + JSON.stringify(data));
  let reply;
  try {
    reply = await api('/standin/command', body);
  } catch (e) {
    if (!quiet) log('error', '✗ ' + action + ': ' + e.message);
    throw e;
  }
  const list = reply.answers || [];
  if (!quiet) {
    for (const a of list) {
      log(a.status === 'success' ? 'answer' : 'error',
          '← ' + a.action + ' [' + (a.status || 'no status') + '] ' + answerText(a));
    }
    if (answers > 0 && !reply.complete) {
      log('error', '✗ ' + action + ': no answer within ' + COMMAND_TIMEOUT_MS / 1000 +
          ' s (the café server may not know this action)');
    } else if (answers === 0) {
      log('notice', '  ' + action + ' sent; it has no direct answer');
    }
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Cafés

function chosenCafe() { return view.cafes.find(c => c.account === view.account); }

function renderCafes() {
  const select = $('cafe-select');
  const names = view.cafes.map(c => c.account);
  if (select.options.length !== names.length ||
      names.some((n, i) => select.options[i].value !== n)) {
    select.replaceChildren(...names.map(n => el('option', {value: n}, n)));
  }
  if (!view.account || !names.includes(view.account)) view.account = names[0] || null;
  select.value = view.account || '';

  const body = $('cafes').tBodies[0];
  body.replaceChildren(...view.cafes.map(c => el('tr', {'data-cafe': c.account},
    el('td', {}, c.account), el('td', {}, c.server_code), el('td', {}, String(c.ovela_id)),
    el('td', {class: 'relay-state ' + (c.connected ? 'connected' : 'disconnected')},
       c.connected ? 'connected' : 'not connected'),
    el('td', {}, String(c.consoles)))));

  const cafe = chosenCafe();
  const state = $('relay-state');
  state.textContent = !cafe ? 'no café' :
      cafe.connected ? 'café server connected' : 'café server not connected';
  state.className = 'relay-state ' + (cafe && cafe.connected ? 'connected' : 'disconnected');
}

// ---------------------------------------------------------------------------------------------
// Games

const GAME_COMMANDS = [
  ['Download', 'game_download'], ['Repair', 'game_repair'], ['Update start', 'update_start'],
  ['Update stop', 'update_stop'], ['Update remove', 'update_remove'], ['Delete', 'game_delete'],
  ['Seed start', 'seed_start'], ['Seed stop', 'seed_stop'], ['Seeding status', 'seeding_status'],
];

function dataFor(action, id) {
  switch (action) {
    case 'game_download':
      return {pkg_id: id, local_path: $('download-path').value,
              auto_update: $('download-auto').checked ? 1 : 0,
              priority: parseInt($('download-priority').value, 10) || 0};
    case 'game_repair':
      return {pkg_id: id, repair_type: $('repair-type').value};
    case 'game_delete':
      return $('delete-files').checked ? {pkg_id: id, del_files: 1} : {pkg_id: id};
    default:
      return {pkg_id: id};
  }
}

async function gameCommand(action, id) {
  if (action === 'game_delete' &&
      !confirm('Delete game ' + id + (($('delete-files').checked) ? ' and its files' : '') + '?'))
    return;
  try {
    const answers = await command(action, dataFor(action, id));
    if (action === 'seeding_status') takeSeedings(answers);
    // The queue and the seeding state change with most commands: look again now.
    pollUpdates();
    pollSeedings();
  } catch (e) { /* logged */ }
}

async function publish(id) {
  try {
    const a = await api('/standin/publish', {id: id});
    log('answer', '← publish ' + id + ': version ' + a.version + ', ' + a.changed_file + ' changed');
  } catch (e) { log('error', '✗ publish ' + id + ': ' + e.message); }
  refresh();
}

function gameRow(g) {
  const body = $('games').tBodies[0];
  let row = body.querySelector('tr[data-game="' + g.id + '"]');
  if (row) return row;
  const commands = el('td', {class: 'commands'});
  for (const [label, action] of GAME_COMMANDS) {
    commands.append(el('button', {'data-action': action, onclick: () => gameCommand(action, g.id)},
                       label));
  }
  commands.append(el('button', {'data-action': 'publish', title: 'a new version in the cloud',
                                onclick: () => publish(g.id)}, 'Publish'));
  const bar = el('progress', {max: 100, value: 0});
  bar.hidden = true;
  row = el('tr', {'data-game': g.id},
    el('td', {}, String(g.id)), el('td', {class: 'name'}), el('td', {class: 'class'}),
    el('td', {class: 'cloud'}), el('td', {class: 'local'}),
    el('td', {class: 'update'}, bar, el('span', {class: 'progress-text'}),
       el('span', {class: 'update-error'})),
    el('td', {class: 'seeding'}), commands);
  body.append(row);
  return row;
}

function localOf(id) {
  const cafe = chosenCafe();
  return cafe ? (cafe.local || []).find(l => l.id === id) : undefined;
}

// The percentage at the front of a progress text ("42% 1.2M/3.0M"); null without one.
function percentOf(text) {
  const m = /^\s*(\d+)%/.exec(text || '');
  return m ? Math.min(100, parseInt(m[1], 10)) : null;
}

function renderGames() {
  const ids = new Set(view.games.map(g => String(g.id)));
  for (const row of [...$('games').tBodies[0].rows]) {
    if (!ids.has(row.dataset.game)) row.remove();
  }
  for (const g of view.games) {
    const row = gameRow(g);
    const cell = cls => row.querySelector('td.' + cls);
    cell('name').textContent = g.name;
    cell('class').textContent = g['class'];
    cell('cloud').textContent = 'v' + g.version + ', ' + g.size_k + ' KB';
    const local = localOf(g.id);
    const localVersion = local ? local.local_version : 0;
    cell('local').textContent = !local ? 'not on the café server' :
        'v' + local.local_version + (local.local_path ? ' in ' + local.local_path : '');

    const bar = row.querySelector('progress');
    const text = row.querySelector('.progress-text');
    const error = row.querySelector('.update-error');
    const u = view.updates[g.id];
    if (u) {
      // In the café server's update queue.
      const percent = u.status === 'Complete' ? 100 : percentOf(u.progress);
      bar.hidden = false;
      bar.value = percent === null ? 0 : percent;
      bar.dataset.source = 'update_status';
      text.textContent = [u.status, u.method, u.progress, u.speed].filter(Boolean).join(' · ');
      error.textContent = u.error || '';
    } else if (localVersion > 0 && localVersion >= g.version) {
      // Out of the queue and reported up to date.
      bar.hidden = false;
      bar.value = 100;
      bar.dataset.source = 'local';
      text.textContent = 'up to date';
      error.textContent = '';
    } else {
      bar.hidden = true;
      bar.value = 0;
      bar.dataset.source = '';
      text.textContent = localVersion > 0 ? 'older than the cloud' : '';
      error.textContent = '';
    }
    bar.setAttribute('aria-valuenow', String(bar.hidden ? 0 : bar.value));
    cell('seeding').textContent = view.seedings[g.id] || '';
  }
}

// ---------------------------------------------------------------------------------------------
// Polling

let polling = {state: false, updates: false, seedings: false};

async function refresh() {
  if (polling.state) return;
  polling.state = true;
  try {
    const [state, cafes] = await Promise.all([api('/standin/state'), api('/standin/cafes')]);
    view.games = state.games;
    view.cafes = cafes;
    renderCafes();
    renderGames();
    renderFailures(state.failures || {});
    await showNotifications();
    $('poll-state').textContent = '';
  } catch (e) {
    $('poll-state').textContent = 'stand-in unreachable: ' + e.message;
  } finally {
    polling.state = false;
  }
}

async function pollUpdates() {
  const cafe = chosenCafe();
  if (polling.updates || !cafe || !cafe.connected) return;
  polling.updates = true;
  try {
    const answers = await command('update_status', {}, 1, true);
    const a = answers.find(x => x.status === 'success' && x.data && Array.isArray(x.data.games));
    if (a) {
      view.updates = {};
      for (const g of a.data.games) view.updates[g.id] = g;
      renderGames();
      // How many answers the bars were drawn from (for a reader that waits for fresh ones).
      document.body.dataset.updateAnswers = String(Number(document.body.dataset.updateAnswers || 0) + 1);
    }
  } catch (e) { /* shown by the next state poll */ } finally {
    polling.updates = false;
  }
}

function takeSeedings(answers) {
  for (const a of answers) {
    if (a.status !== 'success' || !a.data || !Array.isArray(a.data.seedings)) continue;
    for (const s of a.data.seedings) view.seedings[s.id] = s.status;
  }
  renderGames();
}

async function pollSeedings() {
  const cafe = chosenCafe();
  if (polling.seedings || !cafe || !cafe.connected) return;
  const ids = (cafe.local || []).filter(l => l.local_version > 0).map(l => l.id);
  if (ids.length === 0) return;
  polling.seedings = true;
  try {
    takeSeedings(await command('seeding_status', {pkg_id: ids}, 1, true));
  } catch (e) { /* shown by the next state poll */ } finally {
    polling.seedings = false;
  }
}

// The café servers' own requests (game list changes, smart device scans, …) into the log.
async function showNotifications() {
  const list = await api('/standin/relay');
  const first = view.notificationsSeen < 0 ? Math.max(0, list.length - 20) : view.notificationsSeen;
  for (let i = first; i < list.length; ++i) {
    const n = list[i];
    log('notice', '⇠ café ' + n.ovela_id + ' asks ' + n.action + ' ' + JSON.stringify(n.data));
  }
  view.notificationsSeen = list.length;
}

// ---------------------------------------------------------------------------------------------
// Host commands

function joinFolder(folder, name) {
  if (!folder) return name;
  return folder.endsWith('\\') ? folder + name : folder + '\\' + name;
}

function parentFolder(folder) {
  const trimmed = folder.replace(/\\+$/, '');
  const cut = trimmed.lastIndexOf('\\');
  if (cut < 0) return '';  // a drive: its parent is the list of drives
  const parent = trimmed.slice(0, cut);
  return /^[A-Za-z]:$/.test(parent) ? parent + '\\' : parent;
}

async function browse(folder) {
  $('folder-path').value = folder;
  const data = {filter: $('folder-filter').value};
  if (folder) data.folder = folder;
  let answers;
  try { answers = await command('folder_files', data); } catch (e) { return; }
  const a = answers[0];
  const list = $('folder-list');
  if (!a || a.status !== 'success' || !a.data || !Array.isArray(a.data.files)) {
    $('folder-shown').textContent = !a ? 'no answer' : 'refused: ' + answerText(a);
    list.replaceChildren();
    return;
  }
  $('folder-shown').textContent = (a.data.folder || 'drives') + '  (filter ' + a.data.filter + ')';
  const kinds = ['drive', 'folder', 'file'];
  list.replaceChildren(...a.data.files.map(f => {
    const kind = kinds[f.file_type] || 'file';
    const item = el('li', {class: kind, 'data-name': f.name});
    if (kind === 'file') {
      item.append(f.name);
    } else {
      const target = kind === 'drive' ? f.name.replace(/\\?$/, '\\') : joinFolder(folder, f.name);
      item.append(el('a', {href: '#', onclick: e => { e.preventDefault(); browse(target); }},
                     f.name));
    }
    return item;
  }));
}

function devicesFromText() {
  return $('smart-devices').value.split('\n').map(l => l.trim().split(/[\s,]+/))
      .filter(p => p[0]).map(p => ({device_id: p[0], api_key: p[1] || ''}));
}

function wire() {
  $('cafe-select').addEventListener('change', e => {
    view.account = e.target.value;
    view.updates = {};
    view.seedings = {};
    refresh();
  });
  for (const b of document.querySelectorAll('button[data-global]')) {
    const action = b.dataset.global;
    b.addEventListener('click', async () => {
      let data = {};
      if (action === 'seeding_status') {
        const cafe = chosenCafe();
        data = {pkg_id: view.games.map(g => g.id)};
        if (!cafe) return;
      }
      try {
        const answers = await command(action, data);
        if (action === 'seeding_status') takeSeedings(answers);
        pollUpdates();
      } catch (e) { /* logged */ }
    });
  }
  $('folder-browse').addEventListener('click', () => browse($('folder-path').value.trim()));
  $('folder-up').addEventListener('click', () => browse(parentFolder($('folder-path').value.trim())));
  $('execute').addEventListener('click', () => {
    command('execute', {cmd_line: $('execute-line').value, is_show: $('execute-show').checked ? 1 : 0,
                        is_wait: $('execute-wait').checked ? 1 : 0}).catch(() => {});
  });
  $('wol').addEventListener('click', () => {
    const pcs = $('wol-pcs').value.split('\n').map(l => l.trim().split(/\s+/))
        .filter(p => p[0]).map(p => p.length >= 3 ? p.slice(0, 3) : ['', '', p[p.length - 1]]);
    command('wakeonlan', {pcs: pcs}).catch(() => {});
  });
  $('smart-scan').addEventListener('click', () => {
    command('scan_smart_devices', {devices: devicesFromText()}, 0).catch(() => {});
  });
  for (const [id, state] of [['smart-on', 'on'], ['smart-off', 'off']]) {
    $(id).addEventListener('click', () => {
      command('ewelink_switch', {device_ids: devicesFromText().map(d => d.device_id),
                                 switch: state}).catch(() => {});
    });
  }
}

// ---------------------------------------------------------------------------------------------
// The stand-in's own switches and reports

function renderFailures(failures) {
  const box = $('failures');
  const names = Object.keys(failures);
  if (box.children.length !== names.length) {
    box.replaceChildren(...names.map(k => {
      const input = el('input', {type: 'checkbox'});
      input.dataset.failure = k;
      input.addEventListener('change', async () => {
        try { await api('/standin/failures', {[k]: input.checked}); } catch (e) {
          log('error', '✗ failure switch ' + k + ': ' + e.message);
        }
        refresh();
      });
      return el('label', {}, input, ' ' + k + '  ');
    }));
  }
  for (const input of box.querySelectorAll('input')) input.checked = !!failures[input.dataset.failure];
}

async function showReports() {
  if (!document.querySelector('details:last-of-type').open) return;
  try { $('reports').textContent = JSON.stringify(await api('/standin/reports'), null, 1); }
  catch (e) { /* shown by the state poll */ }
}

wire();
refresh().then(() => { pollUpdates(); pollSeedings(); });
setInterval(() => { refresh(); pollUpdates(); showReports(); }, POLL_MS);
setInterval(pollSeedings, SEEDING_POLL_MS);
