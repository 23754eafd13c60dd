import { describe, expect, it } from 'vitest';
import { kindCounts } from './camera.js';

describe('kindCounts', () => {
  const all = { total: 37, photo_t: 20, hd_photo_t: 5, video_t: 12, list: [] };

  it('takes every count from a reply for all kinds', () => {
    expect(kindCounts(all, '全部', null)).toEqual({ 全部: 37, 标清图: 20, 高清图: 5, 小视频: 12 });
  });

  it('keeps the other kinds when one kind is shown', () => {
    const before = kindCounts(all, '全部', null);
    const videos = { total: 13, photo_t: 0, hd_photo_t: 0, video_t: 13, list: [] };
    expect(kindCounts(videos, '小视频', before)).toEqual({ 全部: 37, 标清图: 20, 高清图: 5, 小视频: 13 });
  });

  it('knows nothing before the first reply', () => {
    expect(kindCounts(null, '全部', null)).toEqual({ 全部: null, 标清图: null, 高清图: null, 小视频: null });
    expect(kindCounts({ total: 4 }, '高清图', null)).toEqual({ 全部: null, 标清图: null, 高清图: 4, 小视频: null });
  });
});
