// The shared kernel: what several subsystems use and none owns. Paging (paging.h), the
// zorid filter and page window of the device and sensor lists (device_conditions.h), the
// given-argument test (args.h), the success replies (reply.h), number texts, the XLSX, KML
// and ZIP writers, the file routines of the camera and sensor ingestion, the worker loop every
// background worker runs in (worker.h) and the stored states of camera resources
// (resource_status.h). Namespace common.
//
// Owns no table. Depends on the libraries of lib/ only, never on a subsystem or on base.
#pragma once
