// The roles of the service's accounts, least first. The consoles use them to label the header
// and to hide what a role cannot do; the service itself refuses it (HTTP 403) either way.

export const ROLES = Object.freeze(['viewer', 'ranger', 'admin']);

const LABELS = Object.freeze({ viewer: '查看员', ranger: '护林员', admin: '管理员' });

// The label of a role name; the name itself for one this console does not know, '' for none.
export function roleLabel(role) {
  return LABELS[role] || role || '';
}

// Whether `role` may do what needs at least `least`. An unknown role (an older service that
// names none) is let through: the service still decides.
export function may(role, least) {
  const have = ROLES.indexOf(role);
  if (have < 0) return true;
  return have >= ROLES.indexOf(least);
}
