-- Who changed what: one row per login, logout, refusal and change. Rows older than
-- audit.keep_days are deleted in batches.
CREATE TABLE IF NOT EXISTS audit (
  id bigint NOT NULL AUTO_INCREMENT,
  at datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) COMMENT '时间(本地)',
  login varchar(128) NOT NULL DEFAULT '' COMMENT '登录名',
  role varchar(16) NOT NULL DEFAULT '' COMMENT '角色',
  addr varchar(64) NOT NULL DEFAULT '' COMMENT '客户端地址',
  action varchar(32) NOT NULL COMMENT '动作',
  target varchar(255) NOT NULL DEFAULT '' COMMENT '对象',
  detail text NULL COMMENT '改动的字段(JSON)，不含密码和令牌',
  PRIMARY KEY (id),
  KEY at (at),
  KEY login_at (login, at),
  KEY action_at (action, at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
