// The service layer: start-up (flags, configuration, logging, database pool, schema), the
// shared pieces every subsystem uses (endpoint helpers, reply routine, signed links, media
// paths, worker loop, tokens) and its own endpoints (login, menu, GUI files).
//
// Owns no table's rows: it creates the schema (schema/*.sql) and its indexes at start. The
// record-stream road of sensors (sensor_stream.h) lives here for now and writes sensor and
// sensor_log for that subsystem. Start-up depends on every subsystem (it registers their
// endpoints and starts their workers); nothing else here may.
//
// Table owners, for reference: devices (vidcamera), downloads (download_log), ingest
// (resource; the status of ext_resource), ondemand (sync_resource, sync_resource_queue),
// openapi (openapi_data), sensors (sensor, sensor_log). The rows of device and heartbeat
// come from the upstream service, those of ext_channel, ext_device, ext_device_log and
// ext_resource from the partner side; this system reads them and changes only the
// console-edited members of device.props (devices) and ext_resource.status (ingest).
#pragma once
