// Updates of the installed app, driven from the main window: the header button, the
// updates dialog, the state machine behind them and the schedule of automatic checks.
// This is the one place where a page calls framework services by name: the updater,
// process and application services, with progress channels and native resources.
import { $, inApp, saveProject, getProject, showToast } from './core/index.js';
import { APP_VERSION } from './version.js';

export const CHECK_FAILED = 'Não foi possível verificar. Confira sua conexão e tente novamente.';
export const SAVE_FAILED = 'Não foi possível salvar seu avatar. Exporte uma cópia e tente novamente.';
export const UPDATE_FAILED = 'Não foi possível atualizar. O app continua na versão atual. Tente novamente.';
export const NO_SELF_UPDATE_TEXT = 'Esta versão do Vozimbra não se atualiza sozinha. Para ter uma versão nova, instale-a pelo mesmo lugar de onde veio esta.';
// The native refusal of a build that has no update server or no signing key.
export const NOT_CONFIGURED_ERROR = 'updates are not configured in this build';
export const PLAIN_BROWSER_TEXT = 'A verificação de atualizações está disponível no aplicativo instalado.';
const INSTALL_BEFORE_DOWNLOAD = 'Update.install called before Update.download';

export const CHECK_OPTIONS = Object.freeze({ timeout: 15000, headers: Object.freeze({ 'Cache-Control': 'no-cache' }) });
export const DOWNLOAD_OPTIONS = Object.freeze({ timeout: 120000 });
export const FIRST_CHECK_MS = 5000;
export const TICK_MS = 60000;
export const TICK_CHECK_AFTER_MS = 21600000; // 6 hours
export const FOCUS_CHECK_AFTER_MS = 3600000; // 1 hour

const bridge = () => globalThis.__VOZIMBRA_BRIDGE__;
const invoke = (name, args) => bridge().invokeCommand(name, args);
const release = (rid) => invoke('plugin:resources|close', { rid });

// ---- the framework's updater, process and application services ----

/** An update found by the updater service; `rid` is the native resource that holds it. */
export class UpdateHandle {
  constructor(meta) {
    this.rid = meta.rid;
    this.available = true;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
    this.bytesRid = null; // the downloaded bytes, once a download has finished
  }

  async download(onEvent, options = {}) {
    const channel = new (bridge().Channel)(onEvent);
    const rid = await invoke('plugin:updater|download', { onEvent: channel, rid: this.rid, ...options });
    if (this.bytesRid !== null) {
      try {
        await release(this.bytesRid);
      } catch {
        // the earlier bytes may be gone already
      }
    }
    this.bytesRid = rid;
  }

  async install(options = {}) {
    if (this.bytesRid === null) throw new Error(INSTALL_BEFORE_DOWNLOAD);
    await invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: this.bytesRid, ...options });
    this.bytesRid = null;
  }

  async close() {
    const bytes = this.bytesRid;
    this.bytesRid = null;
    try {
      if (bytes !== null) await release(bytes);
    } finally {
      await release(this.rid);
    }
  }
}

/** Asks the configured endpoint; an UpdateHandle, or null when nothing newer is offered. */
export async function checkForUpdate(options = {}) {
  const { headers, ...rest } = options;
  const args = { ...rest };
  if (headers) args.headers = Object.entries(headers).map(([name, value]) => [name.toLowerCase(), String(value)]);
  const meta = await invoke('plugin:updater|check', args);
  return meta ? new UpdateHandle(meta) : null;
}

export const restartApp = () => invoke('plugin:process|restart');
export const getAppVersion = () => invoke('plugin:app|version');

// ---- state machine ----

/**
 * One per main page. `checkRemote` gives an offer {version, body, download(onEvent),
 * install(), close()} or null; `changed` hears every new state; `beforeInstall` runs
 * between download and install and answers whether the app may go on.
 */
export class UpdateController {
  constructor({ checkRemote, changed = () => {}, beforeInstall = async () => true }) {
    this.checkRemote = checkRemote;
    this.changed = changed;
    this.beforeInstall = beforeInstall;
    this.state = { status: 'idle', received: 0 };
    this.update = null;
    this.busy = false;
  }

  publish(changes) {
    this.state = { ...this.state, ...changes };
    this.changed(this.state);
  }

