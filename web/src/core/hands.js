// Hand triggers: the texts that say which keys, key groups, mouse buttons or mouse
// movement move each hand, how they are shown, and how an input frame is matched
// against them. A trigger is "grp:<group>", "mouse:<button or move>" or "key:<code>",
// with <code> a keyboard-event code name ("KeyA", "Space", "Numpad4").

function freezeList(list) {
  for (const item of list) Object.freeze(item);
  return Object.freeze(list);
}

/** The key groups, in the order the trigger editor shows them. */
export const KEY_GROUPS = freezeList([
  { value: 'grp:esquerda', label: 'Metade esquerda do teclado' },
  { value: 'grp:direita', label: 'Metade direita do teclado' },
  { value: 'grp:todas', label: 'Qualquer tecla' },
  { value: 'grp:wasd', label: 'W A S D' },
  { value: 'grp:setas', label: 'Setas' },
  { value: 'grp:espaco', label: 'Espaço' },
  { value: 'grp:numeros', label: 'Números' },
]);

export const MOUSE_TRIGGERS = freezeList([
  { value: 'mouse:left', label: 'Clique esquerdo' },
  { value: 'mouse:right', label: 'Clique direito' },
  { value: 'mouse:middle', label: 'Botão do meio' },
  { value: 'mouse:move', label: 'Mexer o mouse' },
]);

const digits = (prefix) => Array.from({ length: 10 }, (_, i) => prefix + i);

/** The keys a left hand reaches on a full keyboard; "grp:direita" is every other key. */
export const LEFT_HALF_KEYS = new Set([
  'Escape', 'Backquote', 'Tab', 'CapsLock', 'ShiftLeft', 'ControlLeft', 'MetaLeft', 'AltLeft', 'Space',
  'IntlBackslash', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5',
  'KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyT', 'KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG',
  'KeyZ', 'KeyX', 'KeyC', 'KeyV', 'KeyB', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6',
]);

// The fixed groups; "grp:esquerda", "grp:direita" and "grp:todas" are rules of their own.
const GROUP_KEYS = Object.freeze({
  'grp:wasd': new Set(['KeyW', 'KeyA', 'KeyS', 'KeyD']),
  'grp:setas': new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']),
  'grp:espaco': new Set(['Space']),
  'grp:numeros': new Set([...digits('Digit'), ...digits('Numpad')]),
});

/** Display texts of key codes whose name does not say it well (a Brazilian keyboard's view). */
export const KEY_LABELS = Object.freeze({
  Space: 'Espaço',
  Enter: 'Enter',
  Backspace: 'Backspace',
  Tab: 'Tab',
  Escape: 'Esc',
  CapsLock: 'Caps Lock',
  ShiftLeft: 'Shift esq.',
  ShiftRight: 'Shift dir.',
  ControlLeft: 'Ctrl esq.',
  ControlRight: 'Ctrl dir.',
  AltLeft: 'Alt',
  AltRight: 'Alt Gr',
  MetaLeft: 'Win/Cmd',
  MetaRight: 'Win/Cmd dir.',
  IntlBackslash: '\\ (ABNT)',
  IntlRo: '/ (ABNT)',
  ArrowUp: '↑',
  ArrowDown: '↓',
  ArrowLeft: '←',
  ArrowRight: '→',
  Backquote: '`',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: 'Ç / ;',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
});

export const EMPTY_INPUT_FRAME = Object.freeze({
  keys: Object.freeze([]),
  buttons: Object.freeze([]),
  moving: false,
});

/** Whether trigger `t` matches the key code `k`. Mouse triggers never match keys. */
export function triggerMatchesKey(t, k) {
  if (k === 'Unidentified') return t === 'grp:todas';
  if (t === 'grp:todas') return true;
  if (t === 'grp:esquerda') return LEFT_HALF_KEYS.has(k);
  if (t === 'grp:direita') return !LEFT_HALF_KEYS.has(k);
  const group = Object.hasOwn(GROUP_KEYS, t) ? GROUP_KEYS[t] : null;
  if (group) return group.has(k);
  return t === 'key:' + k;
}

const listOf = (v) => (Array.isArray(v) ? v : []);

/**
 * The tokens of `frame` that `triggers` react to: "k:<code>" for each matched key,
 * "b:<button>" for each held button with its "mouse:" trigger, "move" for movement
 * with "mouse:move". Anything malformed in the frame is skipped.
 */
export function matchTriggers(triggers, frame) {
  const list = listOf(triggers);
  const matched = new Set();
  const f = frame && typeof frame === 'object' ? frame : EMPTY_INPUT_FRAME;
  for (const key of listOf(f.keys)) {
    if (typeof key === 'string' && list.some((t) => triggerMatchesKey(t, key))) matched.add('k:' + key);
  }
  for (const button of listOf(f.buttons)) {
    if (typeof button === 'string' && list.includes('mouse:' + button)) matched.add('b:' + button);
  }
  if (f.moving === true && list.includes('mouse:move')) matched.add('move');
  return matched;
}

/** How a key code is shown: "KeyQ" as Q, "Digit7" as 7, "Numpad4" as Num 4, "NumpadAdd" as Num Add. */
export function keyLabel(code) {
  const text = String(code);
  if (Object.hasOwn(KEY_LABELS, text)) return KEY_LABELS[text];
  let m = /^Key([A-Z])$/.exec(text);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(text);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(text);
  if (m) return 'Num ' + m[1];
  return text.replace(/^Numpad/, 'Num ');
}

/** How a trigger is shown; a text that names no trigger is shown as it is. */
export function triggerLabel(t) {
  const text = String(t);
  if (text.startsWith('key:')) return keyLabel(text.slice(4));
  const entry = [...KEY_GROUPS, ...MOUSE_TRIGGERS].find((e) => e.value === text);
  return entry ? entry.label : text;
}
