// Element builders shared by the avatar cards, the creation card and the layer editor.

/** A new element with an optional class and text. */
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** Stacked images: the first of each of `slots` that has one. */
export function stackedPreview(className, urls) {
  const box = el('div', className);
  box.setAttribute('aria-hidden', 'true');
  for (const url of urls) {
    const img = el('img');
    img.alt = '';
    img.src = url;
    box.append(img);
  }
  return box;
}

export function firstUrls(layers, slots, toUrl) {
  const urls = [];
  for (const slot of slots) {
    for (const id of layers[slot] ?? []) {
      const url = toUrl(id);
      if (url) {
        urls.push(url);
        break;
      }
    }
  }
  return urls;
}
