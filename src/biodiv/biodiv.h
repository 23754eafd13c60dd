// The biodiversity subsystem: what a reserve makes of its camera photos. Deployments (one
// camera at one place for one period) and events (photos of one camera close in time) are
// kept as photos arrive; rangers tag events and photos with species observations from a
// configurable species list; the data leaves as Camtrap DP packages and survey reports.
// Namespace biodiv.
//
// Owns bio_deployment, bio_event, bio_media (the deployment and event of each photo, keyed by
// resource.id) and observation. Reads resource and device. Ingestion calls PlacePhoto
// (placement.h) inside its transaction; the resource grid reads SpeciesOfResources
// (observations.h). May depend on common, base and downloads (the packer of its exports).
#pragma once
