// The system the app runs on, as app_info names it ("linux", "windows"): a few texts
// of the main page differ by system. Asked once; null in a plain browser or when the
// command fails, and the page then keeps the texts it carries (the Windows ones).
import { appInfo } from '../core/bridge.js';

let asked = null;

export function systemOs() {
  asked ??= Promise.resolve()
    .then(appInfo)
    .then((info) => (typeof info?.os === 'string' ? info.os : null), () => null);
  return asked;
}
