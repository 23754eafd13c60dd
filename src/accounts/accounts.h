// Named accounts with roles: the table `account` (account_store.h), Argon2id password hashing
// with bounded concurrency (password.h), login for the configured login and for accounts
// (api_login.h), the account, password and logout endpoints (api_account.h), and the access
// table type with the gate that enforces it for every endpoint (access.h; the table itself is
// kept next to the registration of the endpoints, in start-up). Namespace accounts.
//
// Owns the table `account`. Depends on common and base; sessions (login_session) stay base's,
// which this subsystem asks to end or change a login's sessions.
#pragma once
