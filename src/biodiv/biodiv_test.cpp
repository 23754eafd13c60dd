// Unit tests of the pure parts of the biodiversity data: the species list and its search,
// the settings, and the grouping of photos into deployments and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cmath>
#include <map>
#include <set>

#include "biodiv/camtrapdp.h"
#include "biodiv/grouping.h"
#include "biodiv/reports.h"
#include "biodiv/settings.h"
#include "biodiv/taxon_list.h"
#include "kelog/kelog.h"
#include "support/temp_dir.h"

namespace biodiv {
namespace {

// Turns search results into scientific names in the order Search returned them, so the expected
// vectors also check ranking order.
std::vector<std::string> Names(const std::vector<const Species*>& found) {
  std::vector<std::string> out;
  for (const Species* s : found) out.push_back(s->scientific);
  return out;
}

// Checks each entry of the list LoadSpecies gives for an empty path. Scientific names must be
// binomial, Chinese names must be present and never repeated, pinyin may hold only lower-case
// ASCII letters and blanks, and the class must be one of the two allowed. The test also wants at
// least 60 entries.
TEST(Species, DefaultListIsWellFormed) {
  SpeciesList list = LoadSpecies("");
  ASSERT_GE(list.All().size(), 60u);
  std::set<std::string> chinese;
  for (const Species& s : list.All()) {
    SCOPED_TRACE(s.scientific);
    // Binomial, genus capitalised, epithet lower case.
    size_t blank = s.scientific.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_TRUE(s.scientific[0] >= 'A' && s.scientific[0] <= 'Z');
    EXPECT_EQ(s.scientific.find(' ', blank + 1), std::string::npos);
    EXPECT_TRUE(s.scientific[blank + 1] >= 'a' && s.scientific[blank + 1] <= 'z');
    EXPECT_FALSE(s.chinese.empty());
    // The insert reports false when the name is already in the set, which flags a duplicate across
    // entries.
    EXPECT_TRUE(chinese.insert(s.chinese).second) << "Chinese name repeated";
    for (char c : s.pinyin) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == ' ') << s.pinyin;
    EXPECT_EQ(s.rank, "species");
    EXPECT_TRUE(s.klass == "Mammalia" || s.klass == "Aves") << s.klass;
  }
  // Find matches without regard to case, so the lower-case query and the capitalised one reach the
  // same entry.
  ASSERT_NE(list.Find("sus scrofa"), nullptr);
  EXPECT_EQ(list.Find("Sus scrofa")->chinese, "野猪");
}

TEST(Species, SearchByEveryName) {
  SpeciesList list(ParseSpeciesCsv(
      "scientific_name,chinese_name,pinyin,english_name,rank,class\n"
      "Sus scrofa,野猪,ye zhu,Wild Boar,species,Mammalia\n"
      "Ursus thibetanus,黑熊,hei xiong,Asian Black Bear,species,Mammalia\n"
      "Muntiacus reevesi,小麂,xiao ji,Reeves's Muntjac,species,Mammalia\n"
      "Lophura nycthemera,白鹇,bai xian,Silver Pheasant,species,Aves\n"));
  // Each want lists names in file order. Both "y" and the empty query show that Search keeps the
  // list order rather than ranking by match quality.
  struct Case {
    const char* q;
    std::vector<std::string> want;
  } cases[] = {
      {"yz", {"Sus scrofa"}},                       // pinyin initials
      {"YZ", {"Sus scrofa"}},                       // any case
      {"y", {"Sus scrofa", "Lophura nycthemera"}},  // initials yz; "nycthemera" holds a y
      {"yezhu", {"Sus scrofa"}},                    // pinyin without blanks
      {"ye zhu", {"Sus scrofa"}},                   // with
      {"野", {"Sus scrofa"}},                       // Chinese part
      {"熊", {"Ursus thibetanus"}},
      {"scro", {"Sus scrofa"}},                     // scientific part
      {"URSUS", {"Ursus thibetanus"}},
      {"black bear", {"Ursus thibetanus"}},         // English part
      {"xj", {"Muntiacus reevesi"}},                // initials xj; bx does not start with x
      {"xian", {"Lophura nycthemera"}},             // "baixian" holds it, "xiaoji" does not
      {"", {"Sus scrofa", "Ursus thibetanus", "Muntiacus reevesi", "Lophura nycthemera"}},
      {"zz", {}},
      {"  hx ", {"Ursus thibetanus"}},              // trimmed
  };
  // SCOPED_TRACE puts the query in any failure message, because one test body covers every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(Names(list.Search(c.q)), c.want);
  }
}

