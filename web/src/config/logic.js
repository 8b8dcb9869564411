// What the settings page shows for its microphone test, version line and messages:
// kept apart from the page so that node can check it without a DOM.
import { LOOPBACK_LABEL } from '../input/audio.js';

export const CONFIG_TEXTS = Object.freeze({
  checking: 'Verificando o microfone…',
  opening: 'Abrindo o microfone…',
  disconnected: 'O microfone foi desconectado. Conecte de novo e clique em Testar de novo.',
  defaultMic: 'microfone padrão',
  browserInput: 'No navegador, só capta com a janela do painel em foco.',
  browserVersion: 'Modo navegador (npx vite --port 1420)',
  folderOpened: 'Pasta aberta: ',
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
 * The version line and which system buttons show, from app_info's answer (null in
 * a plain browser, where the data folder cannot be opened either).
 */
export function infoView(info) {
  if (!info) return { version: CONFIG_TEXTS.browserVersion, privacy: false, access: false, data: false };
  return {
    version: 'Vozimbra ' + info.version + ' · ' + info.os,
    privacy: info.os === 'windows' || info.os === 'macos',
    access: info.os === 'macos',
    data: true,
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
