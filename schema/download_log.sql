CREATE TABLE IF NOT EXISTS `download_log` (
  `id` varchar(100) NOT NULL COMMENT '主键',
  `zorid` bigint DEFAULT 0 COMMENT 'ZorID 下载全部时候 zorid=0',
  `imei` varchar(128) DEFAULT '' COMMENT '设备硬件ID',
  `filename` varchar(100) DEFAULT '' COMMENT '文件名称',
  `tmp_dir` varchar(100) DEFAULT '' COMMENT '资源存储目录名称',
  `type` tinyint NOT NULL COMMENT '下载类型 1=红外资源 2 环境传感器',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '打包状态 0=未进行 1=打包中 2=打包完成 3=已过期',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `lid` (`zorid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
