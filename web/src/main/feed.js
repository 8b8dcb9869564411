// The broadcast feed: the main window keeps the native broadcast state up to date
// with the current project and its images, shows the link the broadcasting program
// needs, and relays the voice level while a broadcast page is connected.
import { $ } from '../core/dom.js';
import { everyPeriod } from '../core/clock.js';
import { inApp, obsInfo, obsLevels, obsPutImage, obsSetProject } from '../core/bridge.js';
import { currentSettings, getProject } from '../core/model.js';
import { imagesUsed, showToast } from '../core/storage.js';
import { measureLevel } from '../core/audio.js';
import { hasImage, imageBlob } from '../engine/layers.js';

export const PUSH_DELAY_MS = 120;
export const POLL_MS = 1500;
export const LEVELS_MS = 16;

const TEXTS = Object.freeze({
  starting: 'Iniciando…',
  waiting: 'Esperando o OBS. Cole o link numa Fonte de navegador.',
  connected: 'Conectado no OBS ✓',
  browserUrl: 'Disponível no app (não no navegador)',
  browserStatus: 'Rode o Vozimbra pelo rodar.bat para usar no OBS.',
  copied: 'Link copiado. No OBS: + › Fonte de navegador › cole o link.',
  copyByHand: 'Não foi possível copiar o link. Ele está selecionado: copie com Ctrl+C e cole no OBS.',
  pushFailed: 'Vozimbra: não deu para atualizar a página do OBS',
  noPortUrl: 'Sem link: a saída para o OBS não começou',
  noPortStatus: (ports) => `A saída para o OBS não pôde começar: as portas ${ports} estão todas ocupadas por outros programas. Feche o programa que as usa e abra o Vozimbra de novo.`,
  noPortCopy: (ports) => `Não há link para copiar: a saída para o OBS não começou porque as portas ${ports} estão ocupadas.`,
});

/** "7654 a 7663" from the ports obs_info names; the usual range when it names none. */
function portRangeText(ports) {
  const ok = Array.isArray(ports) && ports.length === 2 && ports.every((p) => Number.isInteger(p));
  return ok ? `${ports[0]} a ${ports[1]}` : '7654 a 7663';
}

/** Images handed to the broadcast state during this page's life and still in use. */
export const sentImageIds = new Set();

let pushTimer = null;
// Each push takes a turn. A newer push may send a project without an image that an
// older one is still uploading, and the native side drops it then: only the push
// whose turn it still is may count an image as sent.
let pushTurn = 0;
let clients = 0;
let link = null;
let noPort = null; // the ports obs_info said were all taken, once the server gave up
let started = false;
let el = null;

/** What the link field and the status line show: {url, status, ok}. */
export function obsStatusView(app, count, url, failedPorts = null) {
  if (!app) return { url: TEXTS.browserUrl, status: TEXTS.browserStatus, ok: false };
  if (failedPorts && !url) {
    return { url: TEXTS.noPortUrl, status: TEXTS.noPortStatus(portRangeText(failedPorts)), ok: false };
  }
  let status = TEXTS.waiting;
  if (count > 0) status = TEXTS.connected + (count > 1 ? ' (' + count + ' fontes)' : '');
  return { url: url || TEXTS.starting, status, ok: count > 0 };
}

export function renderObsStatus() {
  if (!el) return;
  const view = obsStatusView(inApp(), clients, link, noPort);
  el.url.value = view.url;
  el.status.textContent = view.status;
  el.status.classList.toggle('ok', view.ok);
}

/**
 * Sends the images the project needs and not yet sent, then the project. Images
 * go first: a broadcast page reloads on the project and must find every image.
 */
export async function pushToObs() {
  const turn = ++pushTurn;
  const project = getProject();
  const ids = imagesUsed(project);
  // The native side drops images the new project no longer uses: one that comes
  // back must be sent again.
  for (const id of sentImageIds) if (!ids.has(id)) sentImageIds.delete(id);
  try {
    for (const id of ids) {
      if (sentImageIds.has(id) || !hasImage(id)) continue;
      const blob = imageBlob(id);
      if (!blob) continue;
      await obsPutImage(id, blob);
      if (turn === pushTurn) sentImageIds.add(id);
    }
    // Another avatar was loaded meanwhile: its own save scheduled its own push.
    if (getProject() !== project) return;
    await obsSetProject(JSON.stringify(project));
  } catch (err) {
    console.warn(TEXTS.pushFailed, err);
  }
}

/** One push, 120 ms after the last of a burst of saves (a slider being dragged). */
export function schedulePushToObs() {
  if (!inApp()) return;
  clearTimeout(pushTimer);
  pushTimer = setTimeout(() => {
    pushTimer = null;
    void pushToObs();
  }, PUSH_DELAY_MS);
}

async function pollObs() {
  let info;
  try {
    info = await obsInfo();
  } catch {
    return; // the status and link keep their last values
  }
  if (!info || typeof info !== 'object') return;
  const wasIdle = clients === 0;
  const n = Number(info.clients);
  clients = Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
  link = typeof info.url === 'string' && info.url !== '' ? info.url : null;
  noPort = info.error === 'no_free_port' ? (Array.isArray(info.ports) ? info.ports : []) : null;
  // A page that just connected needs the project now, not at the next save.
  if (wasIdle && clients > 0) schedulePushToObs();
  renderObsStatus();
}

function relayLevels() {
  if (clients === 0 || currentSettings().source === 'sim') return;
  const m = measureLevel();
  if (!m) return;
  obsLevels(m.level, m.centroid).catch(() => {});
}

/** The document's copy command on the selected link field; whether it copied. */
function copySelectedLink() {
  el.url.focus();
  el.url.select();
  try {
    return document.execCommand('copy') === true;
  } catch {
    return false;
  }
}

export async function copyObsLink() {
  if (!link && noPort) {
    showToast(TEXTS.noPortCopy(portRangeText(noPort)));
    return;
  }
  if (!link) return;
  try {
    await navigator.clipboard.writeText(link);
  } catch {
    if (!copySelectedLink()) {
      // The link stays selected in its field for the user to copy.
      showToast(TEXTS.copyByHand);
      return;
    }
  }
  showToast(TEXTS.copied);
}

/** The broadcast tab's link and status, the polling and the level relay. */
export function startObsFeed() {
  if (started) return;
  started = true;
  el = { url: $('#obsUrl'), status: $('#obsStatus'), copy: $('#obsCopy') };
  el.copy.addEventListener('click', () => void copyObsLink());
  el.url.addEventListener('focus', () => el.url.select());
  renderObsStatus();
  if (!inApp()) return;
  void pollObs();
  setInterval(() => void pollObs(), POLL_MS);
  // Every 16 ms on average even while this thread also draws the stage: the
  // broadcast mouth moves only as often as a level arrives.
  everyPeriod(relayLevels, LEVELS_MS);
  schedulePushToObs();
}

/** The last answer of the broadcast state: {clients, link}. */
export function obsFeedState() {
  return { clients, link };
}
