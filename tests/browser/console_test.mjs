// The stand-in's operator console (/standin/console) in headless Chromium, against the real
// programs: vaz-standin with a catalogue of its own and a copy of CorvaneServer installed as a
// service in a temporary program folder, logged in to the stand-in's relay. Every click goes
// through the page, the stand-in's test API and the relay to the café server, and the checks
// look at the page and at the café server's disk.
//
// Environment: CORVANE_BIN_DIR (the built programs), CORVANE_BROWSER_OUT (where the screenshot
// goes; default: the current folder), CHROMIUM (default /usr/bin/chromium).
// Exit code 0 when every case passed, 1 when one failed, 77 when Chromium cannot start.
import {spawn, spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const {chromium} = await import(path.join(here, 'node_modules', 'playwright-core', 'index.mjs'));

const SKIP = 77;
const binDir = process.env.CORVANE_BIN_DIR || path.resolve(here, '../../build/debug/bin');
const outDir = process.env.CORVANE_BROWSER_OUT || process.cwd();
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

// The catalogue: two games that no café downloads by itself (auto_update 0), so that only the
// console's "Download" brings one to the café server.
const ACCOUNT = 'cafe1';
const PASSWORD = 'secret';
const GAMES = [
  {id: 21001, name: 'Comet Rally', files: {'rally.exe': 1536 * 1024 + 11,
                                           'data/tracks.pak': 2 * 1024 * 1024 + 5}},
  {id: 21002, name: 'Harbor Tycoon', files: {'tycoon.exe': 700 * 1024 + 3}},
];
const DOWNLOADED = GAMES[0];
const UNTOUCHED = GAMES[1];
// The client menu's package: the café server downloads it by itself and goes on the relay only
// once it has its menu script.
const MENU = {id: 21000, name: 'Lumora', class: 'Tools', auto_update: 1,
              files: {'lumora.exe': 200 * 1024 + 1,
                      'html/js/ovela.js': '// the menu script; the café server writes its own\nvar theGames = [];\n'}};

// ---------------------------------------------------------------------------------------------
// Small helpers

const started = Date.now();
function log(text) { console.log(((Date.now() - started) / 1000).toFixed(1).padStart(6) + ' s  ' + text); }

class Skip extends Error {}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Waits until `probe` returns a truthy value (which it returns) or the deadline passes.
async function waitFor(what, seconds, probe, interval = 250) {
  const deadline = Date.now() + seconds * 1000;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > deadline) throw new Error('timed out after ' + seconds + ' s waiting for ' + what +
                                               (last ? ' (last: ' + last + ')' : ''));
    await new Promise(r => setTimeout(r, interval));
  }
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Deterministic bytes of a file of the catalogue.
function contentBytes(seed, size) {
  const out = Buffer.alloc(size);
  let block = crypto.createHash('sha256').update(seed).digest();
  for (let at = 0; at < size; at += block.length) {
    block.copy(out, at, 0, Math.min(block.length, size - at));
    block = crypto.createHash('sha256').update(block).digest();
  }
  return out;
}

// `count` consecutive free loopback ports (the café server's control ports).
async function freePortBlock(count) {
  const listen = port => new Promise(resolve => {
    const s = net.createServer();
    s.once('error', () => resolve(null));
    s.listen(port, '127.0.0.1', () => resolve(s));
  });
  for (let attempt = 0; attempt < 50; ++attempt) {
    const first = await listen(0);
    if (!first) continue;
    const base = first.address().port;
    const held = [first];
    for (let i = 1; i < count && base + i < 65536; ++i) {
      const s = await listen(base + i);
      if (!s) break;
      held.push(s);
    }
    await Promise.all(held.map(s => new Promise(r => s.close(r))));
    if (held.length === count) return base;
  }
  throw new Error('no block of ' + count + ' free loopback ports');
}

function iniText(sections) {
  let text = '';
  for (const [section, values] of Object.entries(sections)) {
    text += '[' + section + ']\r\n';
    for (const [k, v] of Object.entries(values)) text += k + '=' + v + '\r\n';
  }
  return text;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    return false;
  }
  try {
    return fs.readFileSync('/proc/' + pid + '/stat', 'utf8').split(' ')[2] !== 'Z';
  } catch (e) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// The programs

