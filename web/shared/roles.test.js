import { describe, expect, it } from 'vitest';
import { may, roleLabel } from './roles.js';

describe('roles', () => {
  it('orders viewer, ranger, admin', () => {
    const cases = [
      ['viewer', 'viewer', true],
      ['viewer', 'ranger', false],
      ['viewer', 'admin', false],
      ['ranger', 'ranger', true],
      ['ranger', 'admin', false],
      ['admin', 'viewer', true],
      ['admin', 'admin', true],
      ['', 'admin', true], // no role known: the service decides
      ['root', 'admin', true],
    ];
    for (const [role, least, want] of cases) expect([role, least, may(role, least)]).toEqual([role, least, want]);
  });

  it('labels the known roles and passes others through', () => {
    expect(roleLabel('ranger')).toBe('护林员');
    expect(roleLabel('admin')).toBe('管理员');
    expect(roleLabel('auditor')).toBe('auditor');
    expect(roleLabel('')).toBe('');
  });
});
