// The updates button and dialog in Chromium over a fake framework bridge, on a fake
// clock: the automatic checks, the dialog's states, the locked download, the save
// before installing, and the plain browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveDev, launch, openAll, closeAll } from './harness.mjs';
import { ceiling } from '../wait.mjs';

const CHECK_FAILED = 'Não foi possível verificar. Confira sua conexão e tente novamente.';
const SAVE_FAILED = 'Não foi possível salvar seu avatar. Exporte uma cópia e tente novamente.';
const META = { rid: 4, currentVersion: '0.2.11', version: '0.3.0', date: null, body: 'Boca mais suave.\nPiscar novo.', rawJson: {} };
const HOUR = 3600000;

let server;
let browser;
before(async () => { [server, browser] = await openAll(() => serveDev(), () => launch()); });
after(() => closeAll(browser, server));

async function open({ app = true } = {}) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(server.url + '/tests/page/fixtures/updater.html');
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  // Installed, the clock still runs with real time: paused, only the test moves it, so
  // a slow turn of the test (a busy machine) cannot fire the page's timers early.
  await page.clock.install({ time: new Date('2026-12-01T10:00:00Z') });
  await page.clock.pauseAt(new Date('2026-12-01T10:00:01Z'));
  if (app) await page.evaluate(() => window.__installFakeBridge());
  return page;
}

// What the user sees and can do.
function ui(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const p = $('updatesProgress');
    return {
      current: $('updatesCurrent').textContent,
      status: $('updatesStatus').textContent,
      open: $('updatesDialog').open,
      modal: $('updatesDialog').matches(':modal'),
      mark: $('updatesBtn').classList.contains('has-update'),
      tooltip: $('updatesBtn').title,
      install: $('updatesInstall').hidden ? 'hidden' : ($('updatesInstall').disabled ? 'disabled' : 'enabled'),
      check: $('updatesCheck').disabled ? 'disabled' : 'enabled',
      close: $('updatesClose').disabled ? 'disabled' : 'enabled',
      notes: $('updatesNotes').hidden ? null : $('updatesNotes').textContent,
      bar: p.hidden ? null : { value: p.hasAttribute('value') ? p.value : null, max: p.max },
      toasts: window.__toasts,
    };
  });
}

const callsOf = (page, name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).map(([, a]) => a), name);

// Waits (in real time) until the page's state passes the check; the ceiling only ends a hang.
async function until(page, check, what) {
  const end = Date.now() + ceiling(3000);
  let last;
  while (Date.now() < end) {
    last = await ui(page);
    if (check(last)) return last;
    await new Promise((r) => setTimeout(r, 15));
  }
  assert.fail(`${what}: ${JSON.stringify(last)}`);
}

