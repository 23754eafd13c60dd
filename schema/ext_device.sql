CREATE TABLE IF NOT EXISTS `ext_device` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT 'ID',
  `type` varchar(64) NOT NULL COMMENT '设备类型',
  `chan` varchar(64) NOT NULL COMMENT '合作伙伴ID',
  `imei` varchar(128) NOT NULL COMMENT '设备硬件ID',
  `ident` varchar(128) NOT NULL DEFAULT '' COMMENT '设备业务层ID',
  `lon` varchar(64) NOT NULL DEFAULT '0' COMMENT '经度',
  `lat` varchar(64) NOT NULL DEFAULT '0' COMMENT '纬度',
  `device_name` varchar(128) NOT NULL DEFAULT '' COMMENT '设备名称',
  `heartbeat` int NOT NULL COMMENT '心跳计数',
  `status` tinyint NOT NULL DEFAULT '0' COMMENT '状态，0:正常 1:非正常',
  `created` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP COMMENT '创建时间戳',
  `updated` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP COMMENT '最后更新时间戳',
  `hierarchy_id` int NOT NULL COMMENT '层级体系ID',
  `tag` varchar(100) NOT NULL DEFAULT '' COMMENT '人为填写 归属哪个管护站',
  PRIMARY KEY (`id`) USING BTREE,
  UNIQUE KEY `idx_hw` (`chan`,`imei`) USING BTREE,
  KEY `idx_hid` (`hierarchy_id`) USING BTREE
) ENGINE=InnoDB AUTO_INCREMENT=157284 DEFAULT CHARSET=utf8mb3 COMMENT='第三方接入设备信息'
