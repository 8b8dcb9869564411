// The light or dark theme, stored on this computer and shared by every window.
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
