// The operator console in a real browser: Debian's Chromium driven by
// playwright-core, against the real PostgreSQL of the test harness and a
// mosquitto broker of this test's own (it is stopped on purpose).
//
// Environment: KOVA_PROGRAM (the executable), KOVA_BROWSER_ARTIFACTS (where
// screenshots go), the KOVA_TEST_* variables of scripts/test-servers.
// Without a browser, playwright-core or the servers the test is skipped
// (exit 77), except under CI=true, where it fails.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const CHROMIUM = process.env.KOVA_CHROMIUM || '/usr/bin/chromium';
const SKIP = 77;
const ci = process.env.CI === 'true';

function unavailable(what) {
  console.error(`browser test: ${what}`);
  process.exit(ci ? 1 : SKIP);
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  unavailable('playwright-core is not installed (scripts/install-deps installs it)');
}
if (!fs.existsSync(CHROMIUM)) unavailable(`no browser at ${CHROMIUM}`);
const env = process.env;
for (const name of ['KOVA_PROGRAM', 'KOVA_TEST_PGPORT', 'KOVA_TEST_MOSQUITTO'])
  if (!env[name]) unavailable(`${name} is not set (run ./test.sh)`);

const artifacts = env.KOVA_BROWSER_ARTIFACTS || path.resolve('browser-artifacts');
fs.mkdirSync(artifacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-browser-'));
const cleanups = [];
// Children still running when the script ends early are ended with it.
const children = [];
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
});

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function until(what, fn, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

// --- servers of this test --------------------------------------------------

const pg = {
  host: env.KOVA_TEST_PGHOST || '127.0.0.1',
  port: env.KOVA_TEST_PGPORT,
  user: env.KOVA_TEST_PGUSER,
  password: env.KOVA_TEST_PGPASSWORD || '',
  db: `kova_browser_${process.pid}`,
};
const pgEnv = { ...env, PGPASSWORD: pg.password };
const pgArgs = ['-h', pg.host, '-p', String(pg.port), '-U', pg.user];
execFileSync(path.join(env.KOVA_TEST_PGBIN, 'createdb'),
  [...pgArgs, '-T', env.KOVA_TEST_PGTEMPLATE || 'kova_template', pg.db], { env: pgEnv });
cleanups.push(() => execFileSync(path.join(env.KOVA_TEST_PGBIN, 'dropdb'),
  [...pgArgs, '--force', pg.db], { env: pgEnv }));

const brokerPort = await freePort();
const brokerConf = path.join(work, 'mosquitto.conf');
fs.writeFileSync(brokerConf, `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\n`);
const broker = spawn(env.KOVA_TEST_MOSQUITTO, ['-c', brokerConf], { stdio: 'ignore' });
children.push(broker);
await until('the broker', () => new Promise((resolve) => {
  const s = net.connect(brokerPort, '127.0.0.1', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
}));

// --- the console -------------------------------------------------------------

const appdata = path.join(work, 'appdata');
const logDir = path.join(work, 'Log');
const confFile = path.join(appdata, 'Kova', 'tornixsrv', 'conf.json');
const consoleProc = spawn(env.KOVA_PROGRAM, ['cfg', 'logtela'], {
  env: {
    ...env, KOVA_COMMON_APPDATA: appdata, KOVA_LOG_DIR: logDir, KOVA_CONSOLE_PORT: '0',
    KOVA_TEST_RECONNECT_MS: '300', KOVA_TEST_DB_PROBE_MS: '300', DISPLAY: '', WAYLAND_DISPLAY: '',
  },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let consoleOut = '';
consoleProc.stdout.on('data', (d) => { consoleOut += d; });
consoleProc.stderr.on('data', (d) => { consoleOut += d; });
const consoleExit = new Promise((resolve) => consoleProc.on('exit', (code) => resolve(code)));
children.push(consoleProc);
await until('the access address', () => /http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/.test(consoleOut));
const url = consoleOut.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/)[0];

let failed = false;
try {
  // A fresh profile (--user-data-dir) of its own.
  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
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
    path: path.join(artifacts, `${String(++shot).padStart(2, '0')}-${name}.png`), fullPage: true });
  const text = (sel) => page.locator(sel).innerText();
  const lamp = () => page.locator('#shapeStatus').getAttribute('data-color');
  const logHas = async (t) => (await text('#logMemo')).includes(t);

  // Open: the token leaves the address, the status and a red lamp.
  await page.goto(url);
  check(!page.url().includes('token'), `token still in the address: ${page.url()}`);
  await until('the red lamp', async () => (await lamp()) === 'red');
  check(await page.title() === 'Tornix Rc - 3.11.11', `title ${await page.title()}`);
  check(await text('#pnStatus') === 'ssNaoConectado', 'status ssNaoConectado');
  for (const caption of ['Serviço', 'INICIAR', 'PARAR', 'Log de execução', 'Configurações',
    'Status atual:', 'Instalar serviço', 'Desinstalar serviço', 'Gravar configurações', 'Sair'])
    check(await page.getByText(caption, { exact: true }).first().isVisible(), `${caption} visible`);
  check(!(await page.getByText('persistir resumos').count()), 'hidden button not shown');
  await screenshot('open');

  // INICIAR without conf.json.
  await page.click('#btnStart');
  await until('the configure hint', () => logHas('You have to configure this server before starting it.'));
  check(await text('#pnStatus') === 'ssNaoConectado', 'the status stays');
  await screenshot('start-without-configuration');

  // An empty server name turns red; saving says why and writes nothing.
  await page.click('#tabBtnConfig');
  await page.getByRole('button', { name: 'Banco de dados' }).click();
  const server = page.locator('#dbForm_edtServer');
  await server.fill('');
  await until('the red server field', async () => (await server.getAttribute('class')) === 'red');
  await screenshot('empty-server-red');
  await page.click('#btnGravarConfiguracoes');
  await until('the validation message', async () =>
    (await text('#message')).includes('Erro ao validar as configurações. Verifique os campos'));
  check(dialogs.includes('Erro ao validar as configurações. Verifique os campos'), 'message box');
  check(!fs.existsSync(confFile), 'no conf.json written');
  await screenshot('validation-message');

  // Valid fields for the harness's database and this test's broker.
  await server.fill(pg.host);
  await page.fill('#dbForm_edtPort', String(pg.port));
  await page.fill('#dbForm_edtDatabase', pg.db);
  await page.fill('#dbForm_edtUsername', pg.user);
  await page.fill('#dbForm_edtPassword', pg.password);
  await until('the white server field', async () => (await server.getAttribute('class')) === '');
  await page.getByRole('button', { name: 'MQTT' }).click();
  check(!(await page.locator('#mqttForm_edtInterval').count()), 'interval row hidden');
  check(!(await page.locator('#mqttForm_edtClientID').count()), 'client ID row hidden');
  await page.fill('#mqttForm_edtHostname', '127.0.0.1');
  await page.fill('#mqttForm_edtPort', String(brokerPort));
  await page.uncheck('#mqttForm_cbUseSSL');
  await page.fill('#mqttForm_edtUsername', 'kova');
  await page.fill('#mqttForm_edtPassword', 'mq-browser-secret');
  await page.click('#btnGravarConfiguracoes');
  await until('conf.json', () => fs.existsSync(confFile));
  const conf = fs.readFileSync(confFile, 'utf8');
  check(!conf.includes('mq-browser-secret'), 'MQTT password protected');
  check(!pg.password || !conf.includes(`"${pg.password}"`), 'database password protected');
  check(conf.includes(`"database":"${pg.db}"`), 'database name saved');
  await page.click('#tabBtnLog');
  await until('Ready to start', () => logHas('Ready to start ;)'));
  await screenshot('saved');

  // INICIAR: green and ssIniciado.
  await page.click('#btnStart');
  await until('the green lamp', async () => (await lamp()) === 'green');
  await until('ssIniciado', async () => (await text('#pnStatus')) === 'ssIniciado');
  await screenshot('started');

  // The broker goes away: yellow and ssErroMQTT.
  broker.kill('SIGTERM');
  await until('the yellow lamp', async () => (await lamp()) === 'yellow');
  await until('ssErroMQTT', async () => (await text('#pnStatus')) === 'ssErroMQTT');
  await screenshot('broker-lost');

  // PARAR: red.
  await page.click('#btnStop');
  await until('the red lamp after PARAR', async () => (await lamp()) === 'red');
  await screenshot('stopped');

  // Error lines in the danger colour, in the register's screen format.
  const danger = page.locator('#logMemo .danger').first();
  check((await danger.innerText()).includes('[TDMTornixRC] [ERROR] '), 'an error line is red');

  // A narrow screen keeps every button on screen.
  await page.setViewportSize({ width: 360, height: 740 });
  for (const id of ['#btnStart', '#btnStop', '#btnGravarConfiguracoes', '#btnSair']) {
    const box = await page.locator(id).boundingBox();
    check(box && box.x >= 0 && box.x + box.width <= 360, `${id} fits a narrow screen`);
  }
  await screenshot('narrow');
  await page.setViewportSize({ width: 758, height: 565 });

  check(outside.length === 0, `fetched from outside: ${outside.join(', ')}`);

  // Sair ends the process with status 0.
  await page.click('#btnSair');
  const code = await Promise.race([consoleExit,
    new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  await screenshot('closed');
  check(code === 0, `exit status ${code}`);
  console.log(`browser test: passed; screenshots in ${artifacts}`);
} catch (e) {
  failed = true;
  console.error(`browser test: ${e.stack || e}`);
  console.error(`console output:\n${consoleOut}`);
}
for (const cleanup of cleanups.reverse()) {
  try { await cleanup(); } catch (e) { console.error(`clean-up: ${e.message}`); }
}
fs.rmSync(work, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
