import { defineConfig } from 'vite';
import { consoleConfig } from '../shared/vite_console.js';

export default defineConfig(consoleConfig({ root: new URL('.', import.meta.url), base: '/admin/' }));
