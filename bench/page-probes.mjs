// Page code that the benches running the real app inject (through the test script
// hook), as text to put inside a window's `load` handler, where `b` is the page bridge.

/**
 * The main window on air: stores `project` and reloads once so that the page starts
 * with it, waits for the broadcast link, opens the stage and reports the link as "url".
 */
export function mainOnAir(project) {
  return `if (!sessionStorage.getItem('vz-on-air')) {
      sessionStorage.setItem('vz-on-air', '1');
      localStorage.setItem('vozimbra.project.v2.local', ${JSON.stringify(JSON.stringify(project))});
      location.reload();
      return;
    }
    let info = {};
    while (!info.url) { info = await b.invokeCommand('obs_info'); await new Promise((r) => setTimeout(r, 100)); }
    await b.invokeCommand('stage_open', { onTop: false });
    report('url', info.url);`;
}

/**
 * The stage window: counts its animation frames and reports the count as "frames"
 * every `everyMs`, and "stage_drawn" once the avatar's base image shows.
 */
export function stageFrames(everyMs) {
  return `let frames = 0;
    const count = () => { frames++; requestAnimationFrame(count); };
    requestAnimationFrame(count);
    const drawn = () => (document.querySelector('#lBase').hidden ? requestAnimationFrame(drawn) : report('stage_drawn', true));
    drawn();
    setInterval(() => report('frames', frames), ${everyMs});`;
}
