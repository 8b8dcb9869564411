// Entry points of the control groups that the shell calls outside their binders:
// when every view refreshes, on every engine frame and at fixed start-up steps.
// A group hands its functions over with `provideGroup` when its binder runs; an
// entry no group has provided does nothing.
const noop = () => {};
const asyncNoop = async () => {};

export const groups = {
  // Voice, motion, idle life, background and the meter.
  updateMeter: noop, // (engine state) every frame
  updateVoiceControls: noop,
  updateIdleControls: noop,
  updateSourceUi: noop,
  refreshMicList: noop,
  setVoiceSource: asyncNoop, // ("mic" | "sim" | "file")
  // In-window stage mode and output background.
  applyBackground: noop,
  enterStageMode: noop,
  // Stage window and broadcast feed.
  stageWindowOpen: () => false,
  schedulePushToObs: noop,
  sendFileLevelsToStage: noop, // (engine state) every frame
  renderStageControls: noop,
  reopenStageAtStart: asyncNoop,
  startObsFeed: noop,
};

/** Replaces entries of `groups` by a group's own functions. */
export function provideGroup(entries) {
  for (const [name, fn] of Object.entries(entries)) {
    if (!(name in groups)) throw new Error('Unknown group entry: ' + name);
    groups[name] = fn;
  }
}
