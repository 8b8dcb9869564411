// A build of the pages with one extra entry that starts the camera worker, for the
// camera tests and benchmark: the worker enters the shipped build through the main
// window's camera mode, which these tests do not need.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { CSP, ROOT, serveDist } from './harness.mjs';

export async function buildCameraProbe() {
  const outDir = mkdtempSync(join(tmpdir(), 'vz-camera-'));
  await build({
    configFile: join(ROOT, 'vite.config.js'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true, rollupOptions: { input: join(ROOT, 'tests/page/fixtures/cameraProbe.js') } },
  });
  const assets = readdirSync(join(outDir, 'assets'));
  const probe = assets.find((n) => n.startsWith('cameraProbe-'));
  const worker = assets.find((n) => /^camera\.worker-[\w-]+\.js$/.test(n));
  if (!probe || !worker) throw new Error(`camera probe build lacks its files: ${assets.join(', ')}`);
  return { outDir, probe: `/assets/${probe}`, worker: `/assets/${worker}`, remove: () => rmSync(outDir, { recursive: true, force: true }) };
}

/**
 * Serves a probe build: "/probe.html" loads the probe under the page policy, and the
 * worker script carries the same policy (as when a web view applies the page's policy
 * to its workers). `extra` adds routes.
 */
export async function serveCameraProbe(probeBuild, extra = {}) {
  const page = `<!doctype html><meta charset="utf-8"><body><script type="module" src="${probeBuild.probe}"></script>`;
  const workerText = readFileSync(join(probeBuild.outDir, probeBuild.worker));
  return serveDist({
    root: probeBuild.outDir,
    routes: {
      '/probe.html': (req, res) => res.writeHead(200, { 'content-type': 'text/html', 'content-security-policy': CSP }).end(page),
      [probeBuild.worker]: (req, res) => res.writeHead(200, { 'content-type': 'text/javascript', 'content-security-policy': CSP }).end(workerText),
      ...extra,
    },
  });
}
