// The console's machines view in a real browser: the collector simulator
// sends two days of summaries from three machines to the server that the
// console runs, a new start consolidates them, and the view draws their
// charts from the consolidated rows.
//
// Environment: that of harness.mjs, and KOVA_COLLECTOR_SIM (the simulator).

import { spawn } from 'node:child_process';

import {
  check, children, configureServers, createDatabase, env, openBrowser, requireEnvironment, run,
  startBroker, startConsole, until,
} from './harness.mjs';

const chromium = await requireEnvironment(['KOVA_COLLECTOR_SIM']);
const pg = createDatabase('kova_machines');
const broker = await startBroker();
const kova = await startConsole();

// The simulator with its own verification: exit status and output.
function simulate() {
  const conninfo = `host=${pg.host} port=${pg.port} dbname=${pg.db} user=${pg.user}`;
  const sim = spawn(env.KOVA_COLLECTOR_SIM, ['--port', String(broker.port), '--machines', '3',
    '--backfill-days', '2', '--interval', '600', '--quiet', '--verify', '--verify-wait', '120',
    '--db', conninfo], { env: { ...env, PGPASSWORD: pg.password }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(sim);
  let output = '';
  sim.stdout.on('data', (d) => { output += d; });
  sim.stderr.on('data', (d) => { output += d; });
  return new Promise((resolve) => sim.on('exit', (code) => resolve({ code, output })));
}

await run('browser machines test', async () => {
  const { page, outside, screenshot } = await openBrowser(chromium, 'machines-');
  const lamp = () => page.locator('#shapeStatus').getAttribute('data-color');

  // The console's settings for this test's database and broker.
  await configureServers(page, { pg, broker, kova });

  // INICIAR; the simulator's two days, every acknowledged summary stored.
  await page.click('#btnStart');
  await until('the green lamp', async () => (await lamp()) === 'green');
  const sim = await simulate();
  check(sim.code === 0, `simulator exit status ${sim.code}:\n${sim.output}`);
  check(sim.output.includes('every acknowledged summary is stored once'), sim.output);

  // PARAR and INICIAR: the new start's cycle consolidates the two days.
  await page.click('#btnStop');
  await until('the red lamp', async () => (await lamp()) === 'red');
  await page.click('#btnStart');
  await until('the green lamp again', async () => (await lamp()) === 'green');

  // The machines view lists the three machines with their latest summary.
  await page.click('#tabBtnMachines');
  const rows = page.locator('#machineList tbody tr');
  await until('three machines', async () => (await rows.count()) === 3);
  const serial = await rows.first().getAttribute('data-serial');
  check(serial.startsWith('S'), `first machine ${serial}`);
  check(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(await rows.first().locator('td').nth(1).innerText()),
    'the latest summary of the first machine');
  check((await rows.first().locator('td').nth(2).innerText()) !== '—', 'its current state');

  // Choose the machine and its activity tag; wait for the consolidated hours.
  const chartFilled = (name) => page.evaluate((n) => {
    const u = window.kovaCharts[n];
    return !!u && u.data.length > 1 && u.data[1].length > 0 && u.data[1].some((v) => v > 0);
  }, name);
  await rows.first().locator('button').click();
  // A machine's tags are those of its consolidated hours: none until the new
  // start's cycle has reached it, which is slow in the sanitizer builds.
  await until('the machine tags', async () => {
    if ((await page.locator('#machineTag option').count()) > 0) return true;
    await page.click('#btnMachinesRefresh');
    await page.waitForTimeout(500);
    return false;
  }, 180000);
  await page.selectOption('#machineTag', '99');
  // The cycle's hour pass comes before its day pass.
  await until('consolidated hours and days in the charts', async () => {
    if (await chartFilled('hours') && await chartFilled('days')) return true;
    await page.click('#btnMachinesRefresh');
    await page.waitForTimeout(500);
    return false;
  }, 180000);
  const shape = await page.evaluate(() => ({
    hours: window.kovaCharts.hours.data[1].length, days: window.kovaCharts.days.data[1].length }));
  check(shape.hours === 24 && shape.days === 30, `chart periods ${JSON.stringify(shape)}`);

  // Drawn: coloured pixels (bars; the grid and the axes are grey) in the
  // plot area of each chart.
  const drawn = await page.evaluate(() => ['hours', 'days'].map((name) => {
    const u = window.kovaCharts[name];
    const { left, top, width, height } = u.bbox;
    const pixels = u.ctx.getImageData(left, top, width, height).data;
    let n = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      const [r, g, b, a] = pixels.slice(i, i + 4);
      if (a === 255 && Math.max(r, g, b) - Math.min(r, g, b) > 60) n++;
    }
    return n;
  }));
  check(drawn.every((n) => n > 200), `the charts' bars cover ${drawn} pixels`);

  // The ten pulse figures of an S machine.
  check((await page.locator('#machinePulses dd').count()) === 10, 'ten pulse figures');
  await screenshot('machines-view');

  // A narrow screen: the list and the charts stay on screen.
  await page.setViewportSize({ width: 360, height: 740 });
  await page.waitForTimeout(200);
  for (const sel of ['#tabBtnMachines', '#btnMachinesRefresh', '#chartHours canvas', '#machineTag']) {
    const box = await page.locator(sel).first().boundingBox();
    check(box && box.x >= 0 && box.x + box.width <= 360, `${sel} fits a narrow screen`);
  }
  await screenshot('machines-narrow');
  await page.setViewportSize({ width: 758, height: 565 });

  check(outside.length === 0, `fetched from outside: ${outside.join(', ')}`);
  await page.click('#btnSair');
  const code = await Promise.race([kova.exit,
    new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  check(code === 0, `exit status ${code}`);
}, () => kova.output);