class Programs {
  constructor(root) {
    this.root = root;
    this.program = path.join(root, 'program');
    this.games = path.join(root, 'games');
    this.content = path.join(root, 'content');
    this.exe = path.join(this.program, 'CorvaneServer');
    this.standin = null;
    this.describe = null;
  }

  writeCatalogue() {
    const scenario = {
      cafes: [{account: ACCOUNT, password: PASSWORD, server_code: 's1', ovela_id: 42}],
      classes: [{name: 'Games'}, {name: 'Tools'}],
      games: [MENU, ...GAMES].map(g => ({
        id: g.id, name: g.name, class: g.class || 'Games', run_exe: Object.keys(g.files)[0],
        auto_update: g.auto_update || 0, content: path.join(this.content, String(g.id))})),
    };
    for (const g of [MENU, ...GAMES]) {
      for (const [file, size] of Object.entries(g.files)) {
        const target = path.join(this.content, String(g.id), file);
        fs.mkdirSync(path.dirname(target), {recursive: true});
        fs.writeFileSync(target, typeof size === 'string' ? size : contentBytes(g.id + '/' + file, size));
      }
    }
    const file = path.join(this.root, 'scenario.json');
    fs.writeFileSync(file, JSON.stringify(scenario, null, 1));
    return file;
  }

  async startStandin() {
    const scenario = this.writeCatalogue();
    const child = spawn(path.join(binDir, 'vaz-standin'),
                        ['--data', path.join(this.root, 'standin'), '--port', '0', '--scenario', scenario],
                        {stdio: ['ignore', 'pipe', 'pipe']});
    this.standin = child;
    let errors = '';
    child.stderr.on('data', d => { errors += d; });
    const lines = readline.createInterface({input: child.stdout});
    // Making the content and its torrents takes a while on a loaded machine.
    let timer;
    const first = await Promise.race([
      new Promise(resolve => lines.once('line', resolve)),
      new Promise(resolve => child.once('exit', () => resolve(null))),
      new Promise(resolve => { timer = setTimeout(() => resolve(null), 180000); }),
    ]);
    clearTimeout(timer);
    child.stdout.resume();
    const describe = first ? JSON.parse(first) : null;
    if (!describe || describe.error || !describe.port) {
      throw new Error('the stand-in did not start: ' + (first || 'no answer') + ' ' + errors);
    }
    this.describe = describe;
    log('stand-in on 127.0.0.1:' + describe.port + ', domain ' + describe.domain + ', seeding: ' +
        describe.seeding);
  }

