// Hand triggers: matching input frames, labels, and the engine's hand input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  matchTriggers, keyLabel, triggerLabel, KEY_GROUPS, MOUSE_TRIGGERS, LEFT_HALF_KEYS, EMPTY_INPUT_FRAME,
} from '../../web/src/core/index.js';
import {
  createHandInput, nextHandInput, handsOfInput, setInputFrame, clearInputFrame, handInput, handsState,
} from '../../web/src/engine/hands.js';
import { setProject, normalizeProject } from '../../web/src/core/model.js';

const frame = (keys = [], buttons = [], moving = false) => ({ keys, buttons, moving });
const sorted = (set) => [...set].sort();

test('matchTriggers', () => {
  const cases = [
    [['grp:direita'], frame(['Space', 'KeyP']), ['k:KeyP']],
    [['grp:esquerda'], frame(['Space', 'KeyP']), ['k:Space']],
    [['grp:esquerda', 'grp:direita'], frame(['Space', 'KeyP']), ['k:KeyP', 'k:Space']],
    // "Unidentified" belongs to no half and no group: only "grp:todas" takes it.
    [['grp:direita', 'grp:esquerda', 'key:Unidentified'], frame(['Unidentified']), []],
    [['grp:todas'], frame(['Unidentified', 'F24']), ['k:F24', 'k:Unidentified']],
    [['grp:wasd'], frame(['KeyW', 'KeyA', 'KeyS', 'KeyD', 'KeyQ', 'ArrowUp']), ['k:KeyA', 'k:KeyD', 'k:KeyS', 'k:KeyW']],
    [['grp:setas'], frame(['ArrowUp', 'ArrowLeft', 'KeyW']), ['k:ArrowLeft', 'k:ArrowUp']],
    [['grp:espaco'], frame(['Space', 'Enter']), ['k:Space']],
    [['grp:numeros'], frame(['Digit0', 'Numpad9', 'NumpadAdd', 'F1']), ['k:Digit0', 'k:Numpad9']],
    [['key:KeyQ'], frame(['KeyQ', 'KeyW']), ['k:KeyQ']],
    [['key:'], frame(['']), ['k:']],
    [['mouse:move'], frame([], ['left'], true), ['move']],
    [['mouse:left', 'mouse:middle'], frame([], ['left', 'right', 'middle']), ['b:left', 'b:middle']],
    [['mouse:left', 'mouse:move'], frame(['KeyA'], [], false), []],
    [['mouse:left'], frame(['left']), []], // mouse triggers never match keys
    [['grp:nada', 'grp:', 'toString', 'constructor'], frame(['KeyA', 'constructor']), []],
    [[], frame(['KeyA'], ['left'], true), []],
    [null, frame(['KeyA']), []],
    [['grp:todas', 'mouse:left'], { keys: 'KeyA', buttons: null }, []],
    [['grp:todas'], null, []],
  ];
  for (const [triggers, f, want] of cases) {
    assert.deepEqual(sorted(matchTriggers(triggers, f)), want, JSON.stringify([triggers, f]));
  }
  // Tokens keep the frame's key order.
  assert.deepEqual([...matchTriggers(['grp:todas'], frame(['KeyB', 'KeyA']))], ['k:KeyB', 'k:KeyA']);
});

test('the halves split the keyboard', () => {
  assert.equal(LEFT_HALF_KEYS.size, 36);
  for (const k of ['Escape', 'IntlBackslash', 'Digit5', 'KeyB', 'F6', 'ControlLeft']) assert.ok(LEFT_HALF_KEYS.has(k), k);
  for (const k of ['Digit6', 'KeyY', 'F7', 'ControlRight', 'Enter', 'Numpad1']) assert.ok(!LEFT_HALF_KEYS.has(k), k);
});

