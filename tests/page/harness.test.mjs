// The harness itself: the shipped pages load under their policy, which refuses eval.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serveDist, serveDev, launch, openAll, closeAll } from './harness.mjs';

test('the built main page loads under its policy, and inline script is refused', async () => {
  const [server, browser] = await openAll(() => serveDist(), () => launch());
  try {
    const errors = [];
    browser.page.on('pageerror', (e) => errors.push(e.message));
    await browser.page.goto(server.url + '/index.html');
    await browser.page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.equal(await browser.page.evaluate(() => document.documentElement.dataset.version), '0.2.11');
    // Script text injected into the page is refused by the policy.
    const violated = await browser.page.evaluate(() => new Promise((done) => {
      document.addEventListener('securitypolicyviolation', (e) => done(e.effectiveDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.head.append(s);
      if (window.__ran) done('ran');  // an inline script that may run runs at once
    }));
    assert.equal(violated, 'script-src-elem');
    assert.deepEqual(errors, []);
  } finally {
    await closeAll(browser, server);
  }
});

test('fixture pages import the sources unbundled', async () => {
  const [server, browser] = await openAll(() => serveDev(), () => launch());
  try {
    await browser.page.goto(server.url + '/tests/page/fixtures/helpers.html');
    await browser.page.waitForFunction(() => document.body.dataset.ready === '1');
    const text = await browser.page.evaluate(() => {
      try { window.__input.$('#nope'); return 'no error'; } catch (e) { return e.message; }
    });
    assert.equal(text, 'Elemento não encontrado: #nope');
    assert.equal(await browser.page.evaluate(() => window.__input.percentText(0.456)), '46%');
  } finally {
    await closeAll(browser, server);
  }
});
