CREATE TABLE IF NOT EXISTS `ext_channel` (
  `id` varchar(128) NOT NULL COMMENT '合作伙伴ID',
  `name` varchar(128) NOT NULL COMMENT '合作伙伴名称',
  `authkey` varchar(256) NOT NULL COMMENT '通信密钥',
  `res_num` varchar(32) NOT NULL COMMENT '保护地（或县）的编号',
  `created` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP COMMENT '创建时间戳',
  `updated` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP COMMENT '最后更新时间戳',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb3 COMMENT='第三方信息'
