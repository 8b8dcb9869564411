// The settings page's texts and message routing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  micKeyOf, micOpenedStatus, levelWidth, infoView, routeConfigMessage, failureText, MIC_HINTS, DATA_HINTS,
} from '../../web/src/config/logic.js';

test('microphone key, opened status and level bar', () => {
  assert.equal(micKeyOf({ micId: 'abc', noiseSup: true }), 'abc|true');
  assert.equal(micKeyOf({ micId: '', noiseSup: false }), '|false');
  assert.deepEqual(micOpenedStatus('USB Mic'), { text: 'Liberado. Ouvindo: USB Mic.', warn: false });
  assert.deepEqual(micOpenedStatus(''), { text: 'Liberado. Ouvindo: microfone padrão.', warn: false });
  assert.deepEqual(micOpenedStatus('Stereo Mix (Realtek)'), {
    text: 'Liberado, mas “Stereo Mix (Realtek)” é o som do PC e não a sua voz. Escolha seu microfone na lista.', warn: true,
  });
  const widths = [[true, { level: 0.375 }, '37.5%'], [true, { level: 1 }, '100.0%'], [true, null, '0.0%'],
    [true, { level: NaN }, '0.0%'], [false, { level: 0.5 }, '0.0%']];
  for (const [live, reading, width] of widths) assert.equal(levelWidth(live, reading), width);
});

test('version line, system buttons, microphone and data hints by system', () => {
  const { windows, linux } = MIC_HINTS;
  const data = DATA_HINTS;
  const cases = [
    [{ version: '0.2.11', os: 'windows' }, { version: 'Vozimbra 0.2.11 · windows', privacy: true, access: false, data: true, micHint: windows, dataHint: data.windows }],
    [{ version: '0.2.11', os: 'macos' }, { version: 'Vozimbra 0.2.11 · macos', privacy: true, access: true, data: true, micHint: windows, dataHint: data.windows }],
    [{ version: '0.2.11', os: 'linux' }, { version: 'Vozimbra 0.2.11 · linux', privacy: false, access: false, data: true, micHint: linux, dataHint: data.linux }],
  ];
  for (const [info, expected] of cases) assert.deepEqual(infoView(info), expected);
  const plain = infoView(null);
  assert.match(plain.version, /^Modo navegador \(.+\)$/);
  assert.deepEqual({ ...plain, version: 0 }, { version: 0, privacy: false, access: false, data: false, micHint: windows, dataHint: data.windows });
  // Linux has no privacy switch to name: its hint sends the user to the sound settings.
  assert.match(windows, /No Windows, em Privacidade › Microfone/);
  assert.doesNotMatch(linux, /Windows|Privacidade/);
  assert.match(linux, /configurações de som/);
  // The page carries the Windows hint until the system is known.
  const page = readFileSync(new URL('../../web/configuracoes.html', import.meta.url), 'utf8');
  assert.ok(page.includes('<p class="hint" id="cfgMicHint">' + windows + '</p>'));
});

test('only "project" and "input-status" reach the settings page', () => {
  const cases = [
    [{ t: 'project' }, [['reload']]],
    [{ t: 'input-status', text: 'Ligado', warn: false }, [['status', 'Ligado', false]]],
    [{ t: 'input-status', text: 'Falhou', warn: true }, [['status', 'Falhou', true]]],
    [{ t: 'input-status', warn: 'yes' }, [['status', '', false]]],
    ...['hello', 'config', 'camera', 'levels', 'perf', 'palco-audio', 'input', 'x'].map((t) => [{ t }, []]),
  ];
  for (const [msg, expected] of cases) {
    const got = [];
    routeConfigMessage(msg, { reload: () => got.push(['reload']), inputStatus: (t, w) => got.push(['status', t, w]) });
    assert.deepEqual(got, expected, JSON.stringify(msg));
  }
  assert.equal(failureText('não deu para abrir: x'), 'não deu para abrir: x');
  assert.equal(failureText(new Error('falhou')), 'falhou');
});
