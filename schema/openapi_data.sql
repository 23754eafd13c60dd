CREATE TABLE IF NOT EXISTS `openapi_data` (
  `id` varchar(100) NOT NULL COMMENT '主键',
  `type` varchar(100) NOT NULL COMMENT '设备类型:红外心跳=ircam_hb;ircam_data=红外资源数据;基站心跳=station_hb',
  `status` tinyint NOT NULL DEFAULT 1 COMMENT 'log状态:1=首次可发送;2=可二次发送状态;3=不可发送状态;4=发送成功',
  `counts` tinyint NOT NULL DEFAULT 0 COMMENT '发送次数计数器',
  `props` json DEFAULT NULL COMMENT '属性',
  `created` bigint NOT NULL,
  PRIMARY KEY (`id`),
  KEY `type` (`type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
