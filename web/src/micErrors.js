// The user's texts for microphone errors.
export const MIC_ERROR_TEXTS = Object.freeze({
  blocked: 'O sistema está bloqueando o microfone. Em Configurações (⚙), clique em “Abrir privacidade do microfone do sistema” e libere o acesso para aplicativos da área de trabalho.',
  notFound: 'Nenhum microfone encontrado. Conecte um microfone e tente de novo.',
  busy: 'O microfone está ocupado ou travou. Feche outros programas que estejam usando ele e tente de novo.',
  unavailable: 'O microfone não está disponível neste sistema. Use Simulação ou Arquivo enquanto isso.',
});

// Linux has no microphone privacy page (the settings window hides that button): what
// keeps the microphone from the app there is the sound settings' input.
export const MIC_BLOCKED_LINUX = 'O sistema está bloqueando o microfone. Nas configurações de som do sistema, veja se o microfone certo está escolhido como entrada e se não está no mudo, e tente de novo.';

/**
 * The user's text for a microphone error, chosen by the error's name; `os` is the
 * system app_info names (the Windows texts when it is unknown).
 */
export function micErrorText(error, os) {
  switch (error?.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return os === 'linux' ? MIC_BLOCKED_LINUX : MIC_ERROR_TEXTS.blocked;
    case 'NotFoundError':
    case 'OverconstrainedError':
      return MIC_ERROR_TEXTS.notFound;
    case 'NotReadableError':
    case 'AbortError':
      return MIC_ERROR_TEXTS.busy;
    default:
      return MIC_ERROR_TEXTS.unavailable;
  }
}
