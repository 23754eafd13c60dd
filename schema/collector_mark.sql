CREATE TABLE IF NOT EXISTS `collector_mark` (
  `name` varchar(64) NOT NULL COMMENT 'whose mark: heartbeat',
  `mark` bigint NOT NULL COMMENT 'created (Unix ms) of the last heartbeat handled by any instance',
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
