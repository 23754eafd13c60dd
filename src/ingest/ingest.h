// The ingest subsystem: turns the meta files and bodies the upstream service drops into
// resource rows and files for the file server, and expires old resources. Namespace ingest.
//
// Owns resource, and the status of ext_resource (whose rows the partner side writes); states
// in common/resource_status.h, so that its readers need not depend on ingest. Nobody else
// writes them; devices, downloads and ondemand read them. Changes other tables only through
// their owners' calls: on-demand requests (ondemand's MarkRequestReceived), open-API records
// (openapi's QueueOpenapiData) and sensor readings (sensors' StoreSensorStream). May depend on
// common (worker loop, file routines), base (pool, media paths), ondemand, openapi and
// sensors. Nothing but start-up depends on it.
#pragma once
