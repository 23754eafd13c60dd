// The pure rules that place one photo of a camera into its deployments and events. No
// database here: the store reads the camera's current spans, asks these functions, and
// writes what they decide, so the rules are tested as tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace biodiv {

struct Position {
  double longitude = 0;  // WGS84 degrees
  double latitude = 0;
};

// Great-circle distance in metres (haversine on a sphere of the mean Earth radius, 6371008.8 m).
double DistanceM(const Position& a, const Position& b);

// One deployment of a camera as the grouping sees it.
struct DeploymentSpan {
  int64_t id = 0;
  std::string place_date;           // placement-date part of the habitat of its photos
  std::optional<Position> position; // none: the registry had no position when it opened
  int64_t start = 0;                // Unix seconds, first photo
  int64_t end = 0;                  // Unix seconds, last photo
  bool closed = false;              // a later placement or move ended it
};

// A photo about to be placed: its placement date, the camera's registry position now and its
// shoot time.
struct PhotoPlace {
  std::string place_date;
  std::optional<Position> position;
  int64_t shoot_ts = 0;
};

struct DeploymentChoice {
  enum Kind {
    kJoin,        // the photo belongs to deployment `id` (its span widens to the photo)
    kOpen,        // close the open deployment (when there is one) and open a new one
    kOpenClosed,  // a late photo of an earlier placement: a new deployment, already closed,
                  // that leaves the open one alone
  };
  Kind kind = kOpen;
  int64_t id = 0;              // kJoin: the deployment
  bool fill_position = false;  // kJoin: the deployment had no position; take the photo's
};

// Where a photo goes among a camera's deployments (any order). A closed deployment of the
// same placement date takes a late photo shot from its start until the next deployment's
// start. Otherwise the open deployment takes it when the placement date is the same and the
// camera has not moved more than move_m metres from the deployment's position (an unknown
// position on either side counts as not moved). A photo of another placement shot before
// the open deployment began opens a closed one of its own; any other photo ends the open
// deployment and opens the next.
DeploymentChoice ChooseDeployment(const std::vector<DeploymentSpan>& deployments, const PhotoPlace& photo,
                                  double move_m);

// One event (sequence) of a camera as the grouping sees it.
struct EventSpan {
  int64_t id = 0;
  int64_t start = 0;  // Unix seconds, first photo
  int64_t end = 0;    // Unix seconds, last photo
  bool tagged = false;  // has observations: its id and its photos never move to another event
};

struct EventChoice {
  enum Kind {
    kNew,   // a new event of this photo alone
    kJoin,  // the photo joins event `id`; events in `absorbed` merge into it (their photos
            // move to `id` and they disappear)
  };
  Kind kind = kNew;
  int64_t id = 0;
  std::vector<int64_t> absorbed;
};

// The events within reach of a photo shot at t: those with start - gap_s < t < end + gap_s.
bool WithinReach(const EventSpan& e, int64_t t, int64_t gap_s);

// Where a photo shot at t goes, given the camera's events (any order; those out of reach are
// ignored). Photos closer than gap_s seconds (strictly) to a neighbour share an event. A photo
// in reach of no event opens one; of one event joins it; of several (it bridges a gap) joins
// them into one: the tagged one when exactly one is tagged, else the earliest, absorbing the
// untagged others. When several are tagged nothing is merged: the photo joins the nearest
// event (the earlier on a tie).
EventChoice ChooseEvent(const std::vector<EventSpan>& events, int64_t t, int64_t gap_s);

}  // namespace biodiv
