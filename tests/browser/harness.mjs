// What the browser tests share: their environment, a database and a broker
// of their own, the console as a child process, Debian's Chromium and the
// clean-up at the end.
//
// Environment: KOVA_PROGRAM (the executable), KOVA_BROWSER_ARTIFACTS (where
// screenshots go), the KOVA_TEST_* variables of scripts/test-servers.
// Without a browser, playwright-core or the servers a test is skipped
// (exit 77), except under CI=true, where it fails.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const CHROMIUM = process.env.KOVA_CHROMIUM || '/usr/bin/chromium';
const SKIP = 77;
const ci = process.env.CI === 'true';
export const env = process.env;

export function unavailable(what) {
  console.error(`browser test: ${what}`);
  process.exit(ci ? 1 : SKIP);
}

// playwright-core's chromium, once the environment holds what the test needs.
export async function requireEnvironment(names) {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    unavailable('playwright-core is not installed (scripts/install-deps installs it)');
  }
  if (!fs.existsSync(CHROMIUM)) unavailable(`no browser at ${CHROMIUM}`);
  for (const name of ['KOVA_PROGRAM', 'KOVA_TEST_PGPORT', 'KOVA_TEST_MOSQUITTO', ...names])
    if (!env[name]) unavailable(`${name} is not set (run ./test.sh)`);
  return chromium;
}

export const artifacts = env.KOVA_BROWSER_ARTIFACTS || path.resolve('browser-artifacts');
fs.mkdirSync(artifacts, { recursive: true });
export const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-browser-'));
export const cleanups = [];
// Children still running when the script ends early are ended with it.
export const children = [];
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
});

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export async function until(what, fn, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

// A database of the test's own, made from the harness's template.
export function createDatabase(prefix) {
  const pg = {
    host: env.KOVA_TEST_PGHOST || '127.0.0.1',
    port: env.KOVA_TEST_PGPORT,
    user: env.KOVA_TEST_PGUSER,
    password: env.KOVA_TEST_PGPASSWORD || '',
    db: `${prefix}_${process.pid}`,
  };
  const pgEnv = { ...env, PGPASSWORD: pg.password };
  const pgArgs = ['-h', pg.host, '-p', String(pg.port), '-U', pg.user];
  execFileSync(path.join(env.KOVA_TEST_PGBIN, 'createdb'),
    [...pgArgs, '-T', env.KOVA_TEST_PGTEMPLATE || 'kova_template', pg.db], { env: pgEnv });
  cleanups.push(() => execFileSync(path.join(env.KOVA_TEST_PGBIN, 'dropdb'),
    [...pgArgs, '--force', pg.db], { env: pgEnv }));
  return pg;
}

// A mosquitto broker of the test's own on a free loopback port.
export async function startBroker() {
  const port = await freePort();
  const conf = path.join(work, 'mosquitto.conf');
  fs.writeFileSync(conf, `listener ${port} 127.0.0.1\nallow_anonymous true\n`);
  const proc = spawn(env.KOVA_TEST_MOSQUITTO, ['-c', conf], { stdio: 'ignore' });
  children.push(proc);
  await until('the broker', () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }));
  return { port, proc };
}

// The executable in console mode with the screen log; its access address,
// its output so far and its exit status. With options.desktop it runs as in
// a desktop session: the page it hands to xdg-open (a stand-in that writes
// the page's path to the file named by console_.opened) is what the
// operator's browser opens.
export async function startConsole(options = {}) {
  const appdata = path.join(work, 'appdata');
  const desktop = {};
  const opened = path.join(work, 'xdg-opened');
  if (options.desktop) {
    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`,
      { mode: 0o755 });
    Object.assign(desktop, { DISPLAY: ':0', PATH: `${bin}:${env.PATH}` });
  }
  const proc = spawn(env.KOVA_PROGRAM, ['cfg', 'logtela'], {
    env: {
      ...env, KOVA_COMMON_APPDATA: appdata, KOVA_LOG_DIR: path.join(work, 'Log'),
      KOVA_CONSOLE_PORT: '0', KOVA_TEST_RECONNECT_MS: '300', KOVA_TEST_DB_PROBE_MS: '300',
      DISPLAY: '', WAYLAND_DISPLAY: '', ...desktop,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const console_ = { proc, output: '', confFile: path.join(appdata, 'Kova', 'tornixsrv', 'conf.json'), opened };
  proc.stdout.on('data', (d) => { console_.output += d; });
  proc.stderr.on('data', (d) => { console_.output += d; });
  console_.exit = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  children.push(proc);
  const address = /http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/;
  await until('the access address', () => address.test(console_.output));
  console_.url = console_.output.match(address)[0];
  return console_;
}

// Debian's Chromium with a fresh profile (--user-data-dir) of its own, at
// the console window's size; the context, a page that records what it
// fetched from outside and answers message boxes, and numbered screenshots
// (their names begin with prefix when one is given).
// options.proxy: a proxy for every request, loopback included.
export async function openBrowser(chromium, prefix = '', options = {}) {
  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    ...(options.proxy ? { proxy: { server: options.proxy, bypass: '<-loopback>' } } : {}),
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 758, height: 565 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  cleanups.push(() => context.close());
  const page = await context.newPage();
  const outside = [];
  page.on('request', (req) => {
    if (!req.url().startsWith('http://127.0.0.1:')) outside.push(req.url());
  });
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.accept(); });
  let shot = 0;
  const screenshot = (name) => page.screenshot({
    path: path.join(artifacts, `${prefix}${String(++shot).padStart(2, '0')}-${name}.png`),
    fullPage: true });
  return { context, page, outside, dialogs, screenshot };
}

// Through the page: the settings for the test's database and broker saved,
// then the log page showing the console ready to start.
export async function configureServers(page, { pg, broker, kova }) {
  await page.goto(kova.url);
  // The access address's page moves on to the console by itself.
  await page.waitForURL(new URL('/', kova.url).href);
  await page.click('#tabBtnConfig');
  await page.getByRole('button', { name: 'Banco de dados' }).click();
  await page.fill('#dbForm_edtServer', pg.host);
  await page.fill('#dbForm_edtPort', String(pg.port));
  await page.fill('#dbForm_edtDatabase', pg.db);
  await page.fill('#dbForm_edtUsername', pg.user);
  await page.fill('#dbForm_edtPassword', pg.password);
  await page.getByRole('button', { name: 'MQTT' }).click();
  await page.fill('#mqttForm_edtHostname', '127.0.0.1');
  await page.fill('#mqttForm_edtPort', String(broker.port));
  await page.uncheck('#mqttForm_cbUseSSL');
  await page.click('#btnGravarConfiguracoes');
  await until('conf.json', () => fs.existsSync(kova.confFile));
  await page.click('#tabBtnLog');
  await until('Ready to start',
    async () => (await page.locator('#logMemo').innerText()).includes('Ready to start ;)'));
}

// Runs the test's body, then every clean-up; exits 1 when the body failed.
export async function run(name, body, consoleOutput) {
  let failed = false;
  try {
    await body();
    console.log(`${name}: passed; screenshots in ${artifacts}`);
  } catch (e) {
    failed = true;
    console.error(`${name}: ${e.stack || e}`);
    console.error(`console output:\n${consoleOutput()}`);
  }
  for (const cleanup of cleanups.reverse()) {
    try { await cleanup(); } catch (e) { console.error(`clean-up: ${e.message}`); }
  }
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}
