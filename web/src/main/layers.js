// The "Camadas" tab's layer editor and the expression chips under the preview.

export function renderLayerEditor() {}

export function renderExpressionChips() {}

/** Expression name and delete, and the window-wide refusal of file drops. */
export function bindExpressionControls() {}

/** Keys 1 to 9 choose an expression. */
export function bindExpressionKeys() {}
