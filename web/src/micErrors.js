// The user's texts for microphone errors.
export const MIC_ERROR_TEXTS = Object.freeze({
  blocked: 'O sistema está bloqueando o microfone. Em Configurações (⚙), clique em “Abrir privacidade do microfone do sistema” e libere o acesso para aplicativos da área de trabalho.',
  notFound: 'Nenhum microfone encontrado. Conecte um microfone e tente de novo.',
  busy: 'O microfone está ocupado ou travou. Feche outros programas que estejam usando ele e tente de novo.',
  unavailable: 'O microfone não está disponível neste sistema. Use Simulação ou Arquivo enquanto isso.',
});

/** The user's text for a microphone error, chosen by the error's name. */
export function micErrorText(error) {
  switch (error?.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return MIC_ERROR_TEXTS.blocked;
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