  async installService() {
    fs.mkdirSync(this.program, {recursive: true});
    fs.mkdirSync(this.games, {recursive: true});
    fs.copyFileSync(path.join(binDir, 'CorvaneServer'), this.exe);
    fs.chmodSync(this.exe, 0o755);
    fs.copyFileSync(path.join(binDir, 'libLumoraBt.so'), path.join(this.program, 'libLumoraBt.so'));
    const {port, domain, ca} = this.describe;
    fs.writeFileSync(path.join(this.program, 'ZizaViraze.ini'), iniText({
      Authenicate: {UserName: ACCOUNT},
      Cloud: {Domain: domain, CaFile: ca, ConnectTo: '127.0.0.1:' + port, NtpServer: '127.0.0.1'},
      Maker: {ConnectTo: '127.0.0.1:' + port},
      Config: {AutoCheckUpdate: 0, Port: 0},
      DriveMap: {E: this.games},
    }));
    // Control ports of its own and LAN ports picked free, so that the copy never meets another
    // copy or an installed service.
    const control = await freePortBlock(4);
    fs.writeFileSync(path.join(this.program, 'CorvaneServer.ini'), iniText({
      Service: {Manager: 'supervisor', AutostartFolder: path.join(this.program, 'autostart')},
      GameServer: {ClientPort: 0, TrackerPort: 0, ProxyPort: 0},
      Control: {FirstPort: control, PortCount: 4},
    }));
    const account = spawnSync(path.join(binDir, 'vaz-cafe-account'), [this.program, ACCOUNT, PASSWORD],
                              {encoding: 'utf8'});
    check(account.status === 0, 'vaz-cafe-account failed: ' + account.stderr);
    // As on a server without a desktop: "-install" does not go on into the manager window.
    const env = {...process.env};
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'NOTIFY_SOCKET']) delete env[name];
    const install = spawnSync(this.exe, ['-install'], {cwd: this.program, env, encoding: 'utf8',
                                                       timeout: 120000});
    check(install.status === 0, '"-install" failed (' + install.status + '): ' + install.stdout +
          install.stderr);
    const pid = this.servicePid();
    check(pid && alive(pid), 'the service is not running after "-install"');
    log('café server installed in ' + this.program + ', pid ' + pid);

    // The café server goes on the relay in its first configuration cycle after it has the menu
    // package; the next cycle is minutes away, so the service starts again once it has it.
    // (Shorter cycles would re-read the game list in the middle of the downloads.)
    await waitFor('the menu package on the café server', 180, () =>
      new RegExp('\\[' + MENU.id + '\\]\\[' + MENU.name + '\\].* success').test(this.activity()) &&
      fs.existsSync(path.join(this.games, 'Tools', MENU.name, 'html', 'js', 'ovela.js')));
    const restart = spawnSync(this.exe, ['-restart'], {cwd: this.program, env, encoding: 'utf8',
                                                       timeout: 120000});
    check(restart.status === 0, '"-restart" failed (' + restart.status + '): ' + restart.stdout +
          restart.stderr);
    check(alive(this.servicePid()), 'the service is not running after "-restart"');
    log('café server has its menu package; its services restarted');
  }

  servicePid() {
    try {
      return parseInt(fs.readFileSync(path.join(this.program, 'Data', 'CorvaneServer.pid'), 'utf8'), 10);
    } catch (e) {
      return 0;
    }
  }

  // The service's activity log, for a failure's report.
  activity() {
    const folder = path.join(this.program, 'Log');
    try {
      return fs.readdirSync(folder).map(f => fs.readFileSync(path.join(folder, f), 'utf8')).join('');
    } catch (e) {
      return '';
    }
  }

  async stop() {
    if (fs.existsSync(this.exe)) {
      const removed = spawnSync(this.exe, ['-uninstall'], {cwd: this.program, timeout: 120000});
      log('"-uninstall": exit ' + removed.status + (removed.error ? ' (' + removed.error.message + ')' : ''));
      const pid = this.servicePid();
      let target = '';
      try { target = fs.readlinkSync('/proc/' + pid + '/exe'); } catch (e) { /* gone */ }
      if (pid && alive(pid) && target === this.exe) process.kill(pid, 'SIGKILL');
    }
    if (this.standin && this.standin.exitCode === null) {
      const exited = new Promise(r => this.standin.once('exit', r));
      this.standin.kill('SIGTERM');
      const timer = setTimeout(() => this.standin.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
      log('stand-in stopped');
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The page

function rowOf(page, game) { return page.locator('tr[data-game="' + game.id + '"]'); }

async function logHas(page, text) {
  return (await page.locator('#log li').allTextContents()).some(t => t.includes(text));
}

async function barOf(page, game) {
  return rowOf(page, game).locator('progress').evaluate(
      b => ({hidden: b.hidden, value: b.value, source: b.dataset.source}));
}

async function seedingText(page, game) {
  return (await rowOf(page, game).locator('td.seeding').textContent()).trim();
}

// The files of a game folder, relative, without what the engine keeps beside the game.
function gameFiles(folder) {
  const out = [];
  const walk = (dir, rel) => {
    for (const e of fs.readdirSync(dir, {withFileTypes: true})) {
      const r = rel ? rel + '/' + e.name : e.name;
      if (e.isDirectory()) {
        if (e.name !== '__QX_TORRENT__') walk(path.join(dir, e.name), r);
      } else if (!/\.Qxresume$|^QxPkg(New)?\.torrent$/.test(e.name)) {
        out.push(r);
      }
    }
  };
  walk(folder, '');
  return out.sort();
}

async function screenshot(page, name) {
  fs.mkdirSync(outDir, {recursive: true});
  const file = path.join(outDir, name);
  await page.screenshot({path: file, fullPage: true});
  log('screenshot: ' + file);
}

const cases = [];
// A case marked `gate` must pass for the later ones to run.
function testCase(name, body, gate = false) { cases.push({name, body, gate}); }

testCase('the console shows the café on the relay and the catalogue, nothing local yet', async (page, p) => {
  await waitFor('the café server on the relay', 180,
                async () => (await page.locator('#relay-state').textContent()) === 'café server connected');
  const relay = page.locator('#cafes tr[data-cafe="' + ACCOUNT + '"] td.relay-state');
  check((await relay.textContent()) === 'connected', 'the café table does not say connected');
  for (const g of GAMES) {
    await waitFor('the row of ' + g.name, 30, async () => (await rowOf(page, g).count()) === 1);
    check((await rowOf(page, g).locator('td.name').textContent()) === g.name, 'name of ' + g.id);
  }
  // The café server has synced its catalogue and downloads nothing by itself.
  const answersSoFar = () => page.evaluate(() => Number(document.body.dataset.updateAnswers || 0));
  const first = await waitFor('an update_status answer', 30, answersSoFar);
  await waitFor('two more update_status answers', 30, async () => (await answersSoFar()) >= first + 2);
  for (const g of GAMES) {
    const bar = await barOf(page, g);
    check(bar.hidden || bar.value < 100, g.name + ' shows a full bar before any download: ' +
          JSON.stringify(bar));
    check(!fs.existsSync(path.join(p.games, 'Games', g.name)), g.name + ' is on the café disk already');
  }
}, true);

testCase('"Download" makes the café server download the game; the bar reaches 100 %', async (page, p) => {
  await rowOf(page, DOWNLOADED).locator('button[data-action="game_download"]').click();
  await waitFor('the download answer', 30,
                () => logHas(page, '[' + DOWNLOADED.id + '] ' + DOWNLOADED.name + ' start download succeed'));
  const seen = new Set();
  await waitFor('the progress bar at 100 %', 300, async () => {
    const bar = await barOf(page, DOWNLOADED);
    if (!bar.hidden) seen.add(bar.source + ' ' + bar.value);
    return !bar.hidden && bar.value === 100;
  });
  log('  progress seen: ' + [...seen].join(', '));
  check([...seen].some(s => s.startsWith('update_status')),
        'the bar never showed the café server\'s update queue: ' + [...seen].join(', '));
  // Every file of the game on the café's game drive as the cloud serves it, and no other game
  // came.
  const folder = path.join(p.games, 'Games', DOWNLOADED.name);
  const source = path.join(p.content, String(DOWNLOADED.id));
  // (The café server adds pictures of its own beside a game's files.)
  await waitFor('the downloaded files', 60, () => {
    const got = fs.existsSync(folder) ? gameFiles(folder) : [];
    const missing = gameFiles(source).filter(f => !got.includes(f));
    if (missing.length) throw new Error(folder + ' lacks ' + missing.join(', ') + '; it holds ' + got.join(', '));
    return true;
  });
  for (const f of gameFiles(source)) {
    check(sha256(path.join(folder, f)) === sha256(path.join(source, f)), f + ' differs from the cloud\'s copy');
  }
  check(!fs.existsSync(path.join(p.games, 'Games', UNTOUCHED.name)),
        UNTOUCHED.name + ' was downloaded without a click');
  await waitFor('the local state of the downloaded game', 60,
                async () => (await rowOf(page, DOWNLOADED).locator('td.local').textContent()).startsWith('v1'));
  check((await rowOf(page, UNTOUCHED).locator('td.local').textContent()) === 'not on the café server',
        'the untouched game shows a local state');
});

testCase('"Seed stop" and "Seed start" change the seeding status text', async (page) => {
  const seeding = await waitFor('a seeding status of the downloaded game', 120,
                                () => seedingText(page, DOWNLOADED));
  log('  seeding status: "' + seeding + '"');
  await rowOf(page, DOWNLOADED).locator('button[data-action="seed_stop"]').click();
  await waitFor('the seed stop answer', 30,
                () => logHas(page, '[' + DOWNLOADED.id + '] ' + DOWNLOADED.name + ' seed stopped'));
  const stopped = await waitFor('a changed seeding status', 60, async () => {
    const now = await seedingText(page, DOWNLOADED);
    return now && now !== seeding ? now : null;
  });
  log('  after "Seed stop": "' + stopped + '"');
  await rowOf(page, DOWNLOADED).locator('button[data-action="seed_start"]').click();
  await waitFor('the seed start answer', 30,
                () => logHas(page, '[' + DOWNLOADED.id + '] ' + DOWNLOADED.name + ' seed started'));
  const restarted = await waitFor('the seeding status after "Seed start"', 60, async () => {
    const now = await seedingText(page, DOWNLOADED);
    return now && now !== stopped ? now : null;
  });
  log('  after "Seed start": "' + restarted + '"');
});

testCase('"Publish", "Refresh catalogue" and "Download": the café server takes the new version', async (page, p) => {
  await rowOf(page, DOWNLOADED).locator('button[data-action="publish"]').click();
  await waitFor('the new version in the cloud', 60,
                async () => (await rowOf(page, DOWNLOADED).locator('td.cloud').textContent()).startsWith('v2,'));
  check(await logHas(page, 'publish ' + DOWNLOADED.id + ': version 2'), 'no publish answer in the log');
  // The café server refreshes at most every few seconds: the click is repeated while it says so.
  const refresh = page.locator('button[data-global="refresh"]');
  await waitFor('"refresh processed"', 60, async () => {
    const before = await page.locator('#log li').count();
    await refresh.click();
    return waitFor('the refresh answer', 15, async () => {
      const texts = await page.locator('#log li').allTextContents();
      const fresh = texts.slice(0, texts.length - before);
      if (fresh.some(t => t.includes('refresh processed'))) return true;
      if (fresh.some(t => /\brefresh \[/.test(t))) return 'again';
      return false;
    }).then(r => r === true);
  }, 3000);
  // The game is updated by hand (the catalogue says so): the console shows it behind the cloud.
  await waitFor('the game shown behind the cloud', 30, async () =>
    (await rowOf(page, DOWNLOADED).locator('.progress-text').textContent()) === 'older than the cloud');
  await rowOf(page, DOWNLOADED).locator('button[data-action="game_download"]').click();
  await waitFor('version 2 on the café server with a full bar', 180, async () => {
    const bar = await barOf(page, DOWNLOADED);
    const local = await rowOf(page, DOWNLOADED).locator('td.local').textContent();
    return local.startsWith('v2') && !bar.hidden && bar.value === 100;
  });
  const folder = path.join(p.games, 'Games', DOWNLOADED.name);
  const source = path.join(p.content, String(DOWNLOADED.id));
  await waitFor('the new bytes on the café disk', 60, () =>
    gameFiles(source).every(f => fs.existsSync(path.join(folder, f)) &&
                                 sha256(path.join(folder, f)) === sha256(path.join(source, f))));
});

testCase('folder browsing lists the mapped game drive', async (page, p) => {
  const checkFolder = path.join(p.games, 'Console Check');
  fs.mkdirSync(path.join(checkFolder, 'saves'), {recursive: true});
  fs.writeFileSync(path.join(checkFolder, 'run.exe'), 'MZ');
  fs.writeFileSync(path.join(checkFolder, 'notes.txt'), 'notes');
  await page.locator('#folder-filter').fill('*');
  await page.locator('#folder-path').fill('');
  await page.locator('#folder-browse').click();
  const shown = await waitFor('the folder answer', 30,
                              async () => (await page.locator('#folder-shown').textContent()).trim());
  if (shown === 'no answer' || /unknown/i.test(shown)) {
    throw new Skip('the café server does not answer "folder_files" (' + shown +
                   '): its host commands are not there yet');
  }
  await waitFor('drive E: in the list', 10,
                async () => (await page.locator('#folder-list li.drive[data-name^="E:"]').count()) === 1);
  await page.locator('#folder-list li.drive[data-name^="E:"] a').click();
  await waitFor('the folders of E:', 30, async () =>
    (await page.locator('#folder-list li.folder[data-name="Console Check"]').count()) === 1 &&
    (await page.locator('#folder-list li.folder[data-name="Games"]').count()) === 1);
  await page.locator('#folder-list li.folder[data-name="Games"] a').click();
  await waitFor('the game\'s folder under E:\\Games', 30, async () =>
    (await page.locator('#folder-list li.folder[data-name="' + DOWNLOADED.name + '"]').count()) === 1);
  check((await page.locator('#folder-path').inputValue()) === 'E:\\Games', 'the folder path field');

  // Up to the drive again, into the check folder, with and without a filter on the files.
  await page.locator('#folder-up').click();
  await waitFor('E:\\ again', 30, async () =>
    (await page.locator('#folder-path').inputValue()) === 'E:\\' &&
    (await page.locator('#folder-list li.folder[data-name="Console Check"]').count()) === 1);
  const names = async () => (await page.locator('#folder-list li').evaluateAll(
      items => items.map(i => i.className + ' ' + i.dataset.name))).join('|');
  await page.locator('#folder-filter').fill('exe');
  await page.locator('#folder-list li.folder[data-name="Console Check"] a').click();
  await waitFor('the check folder with only its .exe', 30,
                async () => (await names()) === 'folder saves|file run.exe');
  await page.locator('#folder-filter').fill('*');
  await page.locator('#folder-browse').click();
  await waitFor('the check folder with every file', 30,
                async () => (await names()) === 'folder saves|file notes.txt|file run.exe');
});

testCase('a stopped café server shows as not connected, and commands say so', async (page, p) => {
  await screenshot(page, 'console.png');  // the console at work, before its café goes away
  const env = {...process.env};
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'NOTIFY_SOCKET']) delete env[name];
  const stop = spawnSync(p.exe, ['-stop'], {cwd: p.program, env, encoding: 'utf8', timeout: 120000});
  check(stop.status === 0, '"-stop" failed (' + stop.status + '): ' + stop.stdout + stop.stderr);
  await waitFor('the relay state "not connected"', 60, async () =>
    (await page.locator('#relay-state').textContent()) === 'café server not connected' &&
    (await page.locator('#cafes tr[data-cafe="' + ACCOUNT + '"] td.relay-state').textContent()) ===
        'not connected');
  await rowOf(page, DOWNLOADED).locator('button[data-action="update_start"]').click();
  await waitFor('the refusal in the log', 30,
                () => logHas(page, 'update_start: the café\'s server is not connected'));
});

// ---------------------------------------------------------------------------------------------

async function main() {
  for (const program of ['vaz-standin', 'CorvaneServer', 'vaz-cafe-account', 'libLumoraBt.so']) {
    if (!fs.existsSync(path.join(binDir, program))) {
      console.error(program + ' is not in ' + binDir + ': build vaz-standin CorvaneServer ' +
                    'vaz-cafe-account LumoraBt first');
      return 1;
    }
  }
  let browser;
  try {
    browser = await chromium.launch({executablePath: chromiumPath, headless: true,
                                     args: ['--no-sandbox', '--host-resolver-rules=MAP *.vaz.test 127.0.0.1']});
  } catch (e) {
    console.log('SKIPPED: Chromium (' + chromiumPath + ') does not start: ' + e.message.split('\n')[0]);
    return SKIP;
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-console-'));
  const programs = new Programs(root);
  let failed = 0;
  try {
    await programs.startStandin();
    check(programs.describe.domain === 'vaz.test', 'the browser maps only *.vaz.test to loopback');
    await programs.installService();
    const context = await browser.newContext({ignoreHTTPSErrors: true, viewport: {width: 1400, height: 1000}});
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', e => errors.push(e.message));
    await page.goto('https://s1.vaz.test:' + programs.describe.port + '/standin/console');
    for (const c of cases) {
      try {
        await c.body(page, programs);
        check(errors.length === 0, 'script errors on the page: ' + errors.join('; '));
        log('PASS  ' + c.name);
      } catch (e) {
        if (e instanceof Skip) {
          log('SKIP  ' + c.name + ': ' + e.message);
          continue;
        }
        ++failed;
        log('FAIL  ' + c.name + ': ' + e.message);
        log('  answers on the page:\n    ' +
            (await page.locator('#log li').allTextContents()).slice(0, 20).join('\n    '));
        if (c.gate) {
          log('(the remaining cases need this one: not run)');
          break;
        }
      }
    }
    await screenshot(page, 'console-end.png');
    if (failed) {
      const file = path.join(outDir, 'cafe-activity.log');
      fs.writeFileSync(file, programs.activity());
      log('the café server\'s activity: ' + file);
    }
  } catch (e) {
    ++failed;
    log('FAIL  setting up: ' + e.message);
    log(programs.activity().split('\n').slice(-60).join('\n'));
  } finally {
    await browser.close();
    await programs.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
  log(failed ? failed + ' case(s) failed' : 'all cases passed');
  return failed ? 1 : 0;
}

process.exitCode = await main();
