// Texts that differ by the system app_info names: Windows (and an unknown system)
// keeps the texts the pages carry; Linux gets texts that are true there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { micErrorText } from '../../web/src/micErrors.js';
import { micFieldHintFor } from '../../web/src/main/controls.js';
import { captureStepFor } from '../../web/src/main/stageTexts.js';
import { infoView } from '../../web/src/config/logic.js';

const WINDOWS = {
  micField: '“Mixagem estéreo”, “CABLE Output” e parecidos gravam o som do PC. Escolha o nome do seu headset ou microfone.',
  blocked: 'O sistema está bloqueando o microfone. Em Configurações (⚙), clique em “Abrir privacidade do microfone do sistema” e libere o acesso para aplicativos da área de trabalho.',
  data: 'O projeto, as imagens e a posição das janelas ficam numa pasta deste computador. Para levar o avatar para outro lugar, use Exportar avatar no painel.',
  capture: 'No OBS, adicione <b>Captura de janela</b>, escolha “Vozimbra — palco” e o método <b>Windows 10 (1903 e superior)</b>.',
};

const LINUX = {
  micField: '“Monitor of …”, “Monitor de …” e parecidos gravam o som do PC. Escolha o nome do seu headset ou microfone.',
  blocked: 'O sistema está bloqueando o microfone. Nas configurações de som do sistema, veja se o microfone certo está escolhido como entrada e se não está no mudo, e tente de novo.',
  data: 'O projeto e as imagens ficam na pasta de dados deste computador, a que o botão abre. A posição das janelas fica à parte, na pasta de configurações (normalmente ~/.config/dev.quib.vozimbra). Para levar o avatar para outro lugar, use Exportar avatar no painel.',
  capture: 'No OBS, adicione <b>Captura de janela</b> e escolha “Vozimbra — palco”. Se ela não aparecer na lista, use <b>Captura de tela</b> e recorte só o palco.',
};

const TEXTS = {
  micField: (os) => micFieldHintFor(os),
  blocked: (os) => micErrorText({ name: 'NotAllowedError' }, os),
  blockedSecurity: (os) => micErrorText({ name: 'SecurityError' }, os),
  data: (os) => infoView(os ? { version: '0.2.11', os } : null).dataHint,
  capture: (os) => captureStepFor(os),
};

test('each text by system: Windows and unknown keep the carried text, Linux its own', () => {
  const cases = [
    ['micField', 'windows', WINDOWS.micField], ['micField', 'linux', LINUX.micField],
    ['micField', 'macos', WINDOWS.micField], ['micField', null, WINDOWS.micField],
    ['blocked', 'windows', WINDOWS.blocked], ['blocked', 'linux', LINUX.blocked],
    ['blocked', undefined, WINDOWS.blocked],
    ['blockedSecurity', 'windows', WINDOWS.blocked], ['blockedSecurity', 'linux', LINUX.blocked],
    ['data', 'windows', WINDOWS.data], ['data', 'linux', LINUX.data], ['data', null, WINDOWS.data],
    ['capture', 'windows', WINDOWS.capture], ['capture', 'linux', LINUX.capture], ['capture', undefined, WINDOWS.capture],
  ];
  for (const [text, os, want] of cases) assert.equal(TEXTS[text](os), want, `${text} on ${os}`);
});

test('the other microphone errors read the same on every system', () => {
  for (const name of ['NotFoundError', 'OverconstrainedError', 'NotReadableError', 'AbortError', 'NotSupportedError', undefined]) {
    assert.equal(micErrorText({ name }, 'linux'), micErrorText({ name }, 'windows'), String(name));
  }
});

test('no Linux text names what only Windows has', () => {
  for (const [text, value] of Object.entries(LINUX)) {
    assert.doesNotMatch(value, /Windows|Mixagem|CABLE|Privacidade|privacidade|numa pasta/, text);
  }
});

test('the pages carry the Windows texts until the system is known', () => {
  const main = readFileSync(new URL('../../web/index.html', import.meta.url), 'utf8');
  const settings = readFileSync(new URL('../../web/configuracoes.html', import.meta.url), 'utf8');
  assert.ok(main.includes('<p class="hint" id="micHint">' + WINDOWS.micField + '</p>'));
  assert.ok(main.includes('<li id="captureStep">' + WINDOWS.capture + '</li>'));
  assert.ok(settings.includes('<p class="hint" id="cfgDataHint">' + WINDOWS.data + '</p>'));
});
