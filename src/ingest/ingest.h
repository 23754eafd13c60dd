// The ingest subsystem: turns the meta files and bodies the upstream service drops into
// resource rows and files for the file server, and expires old resources.
//
// Owns resource, and the status of ext_resource (whose rows the partner side writes); states
// in common/resource_status.h. Nobody else writes them; devices, downloads and ondemand read them. Changes other
// tables only through their owners' calls: on-demand requests (ondemand's
// MarkRequestReceived), open-API records (openapi's QueueOpenapiData) and sensor readings
// (StoreSensorStream, the record-stream road of sensors). May depend on service (store,
// configuration, media paths, workers), ondemand, openapi and sensors.
#pragma once
