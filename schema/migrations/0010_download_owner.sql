-- Who asked for each download package (download_log.id), so that the packages a login has
-- waiting can be counted and an identical request answered without a new row.
CREATE TABLE IF NOT EXISTS download_owner (
  id varchar(100) NOT NULL,
  login varchar(128) NOT NULL,
  created datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (id),
  KEY login_created (login, created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
-- One row per login that ever asked: the requests of one login take it in turn (an UPDATE of
-- this row), so two at the same moment cannot both pass the quota, on one node or on two.
CREATE TABLE IF NOT EXISTS download_quota (
  login varchar(128) NOT NULL,
  requests bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (login)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
