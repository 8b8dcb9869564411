// The stage page's reading of its messages and settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { routeStageMessage, stageBackground, audioKeyOf, micFailureText } from '../../web/src/palco/messages.js';

test('sync messages reach the stage action they name', () => {
  const pose = { active: true, face: true, x: 1, y: 2, roll: 3, mouth: 0.5, closed: false };
  const frame = { keys: ['KeyA'], buttons: [], moving: true };
  const cases = [
    [{ t: 'project' }, [['reload']]],
    [{ t: 'camera', frame: pose }, [['camera', pose]]],
    [{ t: 'camera' }, [['camera', undefined]]], // the engine turns nothing into the neutral pose
    [{ t: 'levels', level: 0.7, centroid: 0.2 }, [['levels', 0.7, 0.2]]],
    [{ t: 'levels', level: 0.7, centroid: 'x' }, [['levels', 0.7, 0.5]]],
    [{ t: 'levels', level: 0.7 }, [['levels', 0.7, 0.5]]],
    [{ t: 'levels', level: NaN, centroid: 0.2 }, []],
    [{ t: 'levels', level: '0.7', centroid: 0.2 }, []],
    [{ t: 'input', frame }, [['input', frame]]],
    // Messages for other pages, and unknown ones.
    ...['perf', 'palco-audio', 'config', 'hello', 'input-status', 'nonsense', undefined].map((t) => [{ t }, []]),
  ];
  for (const [msg, expected] of cases) {
    const got = [];
    routeStageMessage(msg, {
      reload: () => got.push(['reload']),
      camera: (f) => got.push(['camera', f]),
      levels: (l, c) => got.push(['levels', l, c]),
      input: (f) => got.push(['input', f]),
    });
    assert.deepEqual(got, expected, JSON.stringify(msg));
  }
});

test('background, microphone key and failure text', () => {
  assert.deepEqual(['theme', 'transparent', '#0047ff', '#00ff00'].map(stageBackground),
    ['transparent', 'transparent', '#0047ff', '#00ff00']);
  assert.equal(audioKeyOf({ source: 'mic', micId: 'abc', noiseSup: false }), 'mic|abc|false');
  assert.equal(audioKeyOf({ source: 'file', micId: '', noiseSup: true }), 'file||true');
  const named = new Error('x');
  named.name = 'NotAllowedError';
  assert.equal(micFailureText(named), 'A janela do palco não conseguiu abrir o microfone: NotAllowedError');
  assert.equal(micFailureText('sem suporte'), 'A janela do palco não conseguiu abrir o microfone: sem suporte');
});
