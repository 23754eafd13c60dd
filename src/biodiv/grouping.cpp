/*
 * Pure placement rules for one photo, with no database access. DistanceM gives the haversine
 * distance that ChooseDeployment uses to decide whether a camera has moved. ChooseDeployment and
 * ChooseEvent each sort the spans they are given by start, then by id, before deciding anything,
 * so the same set of spans gives the same answer whatever order the caller passes. WithinReach is
 * the single test of event proximity, and ChooseEvent uses it to filter spans.
 */
#include "biodiv/grouping.h"

#include <algorithm>
#include <cmath>

namespace biodiv {

double DistanceM(const Position& a, const Position& b) {
  constexpr double kR = 6371008.8;
  constexpr double kRad = M_PI / 180.0;
  const double dlat = (b.latitude - a.latitude) * kRad;
  const double dlon = (b.longitude - a.longitude) * kRad;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // The clamp to 1.0 keeps asin in its domain when rounding pushes sqrt(h) slightly above 1. As a
  // worked case, 0.001 degree of latitude gives 6371008.8 × 1.745e-5 ≈ 111.2 m.
  return 2 * kR * std::asin(std::min(1.0, std::sqrt(h)));
}

DeploymentChoice ChooseDeployment(const std::vector<DeploymentSpan>& deployments, const PhotoPlace& photo,
                                  double move_m) {
  std::vector<const DeploymentSpan*> by_start;
  for (const DeploymentSpan& d : deployments) by_start.push_back(&d);
  std::sort(by_start.begin(), by_start.end(), [](const DeploymentSpan* a, const DeploymentSpan* b) {
    return a->start != b->start ? a->start < b->start : a->id < b->id;
  });
  // The open deployment is the unclosed one with the latest start. Because the list is sorted and
  // the test uses >=, a tie in start goes to the higher id.
  const DeploymentSpan* open = nullptr;
  for (const DeploymentSpan* d : by_start)
    if (!d->closed && (!open || d->start >= open->start)) open = d;

  // A late photo of a placement already ended.
  for (size_t i = 0; i < by_start.size(); ++i) {
    const DeploymentSpan* d = by_start[i];
    if (!d->closed || d->place_date != photo.place_date || photo.shoot_ts < d->start) continue;
    const bool before_next = i + 1 == by_start.size() || photo.shoot_ts < by_start[i + 1]->start;
    if (before_next) return {DeploymentChoice::kJoin, d->id, false};
  }
  // With no open deployment, kOpen carries id 0, so the only effect is a new deployment.
  if (!open) return {DeploymentChoice::kOpen, 0, false};
  bool moved = false;
  if (open->position && photo.position) moved = DistanceM(*open->position, *photo.position) > move_m;
  if (open->place_date == photo.place_date && !moved) {
    // A position is filled in only when the open deployment has none and the camera now reports
    // one.
    return {DeploymentChoice::kJoin, open->id, !open->position && photo.position.has_value()};
  }
  if (open->place_date != photo.place_date && photo.shoot_ts < open->start) {
    return {DeploymentChoice::kOpenClosed, 0, false};
  }
  return {DeploymentChoice::kOpen, 0, false};
}

// Both bounds are strict. With gap_s 60 and an event spanning 100..200, a photo at t=40 is out of
// reach and t=41 is in reach; likewise t=260 is out and t=259 is in.
bool WithinReach(const EventSpan& e, int64_t t, int64_t gap_s) { return e.start - gap_s < t && t < e.end + gap_s; }

EventChoice ChooseEvent(const std::vector<EventSpan>& events, int64_t t, int64_t gap_s) {
  std::vector<const EventSpan*> near;
  for (const EventSpan& e : events)
    if (WithinReach(e, t, gap_s)) near.push_back(&e);
  if (near.empty()) return {EventChoice::kNew, 0, {}};
  std::sort(near.begin(), near.end(), [](const EventSpan* a, const EventSpan* b) {
    return a->start != b->start ? a->start < b->start : a->id < b->id;
  });
  if (near.size() == 1) return {EventChoice::kJoin, near[0]->id, {}};
  size_t tagged = static_cast<size_t>(std::count_if(near.begin(), near.end(), [](const EventSpan* e) { return e->tagged; }));
  // With two or more tagged events in reach, nothing merges. Distance is 0 inside a span, and the
  // strict < keeps the earlier event on a tie.
  if (tagged >= 2) {
    auto distance = [t](const EventSpan* e) { return t < e->start ? e->start - t : t > e->end ? t - e->end : 0; };
    const EventSpan* best = near[0];
    for (const EventSpan* e : near)
      if (distance(e) < distance(best)) best = e;
    return {EventChoice::kJoin, best->id, {}};
  }
  // With at most one tagged event, the loop picks that one, or else near[0], which is the earliest
  // start. Every other event in reach is untagged and goes into absorbed.
  const EventSpan* keep = near[0];
  for (const EventSpan* e : near)
    if (e->tagged) keep = e;
  EventChoice c{EventChoice::kJoin, keep->id, {}};
  for (const EventSpan* e : near)
    if (e != keep) c.absorbed.push_back(e->id);
  return c;
}

}  // namespace biodiv