  /** True once the app has said that this build does not update itself. */
  get selfUpdateOff() {
    return this.state.status === 'unsupported';
  }

  async check() {
    if (this.busy || this.selfUpdateOff) return;
    this.busy = true;
    try {
      this.publish({ status: 'checking', message: undefined });
      let offer;
      try {
        offer = (await this.checkRemote()) || null;
      } catch (e) {
        const text = String(e && typeof e === 'object' && 'message' in e ? e.message : e);
        if (text === NOT_CONFIGURED_ERROR) this.publish({ status: 'unsupported', message: undefined });
        else this.publish({ status: 'error', message: CHECK_FAILED });
        return;
      }
      const previous = this.update;
      this.update = offer;
      if (previous && previous !== offer) Promise.resolve().then(() => previous.close()).catch(() => {});
      this.publish({
        status: offer ? 'available' : 'current',
        version: offer ? offer.version : undefined,
        notes: offer ? offer.body : undefined,
        received: 0,
        total: undefined,
      });
    } finally {
      this.busy = false;
    }
  }

  canInstall() {
    return Boolean(this.update) && !this.busy;
  }

  async install() {
    if (!this.update || this.busy) return;
    this.busy = true;
    const offer = this.update;
    try {
      this.publish({ status: 'downloading', received: 0, total: undefined, message: undefined });
      try {
        await offer.download((event) => {
          if (!event) return;
          if (event.event === 'Started') this.publish({ total: event.data ? event.data.contentLength : undefined });
          else if (event.event === 'Progress') this.publish({ received: this.state.received + event.data.chunkLength });
        });
      } catch {
        this.publish({ status: 'error', message: UPDATE_FAILED });
        return;
      }
      let saved = false;
      try {
        saved = (await this.beforeInstall()) === true;
      } catch {
        saved = false;
      }
      if (!saved) {
        this.publish({ status: 'error', message: SAVE_FAILED });
        return;
      }
      this.publish({ status: 'installing' });
      try {
        await offer.install();
      } catch {
        this.publish({ status: 'error', message: UPDATE_FAILED });
        return;
      }
      this.publish({ status: 'done' });
    } finally {
      this.busy = false;
    }
  }
}

/** The status line inside the app. */
export function statusText(state) {
  switch (state.status) {
    case 'idle': return 'Confira se há uma versão nova do Vozimbra.';
    case 'checking': return 'Procurando atualizações…';
    case 'current': return 'Seu Vozimbra está atualizado.';
    case 'available': return `Versão ${state.version} disponível.`;
    case 'downloading':
      return hasTotal(state) ? `Baixando atualização… ${percentOf(state)}%` : 'Baixando atualização…';
    case 'installing': return 'Instalando… O Vozimbra será reiniciado.';
    case 'done': return 'Atualização instalada. Reiniciando…';
    case 'error': return state.message || 'Não foi possível atualizar.';
    case 'unsupported': return NO_SELF_UPDATE_TEXT;
    default: return '';
  }
}

const hasTotal = (state) => typeof state.total === 'number' && state.total > 0;
const percentOf = (state) => Math.min(100, Math.floor(((state.received || 0) / state.total) * 100));

// ---- markup ----

/** The header button, for the main page's header. */
export function updatesButtonMarkup() {
  return '<button type="button" id="updatesBtn" class="btn updates-trigger" title="Verificar atualizações">'
    + '<span aria-hidden="true">↻</span> <span class="updates-label">Atualizações</span></button>';
}

/** The updates dialog, for the end of the main page's body. */
export function updatesDialogMarkup() {
  return `<dialog id="updatesDialog" class="updates-dialog" aria-labelledby="updatesTitle">
  <div class="updates-heading">
    <h2 id="updatesTitle">Atualizações</h2>
    <button type="button" id="updatesClose" aria-label="Fechar atualizações">✕</button>
  </div>
  <p id="updatesCurrent" class="hint"></p>
  <p id="updatesStatus" role="status" aria-live="polite"></p>
  <p id="updatesNotes" class="updates-notes hint" hidden></p>
  <progress id="updatesProgress" max="100" aria-label="Download da atualização" hidden></progress>
  <p class="hint">Ao instalar, o Vozimbra será fechado e reiniciado. Seus avatares continuam salvos neste computador.</p>
  <div class="updates-actions">
    <button type="button" id="updatesCheck" class="btn">Verificar novamente</button>
    <button type="button" id="updatesInstall" class="btn primary" hidden>Atualizar e reiniciar</button>
  </div>
</dialog>`;
}