test('labels of keys and triggers', () => {
  const cases = [
    ['key:KeyQ', 'Q'], ['key:Digit7', '7'], ['key:Numpad4', 'Num 4'], ['key:NumpadAdd', 'Num Add'],
    ['key:F9', 'F9'], ['key:Home', 'Home'], ['key:Space', 'Espaço'], ['key:Escape', 'Esc'],
    ['key:AltRight', 'Alt Gr'], ['key:Semicolon', 'Ç / ;'], ['key:IntlBackslash', '\\ (ABNT)'],
    ['key:Backslash', '\\'], ['key:Backquote', '`'], ['key:ArrowLeft', '←'], ['key:Keyq', 'Keyq'],
    ['key:KeyAB', 'KeyAB'], ['key:Digit10', 'Digit10'], ['key:toString', 'toString'],
    ['grp:wasd', 'W A S D'], ['grp:esquerda', 'Metade esquerda do teclado'], ['grp:espaco', 'Espaço'],
    ['mouse:move', 'Mexer o mouse'], ['mouse:middle', 'Botão do meio'],
    ['grp:nada', 'grp:nada'], ['qualquer coisa', 'qualquer coisa'], ['', ''],
  ];
  for (const [t, want] of cases) assert.equal(triggerLabel(t), want, t);
  assert.equal(keyLabel('ShiftRight'), 'Shift dir.');
  assert.deepEqual(KEY_GROUPS.map((g) => g.value),
    ['grp:esquerda', 'grp:direita', 'grp:todas', 'grp:wasd', 'grp:setas', 'grp:espaco', 'grp:numeros']);
  assert.deepEqual(MOUSE_TRIGGERS.map((g) => g.value), ['mouse:left', 'mouse:right', 'mouse:middle', 'mouse:move']);
});

test('hand input counts frames that bring a new token', () => {
  const input = { left: ['grp:esquerda'], right: ['grp:direita', 'mouse:left'] };
  const steps = [
    // [frame, time, left presses, left last press, right presses, right last press]
    [frame(['KeyA']), 10, 1, 10, 0, -Infinity],
    [frame(['KeyA']), 20, 1, 10, 0, -Infinity], // the same frame again changes nothing
    [frame(['KeyA', 'KeyS', 'KeyP']), 30, 2, 30, 1, 30], // two new left keys: one press
    [frame(['KeyS']), 40, 2, 30, 1, 30], // letting go is no press
    [frame(['KeyS'], ['left']), 50, 2, 30, 2, 50],
    [EMPTY_INPUT_FRAME, 60, 2, 30, 2, 50],
    [frame(['KeyS']), 70, 3, 70, 2, 50], // held again after a release
  ];
  let state = createHandInput();
  for (const [f, time, lp, lt, rp, rt] of steps) {
    const before = JSON.stringify(state, (k, v) => (v instanceof Set ? [...v] : v));
    const next = nextHandInput(state, input, f, time);
    assert.equal(JSON.stringify(state, (k, v) => (v instanceof Set ? [...v] : v)), before, 'the old state is kept');
    state = next;
    assert.deepEqual([state.left.presses, state.left.lastPress, state.right.presses, state.right.lastPress], [lp, lt, rp, rt], `at ${time}`);
    assert.equal(state.frame, f);
  }
  assert.deepEqual(sorted(state.left.held), ['k:KeyS']);
  // Nothing counts as pressing in this version, whatever was held.
  assert.deepEqual(handsOfInput(state), { left: { active: false, variant: 3 }, right: { active: false, variant: 2 } });
});

test('the page hand input follows the current settings', () => {
  setProject(normalizeProject({ settings: { input: { left: ['key:KeyQ'], right: ['mouse:move'] } } }));
  assert.deepEqual(handsState(), { left: { active: false, variant: 0 }, right: { active: false, variant: 0 } });
  setInputFrame(frame(['KeyQ'], [], true), 5);
  setInputFrame(frame(['KeyQ', 'KeyW'], [], true), 6);
  assert.deepEqual(handsState(), { left: { active: false, variant: 1 }, right: { active: false, variant: 1 } });
  assert.equal(handInput().left.lastPress, 5);
  clearInputFrame();
  assert.equal(handInput().frame, EMPTY_INPUT_FRAME);
  assert.equal(handInput().left.held.size, 0);
  assert.equal(handInput().right.held.size, 0);
  assert.deepEqual(handsState(), { left: { active: false, variant: 1 }, right: { active: false, variant: 1 } });
});
