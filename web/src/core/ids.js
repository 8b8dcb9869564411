// Ids of avatars, expressions and images: a random part followed by the last five
// base-36 digits of the clock, so ids made close together still sort apart.
export function newId() {
  return Math.random().toString(36).slice(2, 9) + Date.now().toString(36).slice(-5);
}

/**
 * The first `max` UTF-16 code units of `text`. A surrogate pair that would be cut in
 * two is left out whole, so a name never ends in half an emoji.
 */
export function cutText(text, max) {
  if (text.length <= max) return text;
  let end = max;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}
