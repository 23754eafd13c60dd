CREATE TABLE IF NOT EXISTS `alert` (
  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '告警id',
  `device_kind` varchar(16) NOT NULL COMMENT '设备种类 camera station sensor',
  `zorid` bigint NOT NULL COMMENT 'ZorID',
  `name` varchar(100) NOT NULL DEFAULT '' COMMENT '设备别名',
  `condition` varchar(32) NOT NULL COMMENT '告警条件 camera_offline battery_low storage_low station_offline sensor_offline',
  `state` varchar(16) NOT NULL DEFAULT 'open' COMMENT '状态 open cleared acknowledged',
  `opened` datetime(3) NOT NULL COMMENT '开始时间',
  `cleared` datetime(3) DEFAULT NULL COMMENT '解除时间',
  `acknowledged_by` varchar(100) NOT NULL DEFAULT '' COMMENT '确认人',
  `acknowledged_at` datetime(3) DEFAULT NULL COMMENT '确认时间',
  `open_key` varchar(160) GENERATED ALWAYS AS (IF(`cleared` IS NULL, CONCAT(`device_kind`, ':', `zorid`, ':', `condition`), NULL)) STORED COMMENT '未解除告警的唯一键',
  PRIMARY KEY (`id`),
  UNIQUE KEY `open_key` (`open_key`),
  KEY `device` (`device_kind`, `zorid`, `condition`, `cleared`),
  KEY `state_opened` (`state`, `opened`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
