// The command bridge in Chromium: the plain-browser fallbacks (pop-ups, stage watch,
// download, file input), and the app road over a fake framework bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { serveDev, launch, closeAll } from './harness.mjs';

const POPUP_BLOCKED = 'O navegador bloqueou a janela. Libere pop-ups para esta página.';
let server;
before(async () => { server = await serveDev(); });
after(() => closeAll(server));

async function open(browser) {
  await browser.page.goto(server.url + '/tests/page/fixtures/bridge.html');
  await browser.page.waitForFunction(() => document.body.dataset.ready === '1');
  return browser.page;
}

async function popupInfo(popup) {
  await popup.waitForLoadState();
  return {
    path: new URL(popup.url()).pathname.split('/').pop(),
    ...(await popup.evaluate(() => ({ name: window.name, width: innerWidth, height: innerHeight }))),
  };
}

// How soon the watch reports (every 400 ms) is tested on a stepped clock in
// tests/node/bridge.test.mjs; here, that it sees a real pop-up open and close.
test('plain browser: stage pop-up reused, re-opened, and its state reported as it opens and closes', async () => {
  const browser = await launch();
  try {
    const page = await open(browser);
    const { context } = browser;
    // The watcher's looks are counted: two of them with nothing to report.
    await page.evaluate(() => {
      window.__states = [];
      window.__looks = 0;
      const real = window.setInterval;
      window.setInterval = (fn, ms, ...rest) => real(() => { fn(); window.__looks++; }, ms, ...rest);
      window.__input.onStageState((open) => window.__states.push(open));
      window.setInterval = real;
    });
    await page.waitForFunction(() => window.__looks >= 2);
    assert.deepEqual(await page.evaluate(() => window.__states), [], 'nothing while never opened');

    const popped = context.waitForEvent('page');
    await page.evaluate(() => window.__input.stageOpen(true));
    const stage = await popped;
    assert.deepEqual(await popupInfo(stage), { path: 'palco.html', name: 'vozimbra-palco', width: 540, height: 810 });
    await stage.evaluate(() => { window.__first = true; });

    // A second call focuses the open pop-up instead of opening another.
    // The next pop-up to appear is the one opened after it: no second stage.
    await page.evaluate(() => window.__input.stageOpen(false));
    const next = context.waitForEvent('page');
    await page.evaluate(() => window.__input.settingsOpen());
    const settings = await next;
    assert.equal((await popupInfo(settings)).path, 'configuracoes.html');
    await settings.close();
    assert.equal(context.pages().length, 2);
    assert.equal(await stage.evaluate(() => window.__first), true);

    await page.waitForFunction(() => window.__states.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__states), [true]);

    // The user closes it: reported closed, and the next call opens a new one.
    await stage.close();
    await page.waitForFunction(() => window.__states.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__states), [true, false]);

    const again = context.waitForEvent('page');
    await page.evaluate(() => window.__input.stageOpen(true));
    const stage2 = await again;
    assert.equal((await popupInfo(stage2)).name, 'vozimbra-palco');
    assert.equal(await stage2.evaluate(() => window.__first), undefined);
    await page.waitForFunction(() => window.__states.length === 3);

    // stageClose closes and forgets it.
    const gone = stage2.waitForEvent('close');
    await page.evaluate(() => window.__input.stageClose());
    await gone;
    await page.waitForFunction(() => window.__states.length === 4);
    assert.deepEqual(await page.evaluate(() => window.__states), [true, false, true, false]);
  } finally {
    await browser.close();
  }
});

test('plain browser: settings pop-up, blocked pop-ups and links', async () => {
  const browser = await launch();
  try {
    const page = await open(browser);
    const { context } = browser;
    const popped = context.waitForEvent('page');
    await page.evaluate(() => window.__input.settingsOpen());
    const settings = await popped;
    assert.deepEqual(await popupInfo(settings),
      { path: 'configuracoes.html', name: 'vozimbra-config', width: 560, height: 720 });
    await page.evaluate(() => window.__input.settingsOpen());
    // The next pop-up to appear is the one opened after it: the named window is reused.
    const next = context.waitForEvent('page');
    await page.evaluate(() => window.__input.stageOpen(true));
    const stage = await next;
    assert.equal((await popupInfo(stage)).path, 'palco.html', 'the named window is reused');
    const gone = stage.waitForEvent('close');
    await page.evaluate(() => window.__input.stageClose());
    await gone;
    assert.equal(context.pages().length, 2, 'the named window is reused');

    const seen = await page.evaluate(async () => {
      const opened = [];
      const real = window.open;
      const outcome = async (run) => {
        try { await run(); return 'ok'; } catch (e) { return e.message; }
      };
      window.open = (...args) => { opened.push(args); return null; }; // the browser refuses
      try {
        return {
          stage: await outcome(() => window.__input.stageOpen(true)),
          stageAgain: await outcome(() => window.__input.stageOpen(true)),
          settings: await outcome(() => window.__input.settingsOpen()),
          link: await outcome(() => window.__input.openLink('https://example.com/a?b=1')),
          badLink: await outcome(() => window.__input.openLink('HTTPS://example.com/')),
          systemSettings: await outcome(() => window.__input.openSystemSettings('microfone')),
          opened,
        };
      } finally {
        window.open = real;
      }
    });
    assert.deepEqual(seen, {
      stage: POPUP_BLOCKED,
      stageAgain: POPUP_BLOCKED, // nothing was kept from the refused attempt
      settings: POPUP_BLOCKED,
      link: 'ok', // "noopener" gives no handle back: not a refusal
      badLink: 'Endereço inválido.',
      systemSettings: 'Disponível só no app instalado.',
      opened: [
        ['palco.html', 'vozimbra-palco', 'popup,width=540,height=810'],
        ['palco.html', 'vozimbra-palco', 'popup,width=540,height=810'],
        ['configuracoes.html', 'vozimbra-config', 'popup,width=560,height=720'],
        ['https://example.com/a?b=1', '_blank', 'noopener'],
      ],
    });
  } finally {
    await browser.close();
  }
});

