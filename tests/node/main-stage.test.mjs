// Texts of the stage-window section: button and status, the performance lines, the
// failure toast.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  stageControlTexts, perfLines, perfFromMessage, stageFailureText, captureStepFor, CAPTURE_STEPS,
} from '../../web/src/main/stageTexts.js';

test('button and status follow the window and the stage audio report', () => {
  assert.deepEqual(stageControlTexts(false, 'x'), { button: 'Abrir janela do palco', status: 'Fechada.' });
  assert.deepEqual(stageControlTexts(true, ''), { button: 'Fechar janela do palco', status: 'Aberta.' });
  assert.deepEqual(stageControlTexts(true, 'Sem microfone.'), { button: 'Fechar janela do palco', status: 'Aberta. Sem microfone.' });
});

test('performance lines', () => {
  const main = { fps: 59.6, avgMs: 1.234, maxMs: 7.25 };
  const stage = { fps: 30.4, avgMs: 0.5, maxMs: 2 };
  const cases = [
    [{ previewActive: true, mainPerf: main, stageOpen: false }, 'Painel: 60 fps · 1.23 ms/quadro (pior 7.3 ms)'],
    [{ previewActive: false, mainPerf: main, stageOpen: true, stagePerf: stage, stagePerfAge: 4999 },
      'Painel: prévia pausada (palco aberto, painel sem foco)\nPalco:  30 fps · 0.50 ms/quadro (pior 2.0 ms)'],
    [{ previewActive: true, mainPerf: main, stageOpen: true, stagePerf: stage, stagePerfAge: 5000 },
      'Painel: 60 fps · 1.23 ms/quadro (pior 7.3 ms)\nPalco:  sem notícia (minimizada?)'],
    [{ previewActive: true, mainPerf: main, stageOpen: true, stagePerf: null, stagePerfAge: 0 },
      'Painel: 60 fps · 1.23 ms/quadro (pior 7.3 ms)\nPalco:  sem notícia (minimizada?)'],
  ];
  for (const [args, text] of cases) assert.equal(perfLines(args), text);
  // A malformed message cannot break the line.
  assert.deepEqual(perfFromMessage({ t: 'perf', fps: '60', avgMs: null, maxMs: 3 }), { fps: 0, avgMs: 0, maxMs: 3 });
});

test('failure toast takes the message or the text', () => {
  assert.equal(stageFailureText(new Error('sem tela')), 'Não deu para abrir a janela do palco: sem tela');
  assert.equal(stageFailureText('janela ocupada'), 'Não deu para abrir a janela do palco: janela ocupada');
});

test('the window-capture step names the Windows capture method only on Windows', () => {
  const { windows, linux } = CAPTURE_STEPS;
  for (const [os, want] of [['windows', windows], ['linux', linux], ['macos', windows], [undefined, windows]]) {
    assert.equal(captureStepFor(os), want, String(os));
  }
  assert.doesNotMatch(linux, /Windows/);
  assert.match(linux, /<b>Captura de janela<\/b>.*“Vozimbra — palco”.*<b>Captura de tela<\/b>/);
  // The page carries the Windows step until the system is known.
  const page = readFileSync(new URL('../../web/index.html', import.meta.url), 'utf8');
  assert.ok(page.includes('<li id="captureStep">' + windows + '</li>'));
});
