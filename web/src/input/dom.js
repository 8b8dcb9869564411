/** Element lookup that fails loudly: a missing element is a markup fault. */
export function $(selector, root = document) {
  const el = root.querySelector(selector);
  if (!el) throw new Error('Elemento não encontrado: ' + selector);
  return el;
}

export function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

export function percentText(value) {
  return Math.round(value * 100) + '%';
}
