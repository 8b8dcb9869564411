// The main window: the avatar studio. Start-up runs once, in a fixed order, each
// asynchronous step awaited before the next.
import {
  openDb, saveProject, getProject, setAfterSave, showToast, setupAvatarFile,
} from './core/index.js';
import { sendSync, onSync } from './channel.js';
import { initTheme } from './theme.js';
import { APP_VERSION } from './version.js';
import { startEngine, setRenderGate } from './engine/index.js';
import { recomputeUsingBuiltin } from './engine/layers.js';
import { restoreLibrary, loadImages } from './main/restore.js';
import { refreshAll } from './main/refresh.js';
import { groups } from './main/groups.js';
import {
  bindTabs, bindShell, bindSettingsButton, applyConfigMessage, previewActive,
} from './main/shell.js';
import { bindLibrary, bindCreateCard, switchRunning } from './main/library.js';
import { bindExpressionControls, bindExpressionKeys } from './main/layers.js';
import {
  bindHandsControls, updateHandsIndicator, resendInputStatus, setInputEnabled, setupCameraControls,
  setupUpdates, loadDeferredFeatures, refreshHandsControls, renderCameraControls,
} from './main/integrations.js';
import { bindVoiceControls, bindSourceControls, reopenMicIfOn } from './main/voice.js';
import { bindMeter } from './main/meter.js';
import { bindIdleControls } from './main/idle.js';
import { bindStageMode } from './main/stageMode.js';
import { setupStageControls } from './main/stage.js';

const STORE_CLOSED = 'O armazenamento de imagens não abriu. As imagens desta sessão não vão ficar salvas; use Exportar avatar.';

function onFrame(state) {
  groups.updateMeter(state);
  updateHandsIndicator(state);
  groups.sendFileLevelsToStage(state);
}

function bindControls() {
  bindTabs();
  bindExpressionControls();
  bindShell();
  bindLibrary(refreshAll);
  bindVoiceControls(reopenMicIfOn);
  bindMeter();
  bindSourceControls();
  bindIdleControls();
  bindCreateCard();
  bindStageMode();
  bindExpressionKeys();
  setupStageControls();
  setupAvatarFile(refreshAll);
  bindSettingsButton();
}

export async function startMainWindow() {
  // 1. Image store.
  const storeOpen = await openDb();

  // 2. The current project, from storage and the library.
  try {
    restoreLibrary();
  } catch (error) {
    showToast(error?.message ?? String(error));
  }

  // 3. Every save tells the other windows and the broadcast output.
  setAfterSave(() => {
    sendSync({ t: 'project' });
    groups.schedulePushToObs();
  });

  // 4. Controls.
  bindControls();

  // 5. Messages from the other windows.
  onSync((message) => {
    if (message?.t === 'config') void applyConfigMessage(message);
    else if (message?.t === 'hello') resendInputStatus();
  });

  // 6–7. The engine draws while no avatar switch runs and the preview is wanted.
  setRenderGate(() => !switchRunning() && previewActive());
  startEngine(onFrame);

  // 8–10. Images, first save, every view.
  if (!storeOpen) showToast(STORE_CLOSED);
  await loadImages();
  if (storeOpen) saveProject(getProject());
  recomputeUsingBuiltin();
  refreshAll();

  // 11. In-window stage mode survives a reload through the address fragment.
  if (location.hash === '#palco') groups.enterStageMode();

  // 12. Voice source: an audio file is not reopened at start.
  await groups.setVoiceSource(getProject().settings.source === 'mic' ? 'mic' : 'sim');

  // What the first view does not show (hands, camera, updates) comes after its first
  // frame; a window that draws no frames (hidden at start) waits no longer than a moment.
  await new Promise((shown) => {
    requestAnimationFrame(() => shown());
    setTimeout(shown, 250);
  });
  await loadDeferredFeatures();
  bindHandsControls();
  setupCameraControls();
  refreshHandsControls();
  renderCameraControls();

  // 13. Keyboard and mouse stay off in this build.
  await setInputEnabled(false);

  // 14. The stage window comes back when it was open.
  await groups.reopenStageAtStart();

  // 15. Updates, then the broadcast feed.
  setupUpdates();
  groups.startObsFeed();

  // Start-up has run to its end (tests wait for this).
  document.documentElement.dataset.ready = 'true';
}

document.documentElement.dataset.version = APP_VERSION;
initTheme();
void startMainWindow();
