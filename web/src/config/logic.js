// What the settings page shows for its microphone test, version line and messages:
// kept apart from the page so that node can check it without a DOM.
import { LOOPBACK_LABEL } from '../core/audio.js';

export const CONFIG_TEXTS = Object.freeze({
  checking: 'Verificando o microfone…',
  opening: 'Abrindo o microfone…',
  disconnected: 'O microfone foi desconectado. Conecte de novo e clique em Testar de novo.',
  defaultMic: 'microfone padrão',
  browserInput: 'No navegador, só capta com a janela do painel em foco.',
  browserVersion: 'Modo navegador (npx vite --port 1420)',
  folderOpened: 'Pasta aberta: ',
});

// Where to look when the system keeps the microphone from the app. Windows has a
// privacy switch for desktop apps; Linux has none, so the advice there is the
// system's sound settings.
export const MIC_HINTS = Object.freeze({
  windows: 'O Vozimbra libera o microfone sozinho: não aparece mais pedido de permissão. Se mesmo assim não funcionar, o bloqueio está no sistema. No Windows, em Privacidade › Microfone, ative “Permitir que aplicativos da área de trabalho acessem o microfone”.',
  linux: 'O Vozimbra libera o microfone sozinho: não aparece mais pedido de permissão. Se mesmo assim não funcionar, confira o sistema: nas configurações de som, veja se o microfone certo está escolhido como entrada e se não está no mudo.',
});

// Where the app keeps its things. On Linux they are two folders: the web storage in the
// data folder, which the button opens, and the window places in the configuration
// folder.
export const DATA_HINTS = Object.freeze({
  windows: 'O projeto, as imagens e a posição das janelas ficam numa pasta deste computador. Para levar o avatar para outro lugar, use Exportar avatar no painel.',
  linux: 'O projeto e as imagens ficam na pasta de dados deste computador, a que o botão abre. A posição das janelas fica à parte, na pasta de configurações (normalmente ~/.config/dev.quib.vozimbra). Para levar o avatar para outro lugar, use Exportar avatar no painel.',
});

/** The microphone the test depends on: a change of it opens the microphone again. */
export function micKeyOf(settings) {
  return settings.micId + '|' + (settings.noiseSup ? 'true' : 'false');
}

/** Status after the test microphone opened with this device label. */
export function micOpenedStatus(label) {
  if (LOOPBACK_LABEL.test(label)) {
    return { text: 'Liberado, mas “' + label + '” é o som do PC e não a sua voz. Escolha seu microfone na lista.', warn: true };
  }
  return { text: 'Liberado. Ouvindo: ' + (label || CONFIG_TEXTS.defaultMic) + '.', warn: false };
}

/** Width of the level bar: the level as a percentage with one decimal. */
export function levelWidth(live, reading) {
  const level = live && reading && Number.isFinite(reading.level) ? reading.level : 0;
  return (level * 100).toFixed(1) + '%';
}

/**
 * The version line, which system buttons show, the microphone and data hints, from app_info's answer (null in
 * a plain browser, where the data folder cannot be opened either).
 */
export function infoView(info) {
  if (!info) {
    return { version: CONFIG_TEXTS.browserVersion, privacy: false, access: false, data: false, micHint: MIC_HINTS.windows, dataHint: DATA_HINTS.windows };
  }
  const linux = info.os === 'linux';
  return {
    version: 'Vozimbra ' + info.version + ' · ' + info.os,
    privacy: info.os === 'windows' || info.os === 'macos',
    access: info.os === 'macos',
    data: true,
    micHint: linux ? MIC_HINTS.linux : MIC_HINTS.windows,
    dataHint: linux ? DATA_HINTS.linux : DATA_HINTS.windows,
  };
}

/** Routes a sync message to the settings page; it takes only these two types. */
export function routeConfigMessage(msg, act) {
  if (msg.t === 'project') act.reload();
  else if (msg.t === 'input-status') act.inputStatus(String(msg.text ?? ''), msg.warn === true);
}

/** A command's failure as the user reads it. */
export function failureText(error) {
  if (typeof error === 'string') return error;
  return error && error.message ? error.message : String(error);
}
