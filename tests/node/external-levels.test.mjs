import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setExternalLevelMode, setExternalLevels, externalLevelsFor } from '../../web/src/input/external-levels.js';

test('external levels stand in by mode and source, and go silent after 250 ms', () => {
  const silent = { level: 0, centroid: 0.5 };
  setExternalLevelMode(false);
  setExternalLevels(0.8, 0.3, 1000);
  assert.equal(externalLevelsFor('mic', 1000), null);
  const cases = [
    ['file', 'file', { level: 0.8, centroid: 0.3 }], ['file', 'mic', null], ['file', 'sim', null],
    ['all', 'mic', { level: 0.8, centroid: 0.3 }], ['all', 'file', { level: 0.8, centroid: 0.3 }], ['all', 'sim', null],
  ];
  for (const [mode, source, want] of cases) {
    setExternalLevelMode(mode);
    assert.deepEqual(externalLevelsFor(source, 1100), want, `${mode} ${source}`);
  }
  setExternalLevelMode('all');
  assert.deepEqual(externalLevelsFor('mic', 1249), { level: 0.8, centroid: 0.3 });
  assert.deepEqual(externalLevelsFor('mic', 1250), silent);
  setExternalLevelMode('bogus');
  assert.equal(externalLevelsFor('mic', 1100), null);
});