test('five seconds after start a check runs by itself; the offer is marked and announced once', async () => {
  const page = await open();
  try {
    await page.evaluate((meta) => {
      window.__answers['plugin:app|version'] = async () => '0.2.12';
      window.__answers['plugin:updater|check'] = async () => meta;
      window.__setup();
    }, META);
    let s = await until(page, (u) => u.current === 'Versão instalada: 0.2.12', 'version line');
    assert.equal(s.status, 'Confira se há uma versão nova do Vozimbra.');
    assert.deepEqual([s.mark, s.tooltip, s.install, s.check, s.bar, s.notes], [false, 'Verificar atualizações', 'hidden', 'enabled', null, null]);

    await page.clock.runFor(4900);
    assert.equal((await callsOf(page, 'plugin:updater|check')).length, 0);
    await page.clock.runFor(100);
    assert.deepEqual(await callsOf(page, 'plugin:updater|check'), [{ timeout: 15000, headers: [['cache-control', 'no-cache']] }]);
    s = await until(page, (u) => u.mark, 'header mark');
    assert.equal(s.tooltip, 'Versão 0.3.0 disponível');
    assert.equal(s.open, false, 'nothing opened by itself');
    assert.deepEqual(s.toasts, ['Vozimbra 0.3.0 disponível. Abra Atualizações para instalar.']);

    // Opening with an offer known does not check again.
    await page.click('#updatesBtn');
    s = await ui(page);
    assert.deepEqual([s.open, s.modal, s.status, s.install, s.notes], [true, true, 'Versão 0.3.0 disponível.', 'enabled', 'Boca mais suave.\nPiscar novo.']);
    assert.equal((await callsOf(page, 'plugin:updater|check')).length, 1);

    // The same version again gives no second toast.
    await page.click('#updatesCheck');
    await until(page, (u) => u.status === 'Versão 0.3.0 disponível.', 'second check');
    assert.equal((await callsOf(page, 'plugin:updater|check')).length, 2);
    assert.equal((await ui(page)).toasts.length, 1);

    // A failing check keeps the offer: install button and header mark stay.
    await page.evaluate(() => { window.__answers['plugin:updater|check'] = async () => { throw 'offline'; }; });
    await page.click('#updatesCheck');
    s = await until(page, (u) => u.status === CHECK_FAILED, 'failed check');
    assert.deepEqual([s.install, s.mark, s.check], ['enabled', true, 'enabled']);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('download: bar with and without a figure, dialog locked; save failure installs nothing; then install and restart', async () => {
  const page = await open();
  try {
    await page.evaluate((meta) => {
      window.__answers['plugin:updater|check'] = async () => meta;
      window.__answers['plugin:updater|download'] = (args) => new Promise((ok, fail) => { window.__dl = { args, ok, fail }; });
      window.__setup();
    }, META);
    // Opening in a quiet state checks at once.
    await page.click('#updatesBtn');
    assert.equal((await callsOf(page, 'plugin:updater|check')).length, 1);
    await until(page, (u) => u.install === 'enabled', 'offer');

    await page.click('#updatesInstall');
    let s = await until(page, (u) => u.bar, 'downloading');
    assert.deepEqual([s.status, s.bar.value, s.close, s.check, s.install],
      ['Baixando atualização…', null, 'disabled', 'disabled', 'disabled']);
    const [dl] = await callsOf(page, 'plugin:updater|download');
    assert.deepEqual(dl, { onEvent: '__CHANNEL__:1', rid: 4, timeout: 120000 });

    // Neither Escape nor the close button dismisses it now.
    await page.keyboard.press('Escape');
    await page.click('#updatesClose', { force: true });
    assert.equal((await ui(page)).open, true);

    const send = (m) => page.evaluate((msg) => window.__dl.args.onEvent.onmessage(msg), m);
    await send({ event: 'Started', data: { contentLength: 1000 } });
    await send({ event: 'Progress', data: { chunkLength: 250 } });
    s = await ui(page);
    assert.deepEqual([s.status, s.bar], ['Baixando atualização… 25%', { value: 250, max: 1000 }]);
    await send({ event: 'Progress', data: { chunkLength: 900 } });
    s = await ui(page);
    assert.deepEqual([s.status, s.bar], ['Baixando atualização… 100%', { value: 1000, max: 1000 }]);

    // The download ends but the avatar cannot be saved: nothing is installed.
    await page.evaluate(() => { window.__saveOk = false; window.__dl.ok(21); });
    s = await until(page, (u) => u.status === SAVE_FAILED, 'save failure');
    assert.deepEqual([s.bar, s.close, s.install, s.mark], [null, 'enabled', 'enabled', true]);
    assert.equal((await callsOf(page, 'plugin:updater|install')).length, 0);

    // Again, with the save working: downloaded anew, installed, restarted.
    await page.evaluate(() => {
      window.__saveOk = true;
      window.__answers['plugin:updater|download'] = async (args) => {
        args.onEvent.onmessage({ event: 'Started', data: {} });
        return 22;
      };
    });
    await page.click('#updatesInstall');
    s = await until(page, (u) => u.status === 'Atualização instalada. Reiniciando…', 'done');
    assert.equal(s.install, 'hidden');
    const tail = await page.evaluate(() => window.__calls.slice(-4));
    assert.deepEqual(tail, [
      ['plugin:updater|download', { onEvent: '__CHANNEL__:2', rid: 4, timeout: 120000 }],
      ['plugin:resources|close', { rid: 21 }],
      ['plugin:updater|install', { updateRid: 4, bytesRid: 22, restartAfterInstall: true }],
      ['plugin:process|restart', null],
    ]);
    assert.equal(await page.evaluate(() => window.__saves), 2);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('schedule: focus checks after an hour, the minute timer after six hours, a first focus at once', async () => {
  const page = await open();
  try {
    await page.evaluate(() => {
      window.__answers['plugin:updater|check'] = async () => null;
      window.__setup();
    });
    const checks = async () => (await callsOf(page, 'plugin:updater|check')).length;
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));

    await focus();
    assert.equal(await checks(), 1, 'no check yet: a focus checks at once');
    await until(page, (u) => u.status === 'Seu Vozimbra está atualizado.', 'current');
    await page.clock.runFor(5000);
    assert.equal(await checks(), 2, 'the five-second check still runs');
    await focus();
    await page.clock.runFor(HOUR - 60000);
    assert.equal(await checks(), 2);
    await page.clock.runFor(60000);
    await focus();
    assert.equal(await checks(), 3, 'an hour after the last check');
    await page.clock.runFor(6 * HOUR - 60000);
    assert.equal(await checks(), 3);
    // The minute timer notices within its next tick or two.
    await page.clock.runFor(120000);
    assert.equal(await checks(), 4, 'six hours without focus');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('plain browser: fixed text, no check button, no automatic check', async () => {
  const page = await open({ app: false });
  try {
    await page.evaluate(() => window.__setup());
    const version = await page.evaluate(() => window.__version);
    await page.click('#updatesBtn');
    await page.clock.runFor(7 * HOUR);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const s = await ui(page);
    assert.deepEqual([s.current, s.status, s.check, s.open, s.install, s.mark], [
      'Versão instalada: ' + version, 'A verificação de atualizações está disponível no aplicativo instalado.',
      'disabled', true, 'hidden', false]);
    await page.click('#updatesClose');
    assert.equal((await ui(page)).open, false);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test('a build that does not update itself says so, and no check runs after the first answer', async () => {
  const page = await open();
  try {
    await page.evaluate(() => {
      window.__answers['plugin:updater|check'] = async () => { throw 'updates are not configured in this build'; };
      window.__setup();
    });
    await page.clock.runFor(5000);
    await page.click('#updatesBtn');
    const s = await until(page, (u) => u.status.startsWith('Esta versão'), 'the plain statement');
    assert.equal(s.status, 'Esta versão do Vozimbra não se atualiza sozinha. Para ter uma versão nova, instale-a pelo mesmo lugar de onde veio esta.');
    assert.notEqual(s.status, CHECK_FAILED);
    assert.equal(await page.evaluate(() => document.getElementById('updatesCheck').hidden), true);
    // Neither the schedule nor the focus nor the button asks again.
    await page.clock.runFor(7 * HOUR);
    await page.evaluate(() => {
      window.dispatchEvent(new Event('focus'));
      document.getElementById('updatesBtn').click();  // the dialog is open: its button is behind it
    });
    assert.equal((await callsOf(page, 'plugin:updater|check')).length, 1);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});
