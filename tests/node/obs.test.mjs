// The broadcast page's reading of its address and of the server's events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverBaseOf, imagePath, parseLevels, parseCamera, parseInput, coalesce } from '../../web/src/obs/events.js';

test('srv: an http server on this machine, or the page\'s own origin', () => {
  const cases = [
    ['', ''],
    ['?srv=', ''],
    ['?srv=http%3A%2F%2F127.0.0.1%3A7654', 'http://127.0.0.1:7654'],
    ['?srv=http://127.0.0.1:7655/', 'http://127.0.0.1:7655'],
    ['?srv=http://localhost:7654/obs?x=1', 'http://localhost:7654'],
    ['?srv=http://[::1]:7654', 'http://[::1]:7654'],
    ['?srv=https://127.0.0.1:7654', ''],
    ['?srv=http://192.168.0.10:7654', ''],
    ['?srv=http://127.0.0.1.example.com:7654', ''],
    ['?srv=javascript:alert(1)', ''],
    ['?srv=//127.0.0.1:7654', ''],
    ['?srv=not a url', ''],
  ];
  for (const [search, base] of cases) assert.equal(serverBaseOf(search), base, search);
  assert.equal(imagePath('a/b c?#'), '/api/img/a%2Fb%20c%3F%23');
});

test('levels, poses and input frames from event data', () => {
  const levels = [
    ['0.500,0.250', { level: 0.5, centroid: 0.25 }],
    ['1,0', { level: 1, centroid: 0 }],
    ['0.7,abc', { level: 0.7, centroid: 0.5 }],
    ['0.7,', { level: 0.7, centroid: 0.5 }],
    ['0.7', { level: 0.7, centroid: 0.5 }],
    ['x,0.5', null],
    [',0.5', null],
    ['', null],
    ['NaN,0.5', null],
    ['Infinity,0.5', null],
  ];
  for (const [data, expected] of levels) assert.deepEqual(parseLevels(data), expected, data);
  assert.deepEqual(parseCamera('{"active":true,"x":1}'), { active: true, x: 1 });
  assert.deepEqual(parseCamera('{}'), {});
  assert.equal(parseCamera('{broken'), null);
  assert.deepEqual(parseInput('{"keys":[],"buttons":["left"],"moving":true}'), { frame: { keys: [], buttons: ['left'], moving: true } });
  assert.equal(parseInput('nope'), null);
});

test('reloads: one at a time, and any number of calls during one cause one more', async () => {
  const runs = [];
  let release;
  const reload = coalesce(() => {
    runs.push('run');
    return new Promise((r) => { release = r; });
  });
  const first = reload();
  const during = [reload(), reload(), reload()];
  await Promise.resolve();
  assert.equal(runs.length, 1);
  release();
  await Promise.all(during); // they share the running reload
  await new Promise((r) => setImmediate(r));
  assert.equal(runs.length, 2);
  release();
  await first; // the first call waits for the follow-up
  assert.equal(runs.length, 2);
  // A failing run does not wedge it.
  const failing = coalesce(async () => { runs.push('fail'); throw new Error('x'); });
  await assert.rejects(failing());
  await assert.rejects(failing());
  assert.equal(runs.filter((r) => r === 'fail').length, 2);
});
