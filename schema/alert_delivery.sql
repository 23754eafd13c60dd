CREATE TABLE IF NOT EXISTS `alert_delivery` (
  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '投递id',
  `alert_id` bigint NOT NULL COMMENT '告警id',
  `event` varchar(16) NOT NULL COMMENT 'opened cleared reopened',
  `url` varchar(1000) NOT NULL COMMENT '接收地址',
  `body` mediumtext NOT NULL COMMENT '请求体 JSON',
  `attempts` int NOT NULL DEFAULT 0 COMMENT '已尝试次数',
  `next_at` bigint NOT NULL DEFAULT 0 COMMENT '下次尝试时间 Unix ms',
  `last_error` varchar(255) NOT NULL DEFAULT '' COMMENT '最近一次失败原因',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `url_id` (`url`(191), `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
