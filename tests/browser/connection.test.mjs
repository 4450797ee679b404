// The page's link to the console in a real browser, through a forward proxy
// of this test's own that can cut the link: the live log's stream broken
// and opened again, the console not answering for a while, then its process
// killed.
//
// Environment: that of harness.mjs.

import http from 'node:http';

import {
  check, cleanups, configureServers, createDatabase, openBrowser, requireEnvironment, run,
  startBroker, startConsole, until,
} from './harness.mjs';

const chromium = await requireEnvironment([]);
const pg = createDatabase('kova_connection');
const broker = await startBroker();
const kova = await startConsole();

// A forward proxy: passes requests on, unless cut, when it drops them
// (and every one in progress). Counts the log streams it has carried.
function startProxy() {
  const proxy = { cut: false, logStreams: 0, open: new Set() };
  const drop = (req) => { req.socket.destroy(); };
  const server = http.createServer((req, res) => {
    if (proxy.cut) { drop(req); return; }
    const target = new URL(req.url);
    const isLog = target.pathname === '/api/log';
    if (isLog) proxy.logStreams += 1;
    const entry = { req, isLog };
    proxy.open.add(entry);
    req.socket.once('close', () => proxy.open.delete(entry));
    const upstream = http.request({
      host: target.hostname, port: target.port, method: req.method,
      path: target.pathname + target.search, headers: req.headers,
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => drop(req));
    res.on('close', () => upstream.destroy());
    req.pipe(upstream);
  });
  proxy.breakLog = () => { for (const e of proxy.open) if (e.isLog) drop(e.req); };
  proxy.cutAll = () => {
    proxy.cut = true;
    for (const e of proxy.open) drop(e.req);
  };
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    proxy.address = `http://127.0.0.1:${server.address().port}`;
    cleanups.push(() => new Promise((r) => { server.closeAllConnections(); server.close(r); }));
    resolve(proxy);
  }));
}

const proxy = await startProxy();

await run('browser connection test', async () => {
  const { context, page, outside, screenshot } =
    await openBrowser(chromium, 'connection-', { proxy: proxy.address });
  const text = (sel) => page.locator(sel).innerText();
  const lamp = () => page.locator('#shapeStatus').getAttribute('data-color');
  const logLines = (p) => p.locator('#logMemo > div').allInnerTexts();
  const disabled = (id) => page.locator(id).isDisabled();
  const notAnswering = async () => (await text('#StatusBar')).includes('O console não está respondendo.');

  // The settings for this test's database and broker; the log stream.
  await configureServers(page, { pg, broker, kova });
  check(proxy.logStreams === 1, `log streams through the proxy: ${proxy.logStreams}`);
  const before = await logLines(page);

  // The stream breaks; the page opens it again and the lines that follow
  // (INICIAR's) come once, in order: the view is the one a page opened now
  // shows.
  proxy.breakLog();
  await until('the log stream again', () => proxy.logStreams === 2);
  await page.click('#btnStart');
  await until('the green lamp', async () => (await lamp()) === 'green');
  const fresh = await context.newPage();
  await fresh.goto(new URL('/', kova.url).href);
  let views = {};
  await until('the same view in both pages', async () => {
    views = { mine: await logLines(page), theirs: await logLines(fresh) };
    return views.mine.length > before.length && JSON.stringify(views.mine) === JSON.stringify(views.theirs);
  }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(views)}`); });
  const after = await logLines(page);
  check(JSON.stringify(after.slice(0, before.length)) === JSON.stringify(before),
    'the lines before the break stay first');
  await fresh.close();
  await screenshot('log-after-reconnection');

  // The console does not answer: an unknown lamp, the buttons that need
  // it disabled and a message; when it answers again, all as before.
  proxy.cutAll();
  await until('the grey lamp', async () => (await lamp()) === 'grey');
  await until('the message', notAnswering);
  for (const id of ['#btnStart', '#btnStop', '#btnGravarConfiguracoes', '#btnSair'])
    check(await disabled(id), `${id} disabled while the console does not answer`);
  await screenshot('not-answering');
  proxy.cut = false;
  await until('the green lamp again', async () => (await lamp()) === 'green');
  await until('the message gone', async () => !(await notAnswering()));
  check(!(await disabled('#btnStop')) && !(await disabled('#btnSair')), 'PARAR and Sair enabled again');
  check(await text('#StatusBar') === '', `status bar ${await text('#StatusBar')}`);

  // The console's process ends: the page no longer shows a live server.
  kova.proc.kill('SIGKILL');
  await kova.exit;
  await until('no green lamp and INICIAR disabled', async () =>
    (await lamp()) !== 'green' && (await disabled('#btnStart')));
  await until('the message after the end', notAnswering);
  check(await lamp() === 'grey', `lamp ${await lamp()}`);
  check(await disabled('#btnStop'), 'PARAR disabled');
  await screenshot('console-ended');

  check(outside.length === 0, `fetched from outside: ${outside.join(', ')}`);
}, () => kova.output);