// A case whose fault is empty must parse and end with Sus scrofa. The passing cases cover a
// byte-order mark with CRLF endings, and quoted fields with doubled quotes plus a trailing blank
// line. Every other case must throw kelog::Error with a message naming the 1-based line and the
// reason.
TEST(Species, CsvFaultsNameTheLine) {
  struct Case {
    const char* text;
    const char* fault;  // part of the message; empty: parses
  } cases[] = {
      {"Sus scrofa,野猪,ye zhu,Wild Boar,species,Mammalia\n", ""},
      {"\xEF\xBB\xBFscientific_name,a,b,c,d,e\r\nSus scrofa,野猪,ye zhu,Wild Boar,species,Mammalia\r\n", ""},
      {"\"Sus scrofa\",\"野,猪\",ye zhu,\"Wild \"\"Boar\"\"\",species,Mammalia\n\n", ""},
      {"Sus scrofa,野猪,ye zhu,Wild Boar,species\n", "line 1: 6 fields expected, found 5"},
      {"Sus scrofa,野猪,ye zhu,Wild Boar,species,Mammalia\nSus scrofa,野猪,ye zhu,Wild Boar,species,Mammalia\n",
       "line 2: repeated"},
      {"a,b,c,d,e,f\n,野猪,ye zhu,Wild Boar,species,Mammalia\n", "line 2: empty scientific name"},
      {"\"Sus scrofa,野猪,ye zhu,Wild Boar,species,Mammalia\n", "line 1: unterminated quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty C string marks a case that must parse.
    if (*c.fault == 0) {
      std::vector<Species> s = ParseSpeciesCsv(c.text);
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(s.back().scientific, "Sus scrofa");
      continue;
    }
    // A parse that does not throw is a failure in itself. A thrown message only has to contain the
    // expected fragment.
    try {
      ParseSpeciesCsv(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const kelog::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
  // Within quotes a comma stays inside the field, and a doubled quote collapses to one.
  std::vector<Species> quoted = ParseSpeciesCsv("\"Sus scrofa\",\"野,猪\",ye zhu,\"Wild \"\"Boar\"\"\",species,Mammalia\n");
  EXPECT_EQ(quoted[0].chinese, "野,猪");
  EXPECT_EQ(quoted[0].english, "Wild \"Boar\"");
  // An unreadable file throws rather than yielding an empty list.
  EXPECT_THROW(LoadSpecies("/nonexistent/species.csv"), kelog::Error);
}

// Empty settings text gives a 120 s event gap, a 50 m move threshold, a 30 minute independence
// interval and an opportunistic sampling design. Each value read from the text overrides its
// default separately.
TEST(Settings, DefaultsAndValues) {
  Settings d = ParseSettings("");
  EXPECT_EQ(d.event_gap_s, 120);
  EXPECT_EQ(d.move_m, 50);
  EXPECT_EQ(d.independence_min, 30);
  EXPECT_EQ(d.sampling_design, "opportunistic");
  Settings s = ParseSettings(
      "species: {path: sp.csv}\nevents: {gap_s: 60}\ndeployments: {move_m: 25.5}\nreports: {independence_min: 10}\n"
      "camtrapdp:\n  title: T\n  sampling_design: targeted\n  sensitive: [Panthera pardus]\n"
      "  contributors:\n    - {title: 管理局, role: rightsHolder}\n");
  EXPECT_EQ(s.species_path, "sp.csv");
  EXPECT_EQ(s.event_gap_s, 60);
  EXPECT_EQ(s.move_m, 25.5);
  EXPECT_EQ(s.independence_min, 10);
  EXPECT_EQ(s.title, "T");
  EXPECT_TRUE(s.Sensitive("Panthera pardus"));
  EXPECT_FALSE(s.Sensitive("Sus scrofa"));
  ASSERT_EQ(s.contributors.size(), 1u);
  EXPECT_EQ(s.contributors[0].role, "rightsHolder");
  // Each string must be rejected. The list covers a zero gap, a non-numeric gap, a zero move, a
  // sampling design outside the allowed set, a contributor with role x, a contributor with no
  // title, sensitive given as a scalar instead of a list, and an unterminated flow sequence.
  for (const char* bad : {"events: {gap_s: 0}", "events: {gap_s: x}", "deployments: {move_m: 0}",
                          "camtrapdp: {sampling_design: random}", "camtrapdp: {contributors: [{role: x, title: a}]}",
                          "camtrapdp: {contributors: [{role: contact}]}", "camtrapdp: {sensitive: Sus}", "events: [1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseSettings(bad), kelog::Error);
  }
}

// The latitude step is 1/60 degree, and the result may differ from 1853.2 m by at most 2 m.
TEST(Grouping, Distance) {
  // One minute of latitude is 1852 m on the sphere of mean radius, within 0.1 %.
  EXPECT_NEAR(DistanceM({120, 30}, {120, 30 + 1.0 / 60}), 1853.2, 2);
  EXPECT_EQ(DistanceM({120, 30}, {120, 30}), 0);
  // 200 m east at 30 degrees north.
  const double deg = 200 / (6371008.8 * std::cos(30 * M_PI / 180) * M_PI / 180);
  EXPECT_NEAR(DistanceM({120, 30}, {120 + deg, 30}), 200, 0.01);
}

// Spans are built positionally. Per the case names, old stands for a closed placement and open for
// the current one, while open_nopos lacks a position.
TEST(Grouping, Deployments) {
  const Position here{120, 30};
  const Position near{120.0003, 30};   // about 29 m east
  const Position far{120.001, 30};     // about 96 m east
  using K = DeploymentChoice;
  const DeploymentSpan open{7, "20240501", here, 1000, 2000, false};
  const DeploymentSpan open_nopos{7, "20240501", std::nullopt, 1000, 2000, false};
  const DeploymentSpan old{3, "20240301", here, 100, 500, true};
  struct Case {
    const char* name;
    std::vector<DeploymentSpan> deps;
    PhotoPlace photo;
    K::Kind kind;
    int64_t id;
    bool fill;
  } cases[] = {
      {"first photo opens", {}, {"20240501", here, 1000}, K::kOpen, 0, false},
      {"same place joins", {open}, {"20240501", here, 2500}, K::kJoin, 7, false},
      {"moved 29 m joins", {open}, {"20240501", near, 2500}, K::kJoin, 7, false},
      {"moved 96 m opens", {open}, {"20240501", far, 2500}, K::kOpen, 0, false},
      {"new placement opens", {old, open}, {"20240601", here, 2500}, K::kOpen, 0, false},
      {"no position now joins", {open}, {"20240501", std::nullopt, 2500}, K::kJoin, 7, false},
      {"position found later fills", {open_nopos}, {"20240501", far, 2500}, K::kJoin, 7, true},
      {"late photo inside open joins", {open}, {"20240501", here, 900}, K::kJoin, 7, false},
      {"late photo of closed placement", {old, open}, {"20240301", far, 450}, K::kJoin, 3, false},
      {"late photo after closed end, before next", {old, open}, {"20240301", far, 600}, K::kJoin, 3, false},
      {"late photo of unknown earlier placement", {open}, {"20240101", here, 50}, K::kOpenClosed, 0, false},
      {"closed placement date reused later opens", {old, open}, {"20240301", here, 3000}, K::kOpen, 0, false},
      {"all closed, same placement: joins", {old}, {"20240301", here, 600}, K::kJoin, 3, false},
      {"all closed, later placement", {old}, {"20240401", here, 600}, K::kOpen, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The move threshold is 50 m. So near, about 29 m away, joins, while far, about 96 m away,
    // counts as a move and opens a new deployment.
    DeploymentChoice got = ChooseDeployment(c.deps, c.photo, 50);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.fill_position, c.fill);
  }
  // The threshold is strict: exactly move_m away is not a move.
  const double d = DistanceM(here, far);
  EXPECT_EQ(ChooseDeployment({open}, {"20240501", far, 2500}, d).kind, K::kJoin);
  EXPECT_EQ(ChooseDeployment({open}, {"20240501", far, 2500}, d - 0.001).kind, K::kOpen);
}

// Spans are {id, start, end, tagged} with a 120 s gap. A photo joins when it lies less than the
// gap from a span, on either side or inside it. With a at 1000–1100, a photo at 1219 is 119 s
// after and joins, while 1220 is exactly 120 s after and is new.
TEST(Grouping, Events) {
  using K = EventChoice;
  // In the bridge cases t = 1200 is 100 s after a ends and 100 s before b starts. Both are in
  // reach, so they merge, and absorbed lists the id that disappears. Untagged spans keep the
  // earliest even when listed second, and a tagged span always survives.
  const EventSpan a{1, 1000, 1100, false};
  const EventSpan b{2, 1300, 1400, false};
  const EventSpan a_tagged{1, 1000, 1100, true};
  const EventSpan b_tagged{2, 1300, 1400, true};
  struct Case {
    const char* name;
    std::vector<EventSpan> events;
    int64_t t;
    K::Kind kind;
    int64_t id;
    std::vector<int64_t> absorbed;
  } cases[] = {
      {"no events: new", {}, 1000, K::kNew, 0, {}},
      {"60 s after: joins", {a}, 1160, K::kJoin, 1, {}},
      {"119 s after: joins", {a}, 1219, K::kJoin, 1, {}},
      {"exactly the gap: new", {a}, 1220, K::kNew, 0, {}},
      {"10 minutes after: new", {a}, 1700, K::kNew, 0, {}},
      {"late photo before: joins", {a}, 900, K::kJoin, 1, {}},
      {"late photo inside: joins", {a}, 1050, K::kJoin, 1, {}},
      {"bridge untagged: earliest absorbs", {b, a}, 1200, K::kJoin, 1, {2}},
      {"bridge, later tagged: tagged absorbs", {a, b_tagged}, 1200, K::kJoin, 2, {1}},
      {"bridge, earlier tagged: tagged absorbs", {a_tagged, b}, 1200, K::kJoin, 1, {2}},
      {"bridge, both tagged: nearest, no merge", {a_tagged, b_tagged}, 1250, K::kJoin, 2, {}},
      {"bridge, both tagged, tie: earlier", {a_tagged, b_tagged}, 1200, K::kJoin, 1, {}},
      {"out of reach of both", {a, b}, 1600, K::kNew, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventChoice got = ChooseEvent(c.events, c.t, 120);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.absorbed, c.absorbed);
  }
}

// Arrival order does not matter: the same photos, fed in any order through the rules, end in
// the same partition.
TEST(Grouping, EventsIndependentOfArrivalOrder) {
  // Eight shots have 40320 orders. Only rounds 1, 98, 195 and so on are checked, which keeps the
  // run short while still spreading over the permutation sequence.
  const std::vector<int64_t> shots = {0, 60, 130, 900, 1000, 1119, 1239, 5000};
  // By shoot time with a 120 s gap; 1239 is exactly 120 s after 1119, so not closer.
  const std::vector<std::vector<int64_t>> want = {{0, 60, 130}, {900, 1000, 1119}, {1239}, {5000}};
  // next_permutation visits every order only when it starts from the sorted one.
  std::vector<int64_t> order = shots;
  std::sort(order.begin(), order.end());
  int rounds = 0;
  do {
    if (++rounds % 97 != 1) continue;  // a spread of the 40320 orders
    std::vector<EventSpan> events;
    std::map<int64_t, int64_t> event_of;
    int64_t next_id = 1;
    // This loop plays the caller's part. It gives new events the next id, widens the chosen span
    // to cover t, and then, for each absorbed id, relabels that event's shots, widens the survivor
    // over it and erases it.
    for (int64_t t : order) {
      EventChoice c = ChooseEvent(events, t, 120);
      int64_t id = c.kind == EventChoice::kNew ? next_id++ : c.id;
      if (c.kind == EventChoice::kNew) events.push_back({id, t, t, false});
      for (EventSpan& e : events)
        if (e.id == id) e.start = std::min(e.start, t), e.end = std::max(e.end, t);
      for (int64_t gone : c.absorbed) {
        for (auto& [shot, ev] : event_of)
          if (ev == gone) ev = id;
        // it is found before the widening loop, which edits spans in place without resizing the
        // vector, so the iterator is still valid at the erase.
        auto it = std::find_if(events.begin(), events.end(), [&](const EventSpan& e) { return e.id == gone; });
        for (EventSpan& e : events)
          if (e.id == id) e.start = std::min(e.start, it->start), e.end = std::max(e.end, it->end);
        events.erase(it);
      }
      event_of[t] = id;
    }
    // Grouping by event id and then sorting the groups compares only the partition, never the
    // particular ids handed out.
    std::map<int64_t, std::vector<int64_t>> groups;
    for (auto& [shot, ev] : event_of) groups[ev].push_back(shot);
    std::vector<std::vector<int64_t>> got;
    for (auto& [ev, g] : groups) got.push_back(g);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want);
  } while (std::next_permutation(order.begin(), order.end()));
}

// The independence rule: a record counts when at least the interval has passed since the last
// record that counted (not since the previous record).
TEST(Reports, IndependentDetections) {
  // Minutes are scaled to seconds against a 30 minute interval. Tracing 0, 10, 29, 30, 45, 61,
  // 200: 0 counts, 10 and 29 fall within 30 of it, 30 counts, 45 is 15 after 30, 61 is 31 after,
  // and 200 counts.
  const int64_t m = 60;
  struct Case {
    const char* name;
    std::vector<int64_t> minutes;
    std::vector<int64_t> want;
  } cases[] = {
      {"none", {}, {}},
      {"one", {5}, {5}},
      {"since the last independent one", {0, 10, 29, 30, 45, 61, 200}, {0, 30, 61, 200}},
      {"exactly the interval counts", {0, 30, 60}, {0, 30, 60}},
      {"a chain closer than the interval", {0, 20, 40, 59}, {0, 40}},
      {"any order", {61, 0, 200, 30, 10}, {0, 30, 61, 200}},
      {"same time twice", {7, 7}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> times, want;
    for (int64_t x : c.minutes) times.push_back(x * m);
    for (int64_t x : c.want) want.push_back(x * m);
    EXPECT_EQ(IndependentDetections(times, 30 * m), want);
  }
}

// RAI and activity of a constructed set, computed by hand: deployment 1 runs 10 days 6 hours
// (10.25 trap days), deployment 2 runs 3 days 1 hour (3.04), deployment 3 one instant.
TEST(Reports, RaiAndActivityByHand) {
  const int64_t t0 = 1714521600;  // 2024-05-01 08:00:00 +08:00
  const int64_t m = 60;
  auto at = [&](std::vector<int64_t> minutes) {
    for (int64_t& x : minutes) x = t0 + x * m;
    return minutes;
  };
  // For deployment 1 the span is 10 days 6 hours, giving 10.25 trap days. Its boar times reduce to
  // 4 independent detections, as in the previous test. Deployment 2 has 0 and 40, which are 40
  // minutes apart, so both count.
  std::vector<RaiInput> in = {
      {1, 7001, t0, t0 + 10 * 86400 + 6 * 3600,
       {{"Sus scrofa", at({0, 10, 29, 30, 45, 61, 200})}, {"Muntiacus reevesi", at({720})}}},
      {2, 7002, t0, t0 + 3 * 86400 + 3600, {{"Sus scrofa", at({0, 40})}}},
      {3, 7003, t0, t0, {{"Sus scrofa", at({0})}}},
  };
  // Rows come ordered by deployment, then by species name. RAI is detections × 100 / trap days.
  // The expected 65.79 is 200 / 3.04 rather than 200 / 3.0417 (65.75), so the rate is taken from
  // trap days already rounded to two decimals. A span with zero trap days gets rai 0.
  std::vector<RaiRow> rows = RaiRows(in, 30 * m);
  struct Want {
    int64_t deployment;
    const char* species;
    double trap_days;
    int64_t detections;
    double rai;
  } want[] = {
      {1, "Muntiacus reevesi", 10.25, 1, 9.76},  // 100 / 10.25 = 9.756
      {1, "Sus scrofa", 10.25, 4, 39.02},        // 400 / 10.25 = 39.024
      {2, "Sus scrofa", 3.04, 2, 65.79},         // 3.0417 days shown as 3.04; 200 / 3.04 = 65.789
      {3, "Sus scrofa", 0, 1, 0},                // no trap days: no rate
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].deployment, want[i].deployment);
    EXPECT_EQ(rows[i].species, want[i].species);
    EXPECT_DOUBLE_EQ(rows[i].trap_days, want[i].trap_days);
    EXPECT_EQ(rows[i].detections, want[i].detections);
    EXPECT_DOUBLE_EQ(rows[i].rai, want[i].rai);
  }
  // Activity (TZ=Asia/Shanghai): boar at 08:00, 08:30, 09:01, 11:20 (deployment 1), 08:00 and
  // 08:40 (deployment 2), 08:00 (deployment 3); muntjac at 20:00.
  std::vector<ActivityRow> act = ActivityRows(in, 30 * m);
  ASSERT_EQ(act.size(), 48u);
  std::map<std::string, std::map<int, int64_t>> got;
  for (const ActivityRow& a : act) {
    if (a.detections) got[a.species][a.hour] = a.detections;
  }
  // Hour 8 gets 5: 08:00 and 08:30 from deployment 1, 08:00 and 08:40 from deployment 2, and 08:00
  // from deployment 3. Minute 200 is 3 h 20 after 08:00, giving hour 11, and the muntjac at minute
  // 720 lands at 20:00 local time.
  EXPECT_EQ(got["Sus scrofa"], (std::map<int, int64_t>{{8, 5}, {9, 1}, {11, 1}}));
  EXPECT_EQ(got["Muntiacus reevesi"], (std::map<int, int64_t>{{20, 1}}));
  // The first row being the muntjac at hour 0 shows rows sorted by species name, then hour.
  EXPECT_EQ(act[0].species, "Muntiacus reevesi");
  EXPECT_EQ(act[0].hour, 0);
}

TEST(CamtrapDp, CellsTimesAndCoordinates) {
  // A cell is quoted only when it holds a comma, quote or newline, and inner quotes are doubled.
  EXPECT_EQ(CsvCell("plain"), "plain");
  EXPECT_EQ(CsvCell("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvCell("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvCell("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(IsoTime(1714521600), "2024-05-01T08:00:00+08:00");  // TZ=Asia/Shanghai
  EXPECT_EQ(ExportCoordinate(120.123456, false), 120.123456);
  // The flag rounds to one decimal place. -0.04 rounds to negative zero, and the signbit check
  // requires it to come out as plain 0.
  EXPECT_EQ(ExportCoordinate(120.123456, true), 120.1);
  EXPECT_EQ(ExportCoordinate(30.65, true), 30.7);
  EXPECT_EQ(ExportCoordinate(-0.04, true), 0.0);
  EXPECT_FALSE(std::signbit(ExportCoordinate(-0.04, true)));  // never "-0"
}

// A JPEG with an EXIF segment holding a GPS position: the copy keeps every other segment and
// the image data, and no byte of the EXIF segment.
TEST(CamtrapDp, JpegCopyLosesItsExif) {
  // Builds a segment as 0xFF, the marker, then a big-endian two-byte length that counts the length
  // bytes plus the body.
  auto seg = [](unsigned char marker, const std::string& body) {
    std::string s = {'\xFF', static_cast<char>(marker)};
    size_t len = body.size() + 2;
    s += static_cast<char>(len >> 8);
    s += static_cast<char>(len & 0xFF);
    return s + body;
  };
  const std::string exif = seg(0xE1, std::string("Exif\0\0", 6) + "GPS 30.654321N 120.123456E");
  const std::string jfif = seg(0xE0, std::string("JFIF\0", 5) + "xx");
  const std::string dqt = seg(0xDB, "tables");
  // The scan data holds an FF 00 pair, which the copy must pass through rather than read as the
  // start of a segment.
  const std::string scan = std::string("\xFF\xDA\x00\x04" "ab", 6) + std::string("image data \xFF\x00 more", 18) + "\xFF\xD9";
  const std::string jpeg = std::string("\xFF\xD8", 2) + jfif + exif + dqt + scan;
  support::TempDir dir("exif");
  const std::string in = dir.path() + "/in.jpg", out = dir.path() + "/out.jpg";
  std::ofstream(in, std::ios::binary) << jpeg;
  ASSERT_TRUE(CopyJpegWithoutExif(in, out));
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The output is the input minus exactly the EXIF segment, with the other segments in their
  // original order.
  EXPECT_EQ(got, std::string("\xFF\xD8", 2) + jfif + dqt + scan);
  EXPECT_EQ(got.find("GPS"), std::string::npos);

  // Not a JPEG, or one whose segments run past its end: nothing is written.
  for (const std::string& bad : {std::string("\x89PNG....", 8), std::string("\xFF\xD8\xFF\xE1\x40\x00short", 11)}) {
    std::ofstream(in, std::ios::binary | std::ios::trunc) << bad;
    // The old output is removed first, so the check below proves this call wrote nothing.
    std::remove(out.c_str());
    EXPECT_FALSE(CopyJpegWithoutExif(in, out));
    EXPECT_FALSE(std::ifstream(out).good());
  }
  // Malformed data returns false, but an input that cannot be opened throws kelog::Error.
  EXPECT_THROW(CopyJpegWithoutExif(dir.path() + "/missing.jpg", out), kelog::Error);
}

}  // namespace
}  // namespace biodiv
