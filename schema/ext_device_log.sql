CREATE TABLE IF NOT EXISTS `ext_device_log` (
  `id` int(11) NOT NULL AUTO_INCREMENT COMMENT 'ID',
  `device_id` int(11) NOT NULL COMMENT '设备ID',
  `key` varchar(255) NOT NULL COMMENT '属性',
  `val` decimal(14,2) DEFAULT NULL COMMENT '属性值',
  `text` text NULL COMMENT '用于存储长文本数据',
  `blob` blob NULL COMMENT '用于存储二进制数据',
  `tag` varchar(255) NOT NULL COMMENT '标记',
  `created` timestamp NULL DEFAULT CURRENT_TIMESTAMP COMMENT '上传到数据库的时间',
  PRIMARY KEY (`id`) USING BTREE,
  UNIQUE KEY `idx_device` (`device_id`,`key`,`tag`) USING BTREE
) ENGINE=InnoDB AUTO_INCREMENT=19565 DEFAULT CHARSET=utf8 COMMENT='接入设备上传的信息'
