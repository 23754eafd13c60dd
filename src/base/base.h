// The frame every subsystem runs in: the shared database pool and the schema and indexes it
// is created with (store.h), the session-token check (tokens.h), the endpoint helpers
// (endpoint.h), signed resource links (links.h) and the media paths (media.h). Start-up sets
// them up once; subsystems only use them. Namespace base.
//
// Owns no table's rows. Depends on the libraries of lib/ only, never on common, a subsystem
// or start-up.
#pragma once
