CREATE TABLE IF NOT EXISTS `login_session` (
  `token_hash` char(64) NOT NULL COMMENT '访问令牌的SHA-256(十六进制)，不存令牌本身',
  `uid` varchar(255) NOT NULL COMMENT '登录名',
  `usr` varchar(255) NOT NULL DEFAULT '' COMMENT '显示名',
  `expires` bigint NOT NULL COMMENT '失效时间(Unix秒)',
  PRIMARY KEY (`token_hash`),
  KEY `expires` (`expires`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
