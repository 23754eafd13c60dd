CREATE TABLE IF NOT EXISTS `sensor_log` (
  `id` varchar(100) NOT NULL COMMENT '主键',
  `zorid` bigint NOT NULL COMMENT 'ZorID',
  `props` json DEFAULT NULL COMMENT '属性',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `lid` (`zorid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
