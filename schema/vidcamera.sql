CREATE TABLE IF NOT EXISTS `vidcamera` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `zorid` bigint DEFAULT 0 COMMENT 'ZorID',
  `name` varchar(100) NOT NULL DEFAULT '' COMMENT '别名',
  `ip` varchar(50) NOT NULL COMMENT 'ip',
  `longitude` varchar(50) DEFAULT '' COMMENT '经度',
  `latitude` varchar(50) DEFAULT '' COMMENT '经度',
  `status` tinyint NOT NULL DEFAULT '0' COMMENT '0=离线=在线',
  `ident` varchar(50) DEFAULT '' COMMENT '账号',
  `pwd` varchar(50) DEFAULT '' COMMENT '密码',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `name` (`name`),
  UNIQUE KEY `ip` (`ip`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