// ---- the main page's wiring ----

/**
 * Wires the button, the dialog and the automatic checks; called once near the end of
 * the main page's start-up. The options replace the page helpers in tests.
 */
export function setupUpdates(options = {}) {
  const {
    root = document,
    save = () => saveProject(getProject()),
    toast = showToast,
    now = () => Date.now(),
  } = options;
  const el = (id) => $('#' + id, root);
  const button = el('updatesBtn');
  const dialog = el('updatesDialog');
  const closeBtn = el('updatesClose');
  const current = el('updatesCurrent');
  const status = el('updatesStatus');
  const notes = el('updatesNotes');
  const progress = el('updatesProgress');
  const checkBtn = el('updatesCheck');
  const installBtn = el('updatesInstall');

  let announcedVersion = '';
  let dialogLocked = false;
  let lastCheckAt = 0;

  current.textContent = 'Versão instalada: ' + APP_VERSION;
  if (inApp()) {
    getAppVersion().then((v) => {
      if (typeof v === 'string' && v) current.textContent = 'Versão instalada: ' + v;
    }, () => {});
  }

  const render = (state) => {
    const app = inApp();
    dialogLocked = state.status === 'downloading' || state.status === 'installing';
    const busy = dialogLocked || state.status === 'checking';
    closeBtn.disabled = dialogLocked;
    checkBtn.disabled = busy || !app;
    checkBtn.hidden = state.status === 'unsupported';
    installBtn.disabled = busy;
    installBtn.hidden = !state.version || ['current', 'checking', 'done'].includes(state.status);
    notes.hidden = !state.notes;
    notes.textContent = state.notes || '';
    progress.hidden = state.status !== 'downloading';
    if (hasTotal(state)) {
      progress.max = state.total;
      progress.value = Math.min(state.received || 0, state.total);
    } else {
      progress.removeAttribute('value');
    }
    button.classList.toggle('has-update', Boolean(state.version));
    button.title = state.version ? `Versão ${state.version} disponível` : 'Verificar atualizações';
    status.textContent = app ? statusText(state) : PLAIN_BROWSER_TEXT;
    if (state.status === 'available' && state.version && state.version !== announcedVersion) {
      announcedVersion = state.version;
      toast(`Vozimbra ${state.version} disponível. Abra Atualizações para instalar.`);
    }
  };

  const controller = new UpdateController({
    checkRemote: async () => {
      const handle = await checkForUpdate(CHECK_OPTIONS);
      if (!handle) return null;
      return {
        version: handle.version,
        body: handle.body,
        download: (onEvent) => handle.download(onEvent, DOWNLOAD_OPTIONS),
        install: async () => {
          await handle.install({ restartAfterInstall: true });
          await restartApp();
        },
        close: () => handle.close(),
      };
    },
    changed: render,
    beforeInstall: async () => save() === true,
  });

  // In a build that does not update itself the first answer says so, and no check
  // runs after it, by schedule or by hand.
  const runCheck = () => {
    if (!inApp() || controller.selfUpdateOff) return;
    lastCheckAt = now();
    controller.check();
  };

  button.addEventListener('click', () => {
    if (!dialog.open) dialog.showModal();
    if (!controller.canInstall()) runCheck();
  });
  closeBtn.addEventListener('click', () => dialog.close());
  dialog.addEventListener('cancel', (event) => {
    if (dialogLocked) event.preventDefault();
  });
  // Escape may still close it where the browser does not let the page refuse a
  // repeated cancel; a running download or installation keeps it open regardless.
  dialog.addEventListener('close', () => {
    if (dialogLocked) dialog.showModal();
  });
  checkBtn.addEventListener('click', runCheck);
  installBtn.addEventListener('click', () => controller.install());

  render(controller.state);

  if (inApp()) {
    setTimeout(runCheck, FIRST_CHECK_MS);
    setInterval(() => {
      if (now() - lastCheckAt >= TICK_CHECK_AFTER_MS) runCheck();
    }, TICK_MS);
    window.addEventListener('focus', () => {
      if (now() - lastCheckAt >= FOCUS_CHECK_AFTER_MS) runCheck();
    });
  }
  return controller;
}
