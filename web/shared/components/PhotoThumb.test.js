// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { createApp, nextTick } from 'vue';
import PhotoThumb from './PhotoThumb.vue';

describe('PhotoThumb', () => {
  it('falls back from the resized copy to the file, then to a text', async () => {
    const el = document.createElement('div');
    const app = createApp(PhotoThumb, { url: 'http://fs/a.JPG' });
    app.mount(el);
    const img = () => el.querySelector('img');

    expect(img().getAttribute('src')).toBe('http://fs/a.JPG_200x0');
    img().dispatchEvent(new Event('error'));
    await nextTick();
    expect(img().getAttribute('src')).toBe('http://fs/a.JPG');
    img().dispatchEvent(new Event('error'));
    await nextTick();
    expect(img()).toBeNull();
    expect(el.textContent).toBe('图片无法加载');
    app.unmount();
  });
});
