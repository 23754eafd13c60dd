// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';
import { createSession, expiredCookie, readCookie, tokenCookie } from './session.js';

describe('readCookie', () => {
  const cases = [
    ['t=abc', 't', 'abc'],
    ['tt=1; t=abc; at=2', 't', 'abc'],
    ['x=1;t=ab%20c', 't', 'ab c'],
    ['t=%E0%A4%A', 't', '%E0%A4%A'],
    ['tt=1', 't', ''],
    ['', 't', ''],
  ];
  for (const [text, name, want] of cases) {
    it(`${text || '(no cookies)'} -> ${want || '(none)'}`, () => {
      expect(readCookie(text, name)).toBe(want);
    });
  }
});

describe('cookie texts', () => {
  it('scopes the token to the whole site with SameSite=Strict', () => {
    expect(tokenCookie('t', 'ab12')).toBe('t=ab12; Path=/; SameSite=Strict');
    expect(tokenCookie('t', 'ab12', { secure: true })).toBe('t=ab12; Path=/; SameSite=Strict; Secure');
    expect(expiredCookie('t')).toBe('t=; Path=/; Max-Age=0; SameSite=Strict');
  });
});

describe('createSession in a browser document', () => {
  beforeEach(() => {
    document.cookie = expiredCookie('t');
    sessionStorage.clear();
  });

  it('survives a reload through the cookie and ends on clear', () => {
    const first = createSession();
    expect(first.token).toBe('');
    first.start('0123456789abcdef0123456789abcdef', '保护站');
    expect(readCookie(document.cookie, 't')).toBe('0123456789abcdef0123456789abcdef');

    const reloaded = createSession();
    expect(reloaded.token).toBe('0123456789abcdef0123456789abcdef');
    expect(reloaded.name).toBe('保护站');

    reloaded.clear();
    expect(reloaded.token).toBe('');
    expect(readCookie(document.cookie, 't')).toBe('');
    expect(createSession().token).toBe('');
  });

  it('keeps the role with the login and forgets it with the session', () => {
    const first = createSession();
    first.start('0123456789abcdef0123456789abcdef', '护林员', 'ranger');
    expect(first.role).toBe('ranger');
    const reloaded = createSession();
    expect(reloaded.role).toBe('ranger');
    reloaded.clear();
    expect(reloaded.role).toBe('');
    expect(createSession().role).toBe('');
    // A login without a role (an older service) leaves none behind.
    createSession().start('0123456789abcdef0123456789abcdef', '护林员');
    expect(createSession().role).toBe('');
  });

  it('does not take a display name left over from an earlier login without token', () => {
    sessionStorage.setItem('ranvel.name', '旧用户');
    expect(createSession().name).toBe('');
  });
});
