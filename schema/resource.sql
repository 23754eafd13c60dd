CREATE TABLE IF NOT EXISTS `resource` (
  `id` varchar(100) NOT NULL COMMENT '图片的唯一名称',
  `zorid` bigint NOT NULL COMMENT '设备id',
  `biotope` varchar(128) DEFAULT '' COMMENT '生境',
  `file_type` tinyint NOT NULL COMMENT '类型 0:未知 10:图片 11 视频 12 声音',
  `r_type_label` varchar(100) DEFAULT '' COMMENT '标清图/高清/小视频',
  `shoot_ts` int(11) DEFAULT 0 COMMENT '资源拍摄时间',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '是否删除类型 0:正常 1:删除',
  `hd_meta_no` varchar(100) NOT NULL DEFAULT '' COMMENT '图片资源编号id ',
  `video_meta_no` varchar(100) DEFAULT '' COMMENT '视频资源编号',
  `place_date` varchar(100) NOT NULL DEFAULT '' COMMENT '资源拍摄时设备放置日期',
  `created` int(11) NOT NULL DEFAULT 0 COMMENT '创建时间',
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  KEY `zorid` (`zorid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
