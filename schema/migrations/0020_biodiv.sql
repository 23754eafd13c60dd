-- Biodiversity data made from the camera photos: deployments (one camera at one place for one
-- period), events (photos of one camera close in time), the deployment and event of each photo
-- (keyed by resource.id; ingestion replaces resource rows, so nothing is added there) and the
-- species observations of events and photos.
CREATE TABLE IF NOT EXISTS bio_deployment (
  id bigint NOT NULL AUTO_INCREMENT,
  zorid bigint NOT NULL,
  place_date varchar(100) NOT NULL DEFAULT '',
  longitude double DEFAULT NULL,
  latitude double DEFAULT NULL,
  start_ts bigint NOT NULL COMMENT 'first photo, Unix s',
  end_ts bigint NOT NULL COMMENT 'last photo, Unix s',
  closed tinyint NOT NULL DEFAULT 0,
  location_name varchar(255) NOT NULL DEFAULT '',
  habitat varchar(255) NOT NULL DEFAULT '',
  setup_by varchar(255) NOT NULL DEFAULT '',
  camera_height double DEFAULT NULL COMMENT 'metres',
  camera_heading int DEFAULT NULL COMMENT 'degrees from north',
  bait_use tinyint DEFAULT NULL,
  tags varchar(1024) NOT NULL DEFAULT '',
  comments varchar(4096) NOT NULL DEFAULT '',
  updated datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (id),
  KEY zorid_start (zorid, start_ts)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
CREATE TABLE IF NOT EXISTS bio_event (
  id bigint NOT NULL AUTO_INCREMENT,
  zorid bigint NOT NULL,
  deployment_id bigint NOT NULL,
  start_ts bigint NOT NULL COMMENT 'first photo, Unix s',
  end_ts bigint NOT NULL COMMENT 'last photo, Unix s',
  PRIMARY KEY (id),
  KEY zorid_end (zorid, end_ts),
  KEY deployment (deployment_id, start_ts)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
CREATE TABLE IF NOT EXISTS bio_media (
  resource_id varchar(100) NOT NULL,
  zorid bigint NOT NULL,
  shoot_ts bigint NOT NULL COMMENT 'Unix s',
  deployment_id bigint NOT NULL,
  event_id bigint NOT NULL,
  PRIMARY KEY (resource_id),
  KEY event (event_id),
  KEY deployment (deployment_id, shoot_ts),
  KEY zorid_shoot (zorid, shoot_ts)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
CREATE TABLE IF NOT EXISTS observation (
  id bigint NOT NULL AUTO_INCREMENT,
  level varchar(8) NOT NULL COMMENT 'media or event',
  event_id bigint NOT NULL COMMENT 'the event, also of a media-level observation',
  resource_id varchar(100) DEFAULT NULL COMMENT 'media level only',
  deployment_id bigint NOT NULL,
  zorid bigint NOT NULL,
  type varchar(16) NOT NULL,
  scientific_name varchar(255) NOT NULL DEFAULT '',
  count int DEFAULT NULL,
  life_stage varchar(16) NOT NULL DEFAULT '',
  sex varchar(16) NOT NULL DEFAULT '',
  behavior varchar(255) NOT NULL DEFAULT '',
  comment varchar(4096) NOT NULL DEFAULT '',
  classified_by varchar(128) NOT NULL DEFAULT '',
  classified_at bigint NOT NULL COMMENT 'Unix s',
  method varchar(8) NOT NULL DEFAULT 'human',
  probability double DEFAULT NULL COMMENT 'machine classifications',
  PRIMARY KEY (id),
  KEY event (event_id),
  KEY resource (resource_id),
  KEY deployment (deployment_id, scientific_name),
  KEY zorid (zorid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
