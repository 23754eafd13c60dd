-- Named accounts of the consoles. Never deleted (disabled instead), so the audit log keeps
-- its names. The configured login is not a row here.
CREATE TABLE IF NOT EXISTS account (
  id bigint NOT NULL AUTO_INCREMENT,
  login varchar(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL COMMENT '登录名',
  name varchar(64) NOT NULL DEFAULT '' COMMENT '显示名',
  role varchar(16) NOT NULL DEFAULT 'viewer' COMMENT 'viewer, ranger 或 admin',
  pass_hash varchar(255) NOT NULL COMMENT 'Argon2id 哈希($argon2id$...)',
  disabled tinyint NOT NULL DEFAULT 0,
  created datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  pass_changed datetime NULL,
  last_login datetime NULL,
  PRIMARY KEY (id),
  UNIQUE KEY login (login)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
