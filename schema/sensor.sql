CREATE TABLE IF NOT EXISTS `sensor` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `name` varchar(100) DEFAULT '' COMMENT '设备别名',
  `zorid` bigint NOT NULL COMMENT 'ZorID',
  `category` varchar(100) NOT NULL DEFAULT '' COMMENT '设备大类型 如:SaiTong',
  `type` varchar(100) NOT NULL DEFAULT '' COMMENT '设备类型 如: soil-sensor air-sensor wq-sensor',
  `network` varchar(100) NOT NULL DEFAULT '' COMMENT '网络',
  `longitude` varchar(100) DEFAULT '' COMMENT '经度',
  `latitude` varchar(100) DEFAULT '' COMMENT '纬度',
  `biotope` varchar(128) DEFAULT '' COMMENT '生境',
  `props` json DEFAULT NULL COMMENT '属性',
  `status` tinyint NOT NULL DEFAULT 1 COMMENT '设备状态 0 异常 1 正常',
  `created` bigint NOT NULL COMMENT '创建时间',
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `lid` (`zorid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
