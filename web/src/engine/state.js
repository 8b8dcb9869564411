// The engine's per-page state, shared read-only with the pages.

export function newEngineState() {
  return {
    env: 0,
    cent: 0.5,
    level: 0,
    lastLevelT: 0,
    lastVarT: 0,
    variant: 0,
    blinkUntil: 0,
    nextBlink: 0,
    y: 0,
    vy: 0,
    rot: 0,
    lastJump: 0,
    lastT: 0,
    aboveSince: 0,
    hands: { left: { active: false, variant: 0 }, right: { active: false, variant: 0 } },
    raw: { level: 0, centroid: 0.5 },
    lean: 0,
  };
}
