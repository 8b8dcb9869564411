// Texts of the stage-window section: the button, the status line and the two
// performance lines; also the window-capture step of the capture help. Kept apart from the DOM so node tests can read them.

export const STAGE_TEXTS = Object.freeze({
  open: 'Fechar janela do palco',
  closed: 'Abrir janela do palco',
  openStatus: 'Aberta.',
  closedStatus: 'Fechada.',
  openFailed: 'Não deu para abrir a janela do palco: ',
});

export const STAGE_PERF_FRESH_MS = 5000;

/** {button, status} for the window state and the stage page's audio report. */
export function stageControlTexts(open, audioText) {
  if (!open) return { button: STAGE_TEXTS.closed, status: STAGE_TEXTS.closedStatus };
  return { button: STAGE_TEXTS.open, status: audioText ? STAGE_TEXTS.openStatus + ' ' + audioText : STAGE_TEXTS.openStatus };
}

export function perfLine(p) {
  return Math.round(p.fps) + ' fps · ' + p.avgMs.toFixed(2) + ' ms/quadro (pior ' + p.maxMs.toFixed(1) + ' ms)';
}

/**
 * The performance read-out: the main window's line, and the stage window's while it
 * is open. Both labels are eight characters long so the figures line up.
 */
export function perfLines({ previewActive, mainPerf, stageOpen, stagePerf, stagePerfAge }) {
  const lines = [previewActive ? 'Painel: ' + perfLine(mainPerf) : 'Painel: prévia pausada (palco aberto, painel sem foco)'];
  if (stageOpen) {
    const fresh = stagePerf && stagePerfAge < STAGE_PERF_FRESH_MS;
    lines.push('Palco:  ' + (fresh ? perfLine(stagePerf) : 'sem notícia (minimizada?)'));
  }
  return lines.join('\n');
}

/** A "perf" message as the page keeps it: three finite numbers. */
export function perfFromMessage(msg) {
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return { fps: n(msg.fps), avgMs: n(msg.avgMs), maxMs: n(msg.maxMs) };
}

/** The toast of a failed open or close: the error's message, or the error as text. */
export function stageFailureText(error) {
  const message = error && typeof error.message === 'string' && error.message !== '' ? error.message : String(error);
  return STAGE_TEXTS.openFailed + message;
}

// The window-capture step of the capture help, by system: the capture method named
// on Windows does not exist elsewhere; on Linux a window or screen capture of the
// stage window does the same.
export const CAPTURE_STEPS = Object.freeze({
  windows: 'No OBS, adicione <b>Captura de janela</b>, escolha “Vozimbra — palco” e o método <b>Windows 10 (1903 e superior)</b>.',
  linux: 'No OBS, adicione <b>Captura de janela</b> e escolha “Vozimbra — palco”. Se ela não aparecer na lista, use <b>Captura de tela</b> e recorte só o palco.',
});

/** The capture step for the system app_info names (the Windows one when unknown). */
export const captureStepFor = (os) => (os === 'linux' ? CAPTURE_STEPS.linux : CAPTURE_STEPS.windows);
