import { test } from 'node:test';
import assert from 'node:assert/strict';
import { micErrorText, MIC_ERROR_TEXTS } from '../../web/src/micErrors.js';

test('micErrorText by error name', () => {
  const cases = [
    ['NotAllowedError', MIC_ERROR_TEXTS.blocked],
    ['SecurityError', MIC_ERROR_TEXTS.blocked],
    ['NotFoundError', 'Nenhum microfone encontrado. Conecte um microfone e tente de novo.'],
    ['OverconstrainedError', 'Nenhum microfone encontrado. Conecte um microfone e tente de novo.'],
    ['NotReadableError', MIC_ERROR_TEXTS.busy],
    ['AbortError', MIC_ERROR_TEXTS.busy],
    ['NotSupportedError', MIC_ERROR_TEXTS.unavailable],
    [undefined, 'O microfone não está disponível neste sistema. Use Simulação ou Arquivo enquanto isso.'],
  ];
  for (const [name, text] of cases) assert.equal(micErrorText(name ? { name } : new Error('x')), text, name);
  assert.equal(micErrorText(null), MIC_ERROR_TEXTS.unavailable);
  assert.match(MIC_ERROR_TEXTS.blocked, /^O sistema está bloqueando o microfone\. Em Configurações \(⚙\), clique em “Abrir/);
});
