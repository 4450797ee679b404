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

let logStarted = false;

async function refreshStatus() {
  if (closed) return;
  try {
    const s = await api('/api/status');
    document.title = s.caption;
    $('shapeStatus').className = 'lamp ' + s.lamp;
    $('shapeStatus').setAttribute('aria-label', s.lamp);
    $('shapeStatus').dataset.color = s.lamp;
    $('btnStart').disabled = !s.btnStart;
    $('btnStop').disabled = !s.btnStop;
    $('pnStatus').textContent = s.status;
    $('Image2').href = s.makerSite;
    if (s.logtela && !logStarted) startLog();
  } catch (e) {
    if (!closed) $('StatusBar').textContent = e.message;
  }
}

// --- live log ------------------------------------------------------------

function startLog() {
  logStarted = true;
  const memo = $('logMemo');
  const source = new EventSource('/api/log');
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
    edit.addEventListener('input', () => typedPasswords.set(frame.name + '/' + field.name, edit.value));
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
  showMessage('Aguarde...', true);
  const r = await api(path, {});
  let text = r.message;
  if (r.ran) text += '\nCódigo de saída: ' + r.exitStatus;
  if (r.output) text += '\n' + r.output;
  showMessage(text, r.ok);
}

function init() {
  bindTabs('PgMain');
  bindTabs('PgConfig');
  selectTab('PgMain', 'TabLog');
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
