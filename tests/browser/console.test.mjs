// The operator console in a real browser: Debian's Chromium driven by
// playwright-core, against the real PostgreSQL of the test harness and a
// mosquitto broker of this test's own (it is stopped on purpose).
//
// Environment: that of harness.mjs.

import fs from 'node:fs';

import {
  check, createDatabase, openBrowser, requireEnvironment, run, startBroker, startConsole, until,
} from './harness.mjs';

const chromium = await requireEnvironment([]);
const pg = createDatabase('kova_browser');
const { port: brokerPort, proc: broker } = await startBroker();
const kova = await startConsole({ desktop: true });
const { url, confFile } = kova;
const consoleExit = kova.exit;

// The password members of a conf.json text, with their places, in order.
function passwords(text) {
  const found = [];
  const walk = (node, where) => {
    if (node === null || typeof node !== 'object') return;
    for (const [key, value] of Object.entries(node)) {
      if (/password/i.test(key)) found.push([where + key, value]);
      else walk(value, where + key + '.');
    }
  };
  walk(JSON.parse(text), '');
  return found;
}

await run('browser test', async () => {
  const { page, dialogs, outside, screenshot } = await openBrowser(chromium);
  const text = (sel) => page.locator(sel).innerText();
  const lamp = () => page.locator('#shapeStatus').getAttribute('data-color');
  const logHas = async (t) => (await text('#logMemo')).includes(t);

  // Open as in a desktop session, from the page the console gave xdg-open:
  // the token leaves the address, the status and a red lamp.
  await until('the page for xdg-open', () => fs.existsSync(kova.opened));
  const handed = fs.readFileSync(kova.opened, 'utf8');
  check(handed.endsWith('console.html'), `xdg-open got ${handed}`);
  await page.goto(`file://${handed}`);
  await page.waitForURL(new URL('/', url).href);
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

  // A password typed and erased again keeps the stored one; so does a
  // field never touched.
  const stored = passwords(conf);
  check(stored.length === 2 && stored.every(([, v]) => typeof v === 'string' && v !== ''),
    `two protected passwords in conf.json: ${JSON.stringify(stored)}`);
  await page.click('#tabBtnConfig');
  await page.getByRole('button', { name: 'Banco de dados' }).click();
  const dbPassword = page.locator('#dbForm_edtPassword');
  await until('the stored password\'s placeholder', async () =>
    (await dbPassword.getAttribute('placeholder')) === '(senha gravada)');
  await dbPassword.press('x');
  await dbPassword.press('Backspace');
  check(await dbPassword.inputValue() === '', 'the password field is empty again');
  const [saved] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/save')),
    page.click('#btnGravarConfiguracoes'),
  ]);
  const savedAnswer = await saved.json();
  check(savedAnswer.ok === true, `saved with the erased password: ${JSON.stringify(savedAnswer)}`);
  // Protected again with a fresh nonce: the same members, still protected;
  // INICIAR below signs in to the database with the kept one.
  const kept = passwords(fs.readFileSync(confFile, 'utf8'));
  const protectedText = (v) => typeof v === 'string' && /^kova-aesgcm:v1:./.test(v);
  check(kept.length === stored.length && kept.every(([where, v], i) => where === stored[i][0] &&
    protectedText(v) && protectedText(stored[i][1])),
    `the stored passwords are kept: ${JSON.stringify(kept)}, were ${JSON.stringify(stored)}`);
  await until('the placeholder after saving', async () =>
    (await page.locator('#dbForm_edtPassword').getAttribute('placeholder')) === '(senha gravada)');
  await page.click('#tabBtnLog');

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

  const fetched = outside.filter((u) => u !== `file://${handed}`);  // the page for xdg-open
  check(fetched.length === 0, `fetched from outside: ${fetched.join(', ')}`);

  // A service script in progress: its buttons wait for its answer, across
  // the status polls meanwhile, and come back with it. The answer is the
  // test's own, so no script runs on this machine.
  let statusAnswers = 0;
  page.on('response', (r) => { if (r.url().endsWith('/api/status')) statusAnswers += 1; });
  let releaseScript;
  const scriptReleased = new Promise((r) => { releaseScript = r; });
  await page.route('**/api/install', async (route) => {
    await scriptReleased;
    await route.fulfill({ json: { ok: true, ran: true, exitStatus: 0, command: 'sh', output: '',
      message: 'Serviço instalado.' } });
  });
  const scriptButtons = ['#btnInstalarServico', '#btnDesinstalarServico'];
  await page.click('#btnInstalarServico');
  const answersBefore = statusAnswers;
  await until('two status answers while the script runs', async () =>
    statusAnswers >= answersBefore + 2);
  for (const id of scriptButtons)
    check(await page.locator(id).isDisabled(), `${id} disabled while a script runs`);
  check(!(await page.locator('#btnGravarConfiguracoes').isDisabled()),
    'the other buttons stay usable while a script runs');
  releaseScript();
  await until('the script\'s answer', async () => (await text('#message')).includes('Serviço instalado.'));
  for (const id of scriptButtons)
    check(!(await page.locator(id).isDisabled()), `${id} enabled once the script has ended`);
  await page.unroute('**/api/install');

  // A status answer that arrives after Sair leaves the buttons disabled.
  // The answer is the console's own, held until Sair has closed the page;
  // a task after the page has read an answer counts it.
  await page.evaluate(() => {
    window.kovaStatusRead = 0;
    const json = Response.prototype.json;
    Response.prototype.json = function read() {
      const body = json.call(this);
      const count = () => setTimeout(() => { window.kovaStatusRead += 1; }, 0);
      if (this.url.endsWith('/api/status')) body.then(count, count);
      return body;
    };
  });
  check(!(await page.locator('#btnStart').isDisabled()), 'INICIAR enabled before Sair');
  let release;
  const released = new Promise((r) => { release = r; });
  let held = null;
  let heldAnswer;
  const heldSeen = new Promise((r) => { heldAnswer = r; });
  await page.route('**/api/status', async (route) => {
    let response;
    try {
      response = await route.fetch();
    } catch {
      await route.abort();
      return;
    }
    if (held === null) {
      held = await response.json();
      heldAnswer();
      await released;
    }
    await route.fulfill({ response });
  });
  await heldSeen;
  check(held.btnStart === true, `the held answer enables INICIAR: ${JSON.stringify(held)}`);

  // Sair ends the process with status 0.
  await page.click('#btnSair');
  await until('Console encerrado.', async () => (await text('#message')) === 'Console encerrado.');
  const readBefore = await page.evaluate(() => window.kovaStatusRead);
  release();
  await until('the held answer read', async () =>
    (await page.evaluate(() => window.kovaStatusRead)) > readBefore);
  for (const id of ['#btnStart', '#btnStop', '#btnGravarConfiguracoes', '#btnSair'])
    check(await page.locator(id).isDisabled(), `${id} stays disabled after a late status`);
  const code = await Promise.race([consoleExit,
    new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  await screenshot('closed');
  check(code === 0, `exit status ${code}`);
}, () => kova.output);
