CREATE TABLE IF NOT EXISTS `sync_resource` (
  `id` varchar(128) NOT NULL COMMENT '鉴定id，使用图片、视屏文件名，包含后缀，文件名格式："生境id-流水号.类型"',
  `biotope` varchar(128) DEFAULT '' COMMENT '生境编号',
  `hd_meta_no` varchar(128) NOT NULL DEFAULT '' COMMENT '图片资源编号',
  `video_meta_no` varchar(128) NOT NULL DEFAULT '' COMMENT '视频资源编号',
  `zorid` bigint NOT NULL DEFAULT '0' COMMENT '相机zorid',
  `hd_state` tinyint(1) DEFAULT '0' COMMENT '高清图类型 0:无资源，1:排队中 2:获取中 3:获取完成 4:获取失败 5:撤销状态',
  `video_state` tinyint(1) DEFAULT '0' COMMENT '视频类型：0:无资源，1:排队中 2:获取中 3:获取完成 4:获取失败 5:撤销状态',
  `hd_ts` bigint DEFAULT '0' COMMENT '高清图上传时间',
  `video_ts` bigint DEFAULT '0' COMMENT '小视频图上传时间',
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  UNIQUE KEY `id` (`id`),
  KEY `zorid` (`zorid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COMMENT='资源拉新'
