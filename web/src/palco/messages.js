// What the stage page makes of its settings and of the messages it hears: kept apart
// from the page so that node can check it without a DOM or the engine.

export const STAGE_TEXTS = Object.freeze({
  file: 'O palco segue o áudio tocando no painel.',
  sim: 'O palco está usando a voz simulada.',
  listening: 'O palco está ouvindo: ',
  defaultMic: 'microfone padrão',
  suspended: 'O áudio do palco está pausado pelo sistema. Clique uma vez na janela do palco.',
  micGone: 'O microfone sumiu na janela do palco. Conecte de novo e escolha Microfone no painel.',
  micFailed: 'A janela do palco não conseguiu abrir o microfone: ',
});

/** The body's background for the setting bg: the stage shows a colour or nothing. */
export function stageBackground(bg) {
  return bg === 'transparent' || bg === 'theme' ? 'transparent' : bg;
}

/** What the microphone depends on; a change of it reopens the microphone. */
export function audioKeyOf(settings) {
  return settings.source + '|' + settings.micId + '|' + (settings.noiseSup ? 'true' : 'false');
}

export function micFailureText(error) {
  return STAGE_TEXTS.micFailed + (error && error.name ? error.name : String(error));
}

/**
 * Routes one sync message to the page's actions. Levels must carry a finite level
 * (the centroid falls back to the middle); hand input counts only while it is on.
 */
export function routeStageMessage(msg, act) {
  switch (msg.t) {
    case 'project':
      act.reload();
      break;
    case 'camera':
      act.camera(msg.frame);
      break;
    case 'levels':
      if (typeof msg.level === 'number' && Number.isFinite(msg.level)) {
        const centroid = typeof msg.centroid === 'number' && Number.isFinite(msg.centroid) ? msg.centroid : 0.5;
        act.levels(msg.level, centroid);
      }
      break;
    case 'input':
      act.input(msg.frame);
      break;
    default:
      break;
  }
}
