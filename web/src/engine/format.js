// Number text for CSS values. Fixed decimals keep changes below the shown precision
// from producing a new text (and so a DOM write); a rounded negative zero is
// written as zero for the same reason.
export function fixed(value, decimals) {
  const text = value.toFixed(decimals);
  return /^-0\.?0*$/.test(text) ? text.slice(1) : text;
}

/** A finite number, or `fallback` for anything else (NaN, text, undefined). */
export function finiteOr(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}
