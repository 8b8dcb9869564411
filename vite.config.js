// Builds web/ into hashed assets. The module chunks keep the names the rest of the
// system refers to (main, input, engine, channel, micErrors, palco, obs, config,
// camera.worker), whatever the folders and files of web/src they come from.
import { defineConfig } from 'vite';
import { readFileSync, readdirSync, mkdirSync, statSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { resolve } from 'node:path';
import { writeCameraFiles } from './tools/camera-bundle.mjs';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url)));
const web = resolve(import.meta.dirname, 'web');

// Vector art is the source; PNGs are rendered into web/.art/ (not committed) by
// rsvg-convert at the SVG's own size, which gives the same bytes on every build.
export function renderArt() {
  const src = resolve(web, 'art');
  const out = resolve(web, '.art');
  mkdirSync(out, { recursive: true });
  for (const name of readdirSync(src).filter((n) => n.endsWith('.svg'))) {
    const svg = resolve(src, name);
    const png = resolve(out, name.replace(/\.svg$/, '.png'));
    if (existsSync(png) && statSync(png).mtimeMs >= statSync(svg).mtimeMs) continue;
    execFileSync('rsvg-convert', ['-f', 'png', '-o', png, svg]);
  }
}

function chunkOf(id) {
  const p = id.replaceAll('\\', '/');
  if (p.includes('/web/src/core/')) return 'input';
  if (p.includes('/web/src/engine/')) return 'engine';
  if (p.endsWith('/web/src/channel.js')) return 'channel';
  // The theme, the version and the microphone texts keep their first chunk's name.
  if (['theme.js', 'version.js', 'micErrors.js'].some((f) => p.endsWith('/web/src/' + f))) return 'micErrors';
  return undefined;
}

// Each page asks for the fonts its style sheets name while its markup is parsed, so
// its first layout already has them. Found by the layout instead, they came late: the
// page was laid out with fallback fonts, then again with its own, and its load event
// waited for both (about 0.15 s of the main window's start-up).
export function preloadFonts() {
  return {
    name: 'vozimbra-preload-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        if (!bundle) return html;
        const sheets = [...html.matchAll(/<link rel="stylesheet"[^>]*href="\/([^"]+\.css)"/g)].map((m) => m[1]);
        const fonts = new Set();
        for (const name of sheets) {
          const css = bundle[name]?.source;
          for (const m of String(css ?? '').matchAll(/url\(\/(assets\/[^)]+\.woff2)\)/g)) fonts.add(m[1]);
        }
        return [...fonts].sort().map((href) => ({
          tag: 'link', injectTo: 'head',
          attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: true, href: '/' + href },
        }));
      },
    },
  };
}

export default defineConfig({
  root: web,
  base: '/',
  publicDir: resolve(web, 'public'),
  plugins: [
    { name: 'vozimbra-art', buildStart: renderArt },
    preloadFonts(),
    // The face-tracking runtime and model, under camera/ of the output.
    { name: 'vozimbra-camera', apply: 'build', writeBundle: (options) => { writeCameraFiles(options.dir); } },
  ],
  define: { __APP_VERSION__: JSON.stringify(pkg.version) },
  build: {
    outDir: process.env.VZ_OUT_DIR || resolve(import.meta.dirname, 'build/web-dist'),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 20000,
    rollupOptions: {
      input: {
        main: resolve(web, 'index.html'),
        palco: resolve(web, 'palco.html'),
        obs: resolve(web, 'obs.html'),
        config: resolve(web, 'configuracoes.html'),
        tracker: resolve(web, 'rastreador.html'),
      },
      output: {
        manualChunks: chunkOf,
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  worker: {
    format: 'es',
    rollupOptions: { output: { entryFileNames: 'assets/[name]-[hash].js' } },
  },
});
