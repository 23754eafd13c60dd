-- Failed logins, counted per login name and client address and per address, so that every
-- instance on the database refuses the same guesses. Rows older than an hour are deleted.
CREATE TABLE IF NOT EXISTS login_failure (
  id bigint NOT NULL AUTO_INCREMENT,
  at_ms bigint NOT NULL COMMENT '失败时间(Unix毫秒)',
  login varchar(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  addr varchar(64) NOT NULL COMMENT '客户端地址(IPv6按/64)',
  PRIMARY KEY (id),
  KEY pair_at (login, addr, at_ms),
  KEY addr_at (addr, at_ms)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
