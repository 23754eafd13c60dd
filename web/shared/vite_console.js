// Vite configuration shared by the two consoles. Each console is its own Vite root (web/user,
// web/admin) that also compiles the common code of web/shared.
import { fileURLToPath } from 'node:url';
import vue from '@vitejs/plugin-vue';
import Components from 'unplugin-vue-components/vite';
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers';

// `root` is the console's directory URL, `base` the path the service serves it under.
export function consoleConfig({ root, base }) {
  return {
    root: fileURLToPath(root),
    base,
    plugins: [
      vue(),
      // Element Plus components and their styles are imported per component where a template
      // uses them, so only what the pages use is built in.
      Components({ dirs: [], dts: false, resolvers: [ElementPlusResolver({ importStyle: 'css' })] }),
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
