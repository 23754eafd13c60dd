CREATE TABLE IF NOT EXISTS `sync_resource_queue` (
  `id` varchar(128) NOT NULL COMMENT '鉴定id，使用图片、视屏文件名，包含后缀，文件名格式："生境id-流水号.类型"',
  `biotope` varchar(128) NOT NULL COMMENT '生境编号',
  `camera_no` varchar(128) DEFAULT '' COMMENT '相机编号',
  `meta_no` varchar(128) NOT NULL COMMENT '图片资源编号or视频资源编号',
  `zorid` bigint NOT NULL DEFAULT '0' COMMENT '相机zorid 老版本为空 2代都有',
  `type` tinyint(1) DEFAULT '0' COMMENT '0 未知;1 高清图;2视频',
  `status` tinyint(1) NOT NULL DEFAULT '0' COMMENT '0:排队中，1:点播中，  2:点播完成 ',
  `order_issued` tinyint(1) NOT NULL DEFAULT '0' COMMENT '点播指令下发状态 默认 0;  1:基站寄存指令存在 2:相机获取寄存指令成功 3:寄存指令失败 4:相机获取寄存指令失败',
  `retry_time` int(11) DEFAULT '0' COMMENT '重试时间',
  `demand_ts` int(11) DEFAULT '0' COMMENT '下发指令更新查询时间 默认检查三次',
  `demand_times` tinyint(1) DEFAULT '0' COMMENT '指令检查次数',
  `msg` varchar(128) DEFAULT '' COMMENT '点播过程信息',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `id_biotope` (`id`,`biotope`,`type`),
  KEY `zorid` (`zorid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
