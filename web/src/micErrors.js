// Theme and microphone error texts.
// Replaced at build time; unbundled (tests) it reads "dev".
export const APP_VERSION = typeof __APP_VERSION__ === 'string' ? __APP_VERSION__ : 'dev';

const THEME_KEY = 'vozimbra.theme';

function readTheme() {
  try {
    return globalThis.localStorage.getItem(THEME_KEY) === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme;
  const button = document.getElementById('themeToggle');
  if (!button) return;
  const dark = theme === 'dark';
  button.textContent = dark ? '☀ Claro' : '☾ Escuro';
  button.setAttribute('aria-label', dark ? 'Ativar tema claro' : 'Ativar tema escuro');
  button.setAttribute('aria-pressed', dark ? 'true' : 'false');
}

/** Applies the stored theme, binds the toggle button and follows toggles made in other windows. */
export function initTheme() {
  applyTheme(readTheme());
  document.getElementById('themeToggle')?.addEventListener('click', () => {
    const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    try {
      globalThis.localStorage.setItem(THEME_KEY, next);
    } catch {
      // The theme still switches for this window.
    }
    applyTheme(next);
  });
  window.addEventListener('storage', (event) => {
    if (event.key === THEME_KEY) applyTheme(readTheme());
  });
}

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
