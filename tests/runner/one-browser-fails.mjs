// A set-up that launches two browsers, one of which fails (its launch times out, as on
// a busy machine): the file must end at once, with the other browser closed.
import { test, before, after } from 'node:test';
import { launch, openAll, closeAll } from '../page/harness.mjs';

let browser;
let other;
before(async () => { [browser, other] = await openAll(() => launch(), () => launch({ timeout: 1 })); });
after(() => closeAll(browser, other));

test('never reached', () => {});
