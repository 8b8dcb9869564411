// The engine's hand input: per hand, which of its triggers the last input frame held,
// when a frame last brought a new one, and how many frames did. The frame loop reads
// `handsState()` into EngineState.hands each animation frame.
import { EMPTY_INPUT_FRAME, matchTriggers } from '../core/hands.js';
import { currentSettings } from '../core/model.js';

export const HAND_SIDES = Object.freeze(['left', 'right']);

const freshHand = () => ({ held: new Set(), lastPress: -Infinity, presses: 0 });

/** The hand input of a page that has seen no frame yet. */
export function createHandInput() {
  return { frame: EMPTY_INPUT_FRAME, left: freshHand(), right: freshHand() };
}

/**
 * The hand input after `frame` arrived at `time` (performance clock), for the trigger
 * lists of `inputSettings` ({left, right}). A hand's press count rises by one when the
 * frame holds a token the hand did not hold before, however many are new.
 */
export function nextHandInput(state, inputSettings, frame, time) {
  const next = { frame };
  for (const side of HAND_SIDES) {
    const before = state[side];
    const held = matchTriggers(inputSettings?.[side], frame);
    const fresh = [...held].some((token) => !before.held.has(token));
    next[side] = fresh
      ? { held, lastPress: time, presses: before.presses + 1 }
      : { held, lastPress: before.lastPress, presses: before.presses };
  }
  return next;
}

/**
 * EngineState.hands for one animation frame. No hand counts as pressing while the
 * keyboard-and-mouse feature is switched off, so each shows the first image of its
 * idle slot; `variant` is the press count that picks a pressing image.
 */
export function handsOfInput(state) {
  return {
    left: { active: false, variant: state.left.presses },
    right: { active: false, variant: state.right.presses },
  };
}

// This page's hand input. It changes only through setInputFrame and clearInputFrame.
let pageHands = createHandInput();

export function setInputFrame(frame, time = performance.now()) {
  pageHands = nextHandInput(pageHands, currentSettings().input, frame, time);
}

export function clearInputFrame() {
  setInputFrame(EMPTY_INPUT_FRAME);
}

export function handInput() {
  return pageHands;
}

export function handsState() {
  return handsOfInput(pageHands);
}
