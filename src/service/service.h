// The service's start-up: flags, configuration, logging, opening the database (open_db.h)
// and the schema, the settings struct of every subsystem (settings.h), registering every
// endpoint and starting every worker (endpoints.h), health and operations endpoints, and the
// service's own endpoints (login, menu, console files).
//
// Owns no table's rows: it creates the schema (schema/*.sql) and its indexes at start. The
// only code that reads the configuration record. Depends on every subsystem and on common and
// base; no subsystem depends on it (the pool, endpoint helpers, token check, links and media
// paths they share are in base).
//
// Table owners, for reference: alerts (alert, alert_delivery), devices (vidcamera), downloads
// (download_log), ingest (resource; the status of ext_resource), ondemand (sync_resource,
// sync_resource_queue), openapi (openapi_data), sensors (sensor, sensor_log). The rows of
// device and heartbeat come from the upstream service, those of ext_channel, ext_device,
// ext_device_log and ext_resource from the partner side; this system reads them and changes
// only the console-edited members of device.props (devices) and ext_resource.status (ingest).
#pragma once
