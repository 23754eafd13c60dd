-- The filter of a queued Camtrap DP package, keyed by its download_log id.
CREATE TABLE IF NOT EXISTS camtrapdp_request (
  id varchar(36) NOT NULL,
  zorid varchar(32) NOT NULL DEFAULT '',
  deployment_id bigint NOT NULL DEFAULT 0,
  from_ts bigint DEFAULT NULL,
  to_ts bigint DEFAULT NULL,
  media tinyint NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
