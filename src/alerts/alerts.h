// The alerts subsystem: the alert pass that judges every own camera, base station and sensor
// with the health rules of the device and sensor lists and records each alert, the webhook
// deliveries of those alerts, and the alert and map endpoints. Its own namespace, alerts.
//
// Owns alert and alert_delivery. Reads device and sensor, judged with the health rules of
// devices and sensors. May depend on common (worker loop, paging, replies),
// base (pool, endpoints, token check), devices and sensors. Start-up mounts it through
// registration.h.
#pragma once