test('plain browser: avatar download, and the file input answered on cancel or change', async () => {
  const browser = await launch();
  try {
    const page = await open(browser);
    // Watch the object address and catch the 5000 ms revocation timer instead of waiting it out.
    await page.evaluate(() => {
      const w = (window.__spy = { created: [], revoked: [], timers: [] });
      const create = URL.createObjectURL;
      const revoke = URL.revokeObjectURL;
      const setTimer = window.setTimeout;
      URL.createObjectURL = (blob) => { const u = create.call(URL, blob); w.created.push(u); return u; };
      URL.revokeObjectURL = (u) => { w.revoked.push(u); revoke.call(URL, u); };
      window.setTimeout = (fn, ms, ...rest) => (ms === 5000 ? (w.timers.push(fn), 0) : setTimer(fn, ms, ...rest));
    });
    const contents = JSON.stringify({ format: 'vozimbra', version: 4, nome: 'Ção' });
    const downloaded = page.waitForEvent('download');
    const result = await page.evaluate((c) => window.__input.exportAvatar(c, 'meu avatar.vozimbra.json'), contents);
    assert.deepEqual(result, { status: 'saved' });
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), 'meu avatar.vozimbra.json');
    assert.equal(readFileSync(await download.path(), 'utf8'), contents);
    const spy = await page.evaluate(() => ({
      links: document.querySelectorAll('a').length,
      created: window.__spy.created.length,
      revoked: window.__spy.revoked.length,
      timers: window.__spy.timers.length,
    }));
    assert.deepEqual(spy, { links: 0, created: 1, revoked: 0, timers: 1 });
    assert.equal(await page.evaluate(() => {
      window.__spy.timers[0]();
      return window.__spy.revoked[0] === window.__spy.created[0];
    }), true);

    // With no chooser hooked, headless Chromium dismisses the dialog: a real "cancel".
    const cancelled = await page.evaluate(async () => {
      const input = document.querySelector('#file');
      const events = [];
      for (const t of ['change', 'cancel']) input.addEventListener(t, () => events.push(t));
      const text = await window.__input.importAvatar(input);
      return { text, value: input.value, events };
    });
    assert.deepEqual(cancelled, { text: null, value: '', events: ['cancel'] });

    // Choosing a file answers the file itself, unread (the import reads it off the page's
    // thread), and empties the input, so the same file can come again.
    const file = { name: 'a.vozimbra.json', mimeType: 'application/json', buffer: Buffer.from(contents) };
    for (let round = 0; round < 2; round++) {
      const chooser = page.waitForEvent('filechooser');
      const text = page.evaluate(async () => {
        const chosen = await window.__input.importAvatar(document.querySelector('#file'));
        return chosen instanceof File ? chosen.text() : chosen;
      });
      await (await chooser).setFiles(file);
      assert.equal(await text, contents);
      assert.equal(await page.evaluate(() => document.querySelector('#file').value), '');
    }
  } finally {
    await browser.close();
  }
});

test('in the app: exportAvatar cancelled, obsPutImage sends bytes with default x-mime', async () => {
  const browser = await launch();
  try {
    // As the framework does, the bridge exists before any page script runs.
    await browser.page.addInitScript(() => {
      const calls = [];
      globalThis.__VOZIMBRA_BRIDGE__ = {
        windowLabel: 'main',
        calls,
        async invokeCommand(name, args = {}, options = {}) {
          const bytes = args instanceof Uint8Array;
          calls.push({ name, bytes, blob: args instanceof Blob, args: bytes ? Array.from(args) : args, options });
          return null;
        },
        async listenAppEvent() { return () => {}; },
        async emitAppEvent() {},
        async emitAppEventTo() {},
      };
    });
    const page = await open(browser);
    let downloads = 0;
    page.on('download', () => downloads++);
    const out = await page.evaluate(async () => {
      const i = window.__input;
      const exported = await i.exportAvatar('{"format":"vozimbra"}', 'x.vozimbra.json');
      await i.obsPutImage('img-7', new Blob([new Uint8Array([0, 255, 128, 10])]));
      await i.obsPutImage('img-8', new Blob(['<svg/>'], { type: 'image/svg+xml' }));
      await i.stageOpen(true);
      return { inApp: i.inApp(), exported, calls: globalThis.__VOZIMBRA_BRIDGE__.calls };
    });
    assert.equal(out.inApp, true);
    assert.deepEqual(out.exported, { status: 'cancelled' });
    assert.deepEqual(out.calls, [
      { name: 'export_avatar', bytes: false, blob: false,
        args: { contents: '{"format":"vozimbra"}', suggestedName: 'x.vozimbra.json' }, options: {} },
      { name: 'obs_put_image', bytes: true, blob: false, args: [0, 255, 128, 10],
        options: { headers: { 'x-id': 'img-7', 'x-mime': 'application/octet-stream' } } },
      { name: 'obs_put_image', bytes: true, blob: false, args: [...Buffer.from('<svg/>')],
        options: { headers: { 'x-id': 'img-8', 'x-mime': 'image/svg+xml' } } },
      { name: 'stage_open', bytes: false, blob: false, args: { onTop: true }, options: {} },
    ]);
    assert.equal(downloads, 0);
    assert.equal(browser.context.pages().length, 1, 'no pop-up inside the app');
  } finally {
    await browser.close();
  }
});
