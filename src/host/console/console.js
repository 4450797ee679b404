'use strict';
// The operator console page. Every rule (checks, colours, validation)
// lives in the executable; this script only shows its answers.

const $ = (id) => document.getElementById(id);
let closed = false;

async function api(path, body) {
  const init = body === undefined
    ? { credentials: 'same-origin' }
    : {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Kova-Console': '1' },
        body: JSON.stringify(body),
      };
  const res = await fetch(path, init);
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || ('HTTP ' + res.status));
  return data;
}

function showMessage(text, ok) {
  const box = $('message');
  box.textContent = text;
  box.classList.toggle('ok', !!ok);
  box.hidden = !text;
}

function selectTab(navId, pageId) {
  for (const tab of $(navId).querySelectorAll('.tab')) {
    const on = tab.dataset.page === pageId;
    tab.classList.toggle('active', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    const page = $(tab.dataset.page);
    if (page) page.classList.toggle('active', on);
  }
}

function bindTabs(navId) {
  $(navId).addEventListener('click', (ev) => {
    const tab = ev.target.closest('.tab');
    if (tab) selectTab(navId, tab.dataset.page);
  });
}

// --- status --------------------------------------------------------------

const NOT_ANSWERING = 'O console não está respondendo.';

let logStarted = false;

// The buttons that only work with the console answering. INICIAR and PARAR
// follow the status; the others are given back when the console answers.
const CONSOLE_BUTTONS = ['btnInstalarServico', 'btnDesinstalarServico', 'btnGravarConfiguracoes',
  'btnSair', 'btnMachinesRefresh'];
// The service scripts run one at a time: their buttons wait for the answer
// (a second click would ask for the rights again and run a second script).
const SCRIPT_BUTTONS = ['btnInstalarServico', 'btnDesinstalarServico'];
let scriptRunning = false;
let answering = true;

// A console button is given back when the console answers, a script button
// also once its script has ended.
function showConsoleButtons() {
  for (const id of CONSOLE_BUTTONS)
    $(id).disabled = !answering || (scriptRunning && SCRIPT_BUTTONS.includes(id));
}

function showLamp(color) {
  $('shapeStatus').className = 'lamp ' + color;
  $('shapeStatus').setAttribute('aria-label', color);
  $('shapeStatus').dataset.color = color;
}

// The console did not answer the status: what the page showed is unknown now.
function showUnanswered(e) {
  showLamp('grey');
  answering = false;
  $('btnStart').disabled = true;
  $('btnStop').disabled = true;
  showConsoleButtons();
  // A failed fetch has only the browser's words; an error answer its own.
  $('StatusBar').textContent = e instanceof TypeError ? NOT_ANSWERING : NOT_ANSWERING + ' (' + e.message + ')';
  $('StatusBar').classList.add('alert');
}

async function refreshStatus() {
  if (closed) return;
  let s;
  try {
    s = await api('/api/status');
  } catch (e) {
    if (!closed) showUnanswered(e);
    return;
  }
  // Sair may have closed the console while the answer was on its way.
  if (closed) return;
  document.title = s.caption;
  showLamp(s.lamp);
  $('btnStart').disabled = !s.btnStart;
  $('btnStop').disabled = !s.btnStop;
  answering = true;
  showConsoleButtons();
  $('StatusBar').textContent = '';
  $('StatusBar').classList.remove('alert');
  $('pnStatus').textContent = s.status;
  $('Image2').href = s.makerSite;
  if (s.logtela && !logStarted) startLog();
}

// --- live log ------------------------------------------------------------

function startLog() {
  logStarted = true;
  const memo = $('logMemo');
  const source = new EventSource('/api/log');
  // Each stream, the first and every reconnection, begins with the whole view.
  source.onopen = () => { memo.textContent = ''; };
  source.onmessage = (ev) => {
    const line = JSON.parse(ev.data);
    const div = document.createElement('div');
    div.textContent = line.text;
    if (line.danger) div.className = 'danger';
    memo.appendChild(div);
    memo.scrollTop = memo.scrollHeight;
  };
  source.addEventListener('trim', (ev) => {
    const keep = Number(ev.data);
    while (memo.children.length > keep) memo.lastChild.remove();
  });
  source.onerror = () => { if (closed) source.close(); };
}

// --- configuration frames ------------------------------------------------

const typedPasswords = new Map();  // "frame/field" -> typed text

function rowFor(frame, field) {
  const row = document.createElement('div');
  const id = frame.name + '_' + field.name;
  if (field.kind === 'check') {
    row.className = 'row checkrow';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = id;
    box.name = field.name;
    box.checked = field.checked;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = field.caption;
    row.append(box, label);
    return row;
  }
  row.className = 'row';
  const label = document.createElement('label');
  label.htmlFor = id;
  label.textContent = field.caption;
  const edit = document.createElement('input');
  edit.id = id;
  edit.name = field.name;
  edit.autocomplete = 'off';
  if (field.kind === 'password') {
    edit.type = 'password';
    edit.placeholder = field.passwordSet ? '(senha gravada)' : '(sem senha)';
    edit.dataset.passwordSet = field.passwordSet ? 'true' : 'false';
    // An emptied field sends nothing: the stored password stays.
    edit.addEventListener('input', () => {
      const key = frame.name + '/' + field.name;
      if (edit.value) typedPasswords.set(key, edit.value);
      else typedPasswords.delete(key);
    });
  } else {
    edit.type = 'text';
    edit.value = field.value;
    edit.className = field.color === 'red' ? 'red' : '';
    if (field.digitsOnly) edit.inputMode = 'numeric';
    edit.addEventListener('input', async () => {
      if (field.digitsOnly && /\D/.test(edit.value)) edit.value = edit.value.replace(/\D/g, '');
      const value = edit.value;
      const r = await api('/api/check', { frame: frame.name, field: field.name, value });
      if (edit.value === value) edit.classList.toggle('red', r.color === 'red');
      edit.dataset.color = r.color;
    });
  }
  row.append(label, edit);
  return row;
}

async function loadConfig() {
  const { frames } = await api('/api/config');
  const nav = $('PgConfig');
  const holder = $('frames');
  const current = nav.querySelector('.tab.active');
  const active = current ? current.dataset.page : 'frame_' + frames[0].name;
  nav.textContent = '';
  holder.textContent = '';
  typedPasswords.clear();
  for (const frame of frames) {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.className = 'tab';
    tab.dataset.page = 'frame_' + frame.name;
    tab.textContent = frame.caption;
    nav.appendChild(tab);
    const form = document.createElement('form');
    form.className = 'frame page';
    form.id = 'frame_' + frame.name;
    form.dataset.frame = frame.name;
    form.addEventListener('submit', (ev) => ev.preventDefault());
    for (const field of frame.fields) form.appendChild(rowFor(frame, field));
    holder.appendChild(form);
  }
  selectTab('PgConfig', active);
}

function typedFrames() {
  const frames = {};
  for (const form of document.querySelectorAll('#frames form')) {
    const values = {};
    for (const input of form.querySelectorAll('input')) {
      if (input.type === 'checkbox') values[input.name] = input.checked;
      else if (input.type === 'password') {
        const key = form.dataset.frame + '/' + input.name;
        if (typedPasswords.has(key)) values[input.name] = typedPasswords.get(key);
      } else values[input.name] = input.value;
    }
    frames[form.dataset.frame] = values;
  }
  return frames;
}

// --- machines -----------------------------------------------------------

// The charts on screen, by name ("hours", "days"); the browser tests read them.
const kovaCharts = {};
window.kovaCharts = kovaCharts;
let chosenMachine = null;

const PULSE_CAPTIONS = [
  ['lastHour', 'Última hora'], ['pastHour', 'Hora anterior'],
  ['today', 'Hoje'], ['yesterday', 'Ontem'],
  ['last24hours', 'Últimas 24 horas'], ['past24hours', '24 horas anteriores'],
  ['last7days', 'Últimos 7 dias'], ['past7days', '7 dias anteriores'],
  ['last28days', 'Últimos 28 dias'], ['past28days', '28 dias anteriores'],
];
const COLORS = ['#1b9e3e', '#d95f02', '#7570b3', '#e7298a', '#66a61e', '#e6ab02',
  '#a6761d', '#1f78b4', '#666666', '#b2182b'];

// Steps of the seconds axis: whole minutes and hours.
const DURATION_STEPS = [1, 5, 10, 30, 60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400];

function duration(seconds) {
  if (seconds >= 3600) return +(seconds / 3600).toFixed(1) + ' h';
  if (seconds >= 60) return +(seconds / 60).toFixed(1) + ' min';
  return seconds + ' s';
}

// Stacked bars: each value's bar starts where the previous one's ends. The
// sums are drawn tallest first, so each value shows its own share; the
// legend and the cursor show the value's own seconds.
// colorOf: a value's colour, the same in both charts.
function drawChart(name, holder, chart, labelOf, colorOf) {
  if (kovaCharts[name]) kovaCharts[name].destroy();
  delete kovaCharts[name];
  holder.textContent = '';
  if (!chart || !chart.series.length) {
    holder.textContent = 'Sem dados consolidados neste período.';
    return;
  }
  const n = chart.periods.length;
  const xs = chart.periods.map((_, i) => i);
  const sums = [];
  let running = new Array(n).fill(0);
  for (const s of chart.series) {
    running = running.map((v, i) => v + s.seconds[i]);
    sums.push(running);
  }
  const order = chart.series.map((_, k) => k).reverse();
  const bars = uPlot.paths.bars({ size: [0.8, 40] });
  const opts = {
    width: Math.max(280, holder.clientWidth || 600),
    height: 200,
    scales: { x: { time: false, range: [-0.5, n - 0.5] }, y: { range: (u, min, max) => [0, Math.max(max, 1)] } },
    axes: [
      { incrs: [1, 2, 3, 4, 6, 12], space: 36,
        values: (u, splits) => splits.map((i) => (Number.isInteger(i) && chart.periods[i] ? labelOf(chart.periods[i]) : '')) },
      { size: 64, incrs: DURATION_STEPS, values: (u, splits) => splits.map(duration) },
    ],
    series: [
      { label: 'Período', value: (u, i) => (i == null ? '' : chart.periods[Math.round(i)] || '') },
      ...order.map((k) => ({
        label: chart.series[k].value || '(vazio)',
        stroke: colorOf(chart.series[k].value),
        fill: colorOf(chart.series[k].value),
        paths: bars,
        points: { show: false },
        value: (u, v, si, di) => (di == null ? '' : duration(chart.series[k].seconds[di])),
      })),
    ],
  };
  kovaCharts[name] = new uPlot(opts, [xs, ...order.map((k) => sums[k])], holder);
}

function showPulses(pulses) {
  const list = $('machinePulses');
  list.textContent = '';
  if (!pulses) {
    list.textContent = 'Sem totais de pulsos: só as máquinas cujo serial começa com "S" os têm.';
    return;
  }
  for (const [key, caption] of PULSE_CAPTIONS) {
    const row = document.createElement('div');
    const dt = document.createElement('dt');
    dt.textContent = caption;
    const dd = document.createElement('dd');
    dd.textContent = String(pulses[key]);
    dd.dataset.key = key;
    row.append(dt, dd);
    list.appendChild(row);
  }
}

async function showMachine(serial, tag) {
  const query = '/api/machine?serial=' + encodeURIComponent(serial) +
    (tag ? '&tag=' + encodeURIComponent(tag) : '');
  const m = await api(query);
  chosenMachine = serial;
  for (const tr of $('machineList').tBodies[0].rows)
    tr.classList.toggle('chosen', tr.dataset.serial === serial);
  $('machineDetail').hidden = false;
  $('machineTitle').textContent = m.name ? m.serial + ' · ' + m.name : m.serial;
  const select = $('machineTag');
  select.textContent = '';
  for (const t of m.tags) {
    const option = document.createElement('option');
    option.value = t.id;
    option.textContent = t.name ? t.id + ' · ' + t.name : t.id;
    select.appendChild(option);
  }
  select.value = m.tag || '';
  select.disabled = !m.tags.length;
  const values = [...new Set([m.hours, m.days].flatMap((c) => (c ? c.series.map((s) => s.value) : [])))].sort();
  const colorOf = (value) => COLORS[values.indexOf(value) % COLORS.length];
  drawChart('hours', $('chartHours'), m.hours, (p) => p.slice(11, 16), colorOf);
  drawChart('days', $('chartDays'), m.days, (p) => p.slice(8, 10) + '/' + p.slice(5, 7), colorOf);
  showPulses(m.pulses);
}

async function loadMachines() {
  const { machines } = await api('/api/machines');
  const body = $('machineList').tBodies[0];
  body.textContent = '';
  for (const m of machines) {
    const tr = document.createElement('tr');
    tr.dataset.serial = m.serial;
    const name = document.createElement('td');
    const pick = document.createElement('button');
    pick.type = 'button';
    pick.textContent = m.name ? m.serial + ' · ' + m.name : m.serial;
    pick.addEventListener('click', () => showMachine(m.serial).catch((e) => showMessage(e.message, false)));
    name.appendChild(pick);
    const last = document.createElement('td');
    last.textContent = m.lastSummary || '—';
    const state = document.createElement('td');
    state.textContent = m.state || '—';
    tr.append(name, last, state);
    body.appendChild(tr);
  }
  $('machinesNote').textContent = machines.length ? '' : 'Nenhuma máquina cadastrada.';
  if (chosenMachine && machines.some((m) => m.serial === chosenMachine))
    await showMachine(chosenMachine, $('machineTag').value);
}

function initMachines() {
  const load = () => loadMachines().catch((e) => { $('machinesNote').textContent = e.message; });
  $('tabBtnMachines').addEventListener('click', load);
  $('btnMachinesRefresh').addEventListener('click', load);
  $('machineTag').addEventListener('change', () => {
    if (chosenMachine)
      showMachine(chosenMachine, $('machineTag').value).catch((e) => showMessage(e.message, false));
  });
  window.addEventListener('resize', () => {
    for (const [name, chart] of Object.entries(kovaCharts)) {
      const holder = $(name === 'hours' ? 'chartHours' : 'chartDays');
      chart.setSize({ width: Math.max(280, holder.clientWidth), height: 200 });
    }
  });
}

// --- buttons -------------------------------------------------------------

function onClick(id, fn) {
  $(id).addEventListener('click', async () => {
    try {
      await fn();
    } catch (e) {
      showMessage(e.message, false);
    }
  });
}

async function serviceScript(path) {
  scriptRunning = true;
  showConsoleButtons();
  showMessage('Aguarde...', true);
  try {
    const r = await api(path, {});
    let text = r.message;
    if (r.ran) text += '\nCódigo de saída: ' + r.exitStatus;
    if (r.output) text += '\n' + r.output;
    showMessage(text, r.ok);
  } finally {
    scriptRunning = false;
    if (!closed) showConsoleButtons();
  }
}

function init() {
  bindTabs('PgMain');
  bindTabs('PgConfig');
  selectTab('PgMain', 'TabLog');
  initMachines();
  onClick('btnStart', async () => { await api('/api/start', {}); await refreshStatus(); });
  onClick('btnStop', async () => { await api('/api/stop', {}); await refreshStatus(); });
  onClick('btnGravarConfiguracoes', async () => {
    const r = await api('/api/save', { frames: typedFrames() });
    if (r.ok) {
      showMessage('', true);
      await loadConfig();
    } else {
      showMessage(r.message, false);
      window.alert(r.message);
    }
  });
  onClick('btnInstalarServico', () => serviceScript('/api/install'));
  onClick('btnDesinstalarServico', () => serviceScript('/api/uninstall'));
  onClick('btnSair', async () => {
    await api('/api/sair', {});
    closed = true;
    document.body.classList.add('closed');
    showMessage('Console encerrado.', true);
    for (const b of document.querySelectorAll('button')) b.disabled = true;
  });
  refreshStatus();
  loadConfig().catch((e) => showMessage(e.message, false));
  setInterval(refreshStatus, 1000);
}

document.addEventListener('DOMContentLoaded', init);
