-- The role a session acts with. Rows written by a release without accounts are sessions of
-- the configured login, which is an admin.
ALTER TABLE login_session ADD COLUMN role varchar(16) NOT NULL DEFAULT 'admin';
CREATE INDEX uid ON login_session (uid);
