CREATE TABLE IF NOT EXISTS `worker_lease` (
  `name` varchar(64) NOT NULL COMMENT 'worker group',
  `owner` varchar(128) NOT NULL COMMENT 'instance that holds the lease',
  `expires` datetime(3) NOT NULL COMMENT 'UTC, by the database clock',
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
