import { defineConfig } from 'vite';
import { consoleConfig } from '../shared/vite_console.js';

export default defineConfig(
  consoleConfig({
    root: new URL('.', import.meta.url),
    base: '/web/',
    // The device lists are the first page after login and the most visited.
    preload: ['src/views/DeviceList.vue'],
  }),
);
