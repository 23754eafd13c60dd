import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
  resolve: { alias: { '@shared': fileURLToPath(new URL('./shared', import.meta.url)) } },
  test: {
    include: ['shared/**/*.test.js', 'user/src/**/*.test.js', 'admin/src/**/*.test.js', 'mock/**/*.test.js'],
    // Local-time texts are checked in the service's own zone, so UTC/local mix-ups show.
    env: { TZ: 'Asia/Shanghai' },
  },
});
