// Vite configuration shared by the two consoles. Each console is its own Vite root (web/user,
// web/admin) that also compiles the common code of web/shared.
import { fileURLToPath } from 'node:url';
import vue from '@vitejs/plugin-vue';
import Components from 'unplugin-vue-components/vite';
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers';

// Adds <link rel="modulepreload"> (and style preloads) for the chunks of the pages most users
// open first, so the browser fetches them while it is still running the main script instead of
// one round trip after it. `entries` are module paths relative to the console's root.
function preloadPages(entries, base) {
  return {
    name: 'ranvel-preload-pages',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (!ctx.bundle) return html;
        const chunks = Object.values(ctx.bundle).filter((c) => c.type === 'chunk');
        const byName = new Map(chunks.map((c) => [c.fileName, c]));
        const js = new Set();
        const css = new Set();
        const visit = (chunk) => {
          if (!chunk || js.has(chunk.fileName) || chunk.isEntry) return;
          js.add(chunk.fileName);
          for (const f of chunk.viteMetadata?.importedCss || []) css.add(f);
          for (const f of chunk.imports) visit(byName.get(f));
        };
        for (const entry of entries) {
          const chunk = chunks.find((c) => c.facadeModuleId && c.facadeModuleId.endsWith(entry));
          if (!chunk) throw new Error(`preloadPages: no chunk for ${entry}`);
          visit(chunk);
        }
        return [
          ...[...js].map((f) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: '', href: `${base}${f}` }, injectTo: 'head' })),
          ...[...css].map((f) => ({ tag: 'link', attrs: { rel: 'preload', as: 'style', crossorigin: '', href: `${base}${f}` }, injectTo: 'head' })),
        ];
      },
    },
  };
}

// `root` is the console's directory URL, `base` the path the service serves it under, `preload`
// the pages whose code is fetched together with the main script.
export function consoleConfig({ root, base, preload = [] }) {
  return {
    root: fileURLToPath(root),
    base,
    plugins: [
      vue(),
      // Element Plus components and their styles are imported per component where a template
      // uses them, so only what the pages use is built in.
      Components({ dirs: [], dts: false, resolvers: [ElementPlusResolver({ importStyle: 'css' })] }),
      preloadPages(preload, base),
    ],
    resolve: { alias: { '@shared': fileURLToPath(new URL('.', import.meta.url)) } },
    server: {
      fs: { allow: [fileURLToPath(new URL('..', import.meta.url))] },
      // Development only: the API of a running service or of the mock server.
      proxy: { '/api': process.env.RANVEL_API || 'http://127.0.0.1:8780' },
    },
    build: { outDir: 'dist', emptyOutDir: true, chunkSizeWarningLimit: 700 },
  };
}
