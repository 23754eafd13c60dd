/*
 * Serves the observation endpoint: GET lists observations with their time spans, or with
 * untagged=1 the events no observation points to yet, and POST creates, edits or deletes one
 * observation. Each handler builds a WHERE text and an argument list side by side, pushing one
 * value per '?' in the order the text gains them, then counts and pages with common::ListPage.
 * Writes go through Merge, which lays the request's given fields over stored or empty Fields and
 * rejects inconsistent combinations before the row is written. The write and the re-read that
 * feeds ObservationJson share one transaction. The handlers end by replying instead of returning,
 * and ServeHTTP relies on that to run only one branch.
 */
#include <algorithm>

#include "base/endpoint.h"
#include "base/store.h"
#include "base/tokens.h"
#include "biodiv/api_ui_biodiv.h"
#include "biodiv/api_util.h"
#include "biodiv/observations.h"
#include "common/args.h"
#include "common/paging.h"
#include "common/reply.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"

namespace biodiv {

namespace {

namespace json = boost::json;

// An observation with its time span: the event's for event level, the photo's for media level.
constexpr std::string_view kObservationSelect =
    "SELECT o.id,o.level,o.event_id,o.resource_id,o.deployment_id,o.zorid,o.type,o.scientific_name,o.count,"
    "o.life_stage,o.sex,o.behavior,o.comment,o.classified_by,o.classified_at,o.method,o.probability,"
    "COALESCE(m.shoot_ts,e.start_ts) AS t_start,COALESCE(m.shoot_ts,e.end_ts) AS t_end "
    "FROM observation o LEFT JOIN bio_event e ON e.id=o.event_id "
    "LEFT JOIN bio_media m ON o.level='media' AND m.resource_id=o.resource_id";

// Throws a 400 reply carrying msg, so the caller's remaining checks and writes never run.
[[noreturn]] void Bad(const std::string& msg) { throw ruta::HttpReply{400, nullptr, msg}; }

// Builds the reply object for one row of kObservationSelect. Nullable columns become JSON null:
// resource_id for event-level rows, and count or probability when the column is absent or NULL.
// chinese_name is empty when the species list has no entry for the name.
json::object ObservationJson(const sqlet::Record& r, const SpeciesList& species) {
  // A column missing from the record counts as null too, so the lookups below never dereference an
  // absent field.
  auto null = [&](const char* c) { return r.Find(c) == nullptr || r.Find(c)->IsNull(); };
  json::object o;
  o["id"] = r.Int("id");
  o["level"] = r.Str("level");
  o["event"] = r.Int("event_id");
  o["resource"] = null("resource_id") ? json::value(nullptr) : json::value(r.Str("resource_id"));
  o["deployment"] = r.Int("deployment_id");
  o["zorid"] = r.Int("zorid");
  o["type"] = r.Str("type");
  o["species"] = r.Str("scientific_name");
  const Species* s = species.Find(r.Str("scientific_name"));
  o["chinese_name"] = s ? s->chinese : "";
  // NullableNumber keeps whole numbers as integers, so a count of 2 is sent as 2, not 2.0.
  o["count"] = NullableNumber(r.Str("count"), null("count"));
  o["life_stage"] = r.Str("life_stage");
  o["sex"] = r.Str("sex");
  o["behavior"] = r.Str("behavior");
  o["comment"] = r.Str("comment");
  o["classified_by"] = r.Str("classified_by");
  o["classified_at"] = LocalText(r.Int("classified_at"));
  o["method"] = r.Str("method");
  o["probability"] = NullableNumber(r.Str("probability"), null("probability"));
  // t_start and t_end come from the COALESCE in the select: the photo's shoot time twice for
  // media-level rows, the event's start and end otherwise.
  o["start"] = LocalText(r.Int("t_start"));
  o["end"] = LocalText(r.Int("t_end"));
  return o;
}

// Appends the zorid and deployment filters; an empty value means no filter. The column names are
// passed in so the same arguments can filter observations (o.) and events (e.). Values go through
// placeholders, pushed to args in the order the text gains '?'.
void AddCommonFilters(const ruta::Result& a, const char* zorid_col, const char* dep_col, std::string& where,
                      sqlet::Args& args) {
  if (std::string z = a.FirstString("zorid"); !z.empty()) {
    where += std::string(" AND ") + zorid_col + "=?";
    args.emplace_back(z);
  }
  if (std::string d = a.FirstString("deployment"); !d.empty()) {
    where += std::string(" AND ") + dep_col + "=?";
    args.emplace_back(d);
  }
}

// Pages observations filtered by zorid, deployment, event, type, species and time range, ordered
// by start time then id; total counts all matches, not just the page.
[[noreturn]] void List(const ruta::Result& a, const SpeciesList& species) {
  std::string where = " WHERE 1=1";
  sqlet::Args args;
  AddCommonFilters(a, "o.zorid", "o.deployment_id", where, args);
  if (std::string e = a.FirstString("event"); !e.empty()) {
    where += " AND o.event_id=?";
    args.emplace_back(e);
  }
  if (std::string t = a.FirstString("type"); !t.empty()) {
    where += " AND o.type=?";
    args.emplace_back(t);
  }
  if (std::string s = a.FirstString("species"); !s.empty()) {
    where += " AND o.scientific_name=?";
    args.emplace_back(s);
  }
  // Keeps spans that overlap [from, to]: the end is at or after from, and the start is at or
  // before to. With from at kT0+600, an event spanning kT0..kT0+60 drops out, while a photo shot
  // at kT0+1000 stays.
  if (auto from = TimeArg(a, "from")) {
    where += " AND COALESCE(m.shoot_ts,e.end_ts)>=?";
    args.emplace_back(*from);
  }
  if (auto to = TimeArg(a, "to")) {
    where += " AND COALESCE(m.shoot_ts,e.start_ts)<=?";
    args.emplace_back(*to);
  }
  sqlet::Pool& db = base::DB();
  // Counting over the wrapped select lets the WHERE use the join aliases e and m. It runs before
  // offset and limit are pushed, because this SQL has no LIMIT placeholders.
  const int64_t total =
      db.QueryRow("SELECT count(*) AS n FROM (" + std::string(kObservationSelect) + where + ") x", args)->Int("n");
  const common::PageWindow page = common::ListPage(a);
  // Offset and limit go last, matching the LIMIT ?,? at the end of the query text.
  args.emplace_back(page.offset);
  args.emplace_back(page.limit);
  json::array list;
  sqlet::Rows rows = db.Query(std::string(kObservationSelect) + where + " ORDER BY t_start, o.id LIMIT ?,?", args);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    list.push_back(ObservationJson(r, species));
    return true;
  });
  json::object data;
  data["total"] = total;
  data["list"] = std::move(list);
  common::ReplyOk(std::move(data));
}

// The events without any observation, oldest first, each with its photos. `events` counts
// all events of the filter, so the console shows the progress (events - total of events).
[[noreturn]] void ListUntagged(const ruta::Result& a, const std::string& fserve_addr) {
  std::string where = " WHERE 1=1";
  sqlet::Args args;
  // Same filter arguments as List, applied to the event's own columns.
  AddCommonFilters(a, "e.zorid", "e.deployment_id", where, args);
  // Overlap with [from, to] is judged on the event span alone, since no photos are joined here.
  if (auto from = TimeArg(a, "from")) {
    where += " AND e.end_ts>=?";
    args.emplace_back(*from);
  }
  if (auto to = TimeArg(a, "to")) {
    where += " AND e.start_ts<=?";
    args.emplace_back(*to);
  }
  // An event counts as tagged when any observation, at event or media level, carries its id.
  // Media-level rows carry the photo's event id (see Change), so tagging one photo takes its whole
  // event out of this list.
  const std::string untagged = " AND NOT EXISTS (SELECT 1 FROM observation o WHERE o.event_id=e.id)";
  sqlet::Pool& db = base::DB();
  // events and total share the filter arguments; only total adds the untagged clause, which has no
  // placeholders of its own.
  const int64_t events = db.QueryRow("SELECT count(*) AS n FROM bio_event e" + where, args)->Int("n");
  const int64_t total = db.QueryRow("SELECT count(*) AS n FROM bio_event e" + where + untagged, args)->Int("n");
  const common::PageWindow page = common::ListPage(a);
  sqlet::Args page_args = args;
  page_args.emplace_back(page.offset);
  page_args.emplace_back(page.limit);
  json::array list;
  // ids[i] is the event of list[i]; the photo pass below finds an event's slot by its position in
  // ids.
  std::vector<int64_t> ids;
  {
    sqlet::Rows rows = db.Query("SELECT e.id,e.zorid,e.deployment_id,e.start_ts,e.end_ts FROM bio_event e" + where +
                                    untagged + " ORDER BY e.start_ts, e.id LIMIT ?,?",
                                page_args);
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      json::object o;
      o["event"] = r.Int("id");
      o["zorid"] = r.Int("zorid");
      o["deployment"] = r.Int("deployment_id");
      o["start"] = LocalText(r.Int("start_ts"));
      o["end"] = LocalText(r.Int("end_ts"));
      // Starts empty, so an event with no placed photos still has an array; the second query fills
      // it.
      o["resources"] = json::array();
      list.push_back(std::move(o));
      ids.push_back(r.Int("id"));
      return true;
    });
  }
  // Skipped for an empty page, because IN () is not valid SQL.
  if (!ids.empty()) {
    std::string in;
    sqlet::Args in_args;
    // One placeholder per event, so three ids give IN (?,?,?).
    for (int64_t id : ids) {
      in += in.empty() ? "?" : ",?";
      in_args.emplace_back(id);
    }
    // Photos are read in shoot-time order, so each event's array ends up oldest first.
    sqlet::Rows rows = db.Query("SELECT event_id,resource_id,shoot_ts FROM bio_media WHERE event_id IN (" + in +
                                    ") ORDER BY shoot_ts, resource_id",
                                in_args);
    sqlet::FetchRow(rows, [&](sqlet::Record& r) {
      auto at = std::find(ids.begin(), ids.end(), r.Int("event_id"));
      // A row whose event is not on this page is ignored.
      if (at == ids.end()) return true;
      json::object p;
      p["id"] = r.Str("resource_id");
      p["url"] = fserve_addr + r.Str("resource_id");
      p["shoot"] = LocalText(r.Int("shoot_ts"));
      list[static_cast<size_t>(at - ids.begin())].as_object()["resources"].as_array().push_back(std::move(p));
      return true;
    });
  }
  json::object data;
  data["total"] = total;
  data["events"] = events;
  data["list"] = std::move(list);
  common::ReplyOk(std::move(data));
}

// The fields of an observation a request sets, checked against each other.
struct Fields {
  std::string type, species, life_stage, sex, behavior, comment;
  // Empty means no count; Merge clears it for types that take none.
  std::optional<int64_t> count;
};

// Lays the request's given fields over f (the stored row for an edit, empty for a new one) and
// validates the result as a whole, throwing 400 on the first failure. Because the checks run after
// merging, an edit that changes type away from animal must also send an empty species, or the kept
// species is rejected.
Fields Merge(const ruta::Result& a, const SpeciesList& list, Fields f) {
  auto given = [&](const char* n) { return common::Given(a, n); };
  if (given("type")) f.type = a.FirstString("type");
  if (given("species")) f.species = a.FirstString("species");
  if (given("life_stage")) f.life_stage = a.FirstString("life_stage");
  if (given("sex")) f.sex = a.FirstString("sex");
  if (given("behavior")) f.behavior = a.FirstString("behavior");
  if (given("comment")) f.comment = a.FirstString("comment");
  // A count= that is given but empty clears the count. Otherwise it must be a whole number from 1
  // to 100000, so "0", "2.5" and "abc" all give 400.
  if (given("count")) {
    std::string c = a.FirstString("count");
    if (c.empty()) {
      f.count.reset();
    } else {
      f.count = ParseInt(c);
      if (!f.count || *f.count < 1 || *f.count > 100000) Bad("count 应为正整数");
    }
  }
  if (!IsObservationType(f.type)) Bad("type 应为 animal human vehicle blank unknown unclassified 之一");
  // Animal observations must name a listed species, and the stored name is replaced by the list's
  // own spelling, so "sus scrofa" is saved as "Sus scrofa".
  if (f.type == "animal") {
    const Species* s = list.Find(f.species);
    if (!s) Bad("species 不在物种名录中: " + f.species);
    f.species = s->scientific;  // the list's spelling
  } else if (!f.species.empty()) {
    Bad("只有 animal 类型可以填写 species");
  }
  // Not an error: a count sent with a type that takes none is dropped, so blank with count=3 is
  // stored with a NULL count.
  if (!TypeHasCount(f.type)) f.count.reset();
  if (std::find(std::begin(kLifeStages), std::end(kLifeStages), f.life_stage) == std::end(kLifeStages)) {
    Bad("life_stage 应为 adult subadult juvenile 之一");
  }
  if (std::find(std::begin(kSexes), std::end(kSexes), f.sex) == std::end(kSexes)) Bad("sex 应为 female male 之一");
  if (f.behavior.size() > 255) Bad("behavior 过长");
  if (f.comment.size() > 4096) Bad("comment 过长");
  return f;
}

// Binds the count as SQL NULL when it is unset.
sqlet::Value CountValue(const Fields& f) { return f.count ? sqlet::Value(*f.count) : sqlet::Value(nullptr); }

// Handles POST. With id, it edits or deletes that observation; without id, it creates one on an
// event or a photo. On both writes, classified_by is the token's user and classified_at is now.
[[noreturn]] void Change(const ruta::Result& a, const SpeciesList& list, int64_t now) {
  const std::string user = base::TokenUser(a.FirstString("t"));
  sqlet::Pool& db = base::DB();
  std::optional<sqlet::Record> row;
  if (common::Given(a, "id")) {
    const int64_t id = IdArg(a, "id");
    // delete takes effect only when given and not "0" or "false"; any other value, even an empty
    // one, deletes.
    const bool remove = common::Given(a, "delete") && a.FirstString("delete") != "0" && a.FirstString("delete") != "false";
    sqlet::BeginRetry(db, [&](sqlet::Tx& tx) {
      // FOR UPDATE holds the row for the rest of the transaction, so two edits of one observation
      // apply one after the other, each on the latest values.
      auto cur = tx.QueryRow("SELECT * FROM observation WHERE id=? FOR UPDATE", {id});
      if (!cur) throw ruta::HttpReply{404, nullptr, "观测记录不存在"};
      if (remove) {
        tx.Exec("DELETE FROM observation WHERE id=?", {id});
        return;
      }
      // Starts from the stored values, so a request can change one field (only sex, say) and keep
      // the rest.
      Fields f{cur->Str("type"), cur->Str("scientific_name"), cur->Str("life_stage"), cur->Str("sex"),
               cur->Str("behavior"), cur->Str("comment"),
               cur->Find("count")->IsNull() ? std::nullopt : std::optional<int64_t>(cur->Int("count"))};
      f = Merge(a, list, f);
      // Any edit marks the row as a human classification: method becomes human and probability is
      // cleared.
      tx.Exec(
          "UPDATE observation SET type=?,scientific_name=?,count=?,life_stage=?,sex=?,behavior=?,comment=?,"
          "classified_by=?,classified_at=?,method='human',probability=NULL WHERE id=?",
          {f.type, f.species, CountValue(f), f.life_stage, f.sex, f.behavior, f.comment, user, now, id});
      // Re-read through kObservationSelect inside the transaction, so the reply carries the joined
      // time span of the written row.
      row = tx.QueryRow(std::string(kObservationSelect) + " WHERE o.id=?", {id});
    });
    // ReplyOk ends the handler here (Change is [[noreturn]]), so a deletion replies with null data
    // and never reaches the next line, where row is unset.
    if (remove) common::ReplyOk(nullptr);
    common::ReplyOk(ObservationJson(*row, list));
  }
  // Validated before the event or photo lookup, so a bad field gives 400 even when the event or
  // photo does not exist.
  Fields f = Merge(a, list, Fields{});
  const bool by_event = !a.FirstString("event").empty();
  // Exactly one of event and resource is required: both or neither makes the two booleans equal.
  if (by_event == !a.FirstString("resource").empty()) Bad("需要 event 或 resource 之一");
  sqlet::BeginRetry(db, [&](sqlet::Tx& tx) {
    std::string level, resource;
    int64_t event = 0, deployment = 0, zorid = 0;
    if (by_event) {
      // The event row is locked, so a late photo being placed sees this observation.
      auto e = tx.QueryRow("SELECT id,deployment_id,zorid FROM bio_event WHERE id=? FOR UPDATE", {IdArg(a, "event")});
      if (!e) throw ruta::HttpReply{404, nullptr, "事件不存在"};
      level = "event";
      event = e->Int("id");
      deployment = e->Int("deployment_id");
      zorid = e->Int("zorid");
    } else {
      // A photo is found only once it has been placed into bio_media, so an unplaced photo gives
      // 404.
      auto m = tx.QueryRow("SELECT resource_id,event_id,deployment_id,zorid FROM bio_media WHERE resource_id=?",
                           {a.FirstString("resource")});
      if (!m) throw ruta::HttpReply{404, nullptr, "照片不存在或尚未归入事件"};
      // Locks the photo's event as the event path does, so placement and tagging of that event do
      // not interleave.
      tx.QueryRow("SELECT id FROM bio_event WHERE id=? FOR UPDATE", {m->Int("event_id")});
      level = "media";
      resource = m->Str("resource_id");
      event = m->Int("event_id");
      deployment = m->Int("deployment_id");
      zorid = m->Int("zorid");
    }
    // resource_id stays NULL for event-level rows. Deployment and zorid are copied from the event
    // or photo, so List can filter on o.zorid and o.deployment_id without a join.
    int64_t id = tx.Exec(
                       "INSERT INTO observation (level,event_id,resource_id,deployment_id,zorid,type,scientific_name,"
                       "count,life_stage,sex,behavior,comment,classified_by,classified_at,method) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,'human')",
                       {level, event, by_event ? sqlet::Value(nullptr) : sqlet::Value(resource), deployment, zorid,
                        f.type, f.species, CountValue(f), f.life_stage, f.sex, f.behavior, f.comment, user, now})
                     .last_insert_id;
    row = tx.QueryRow(std::string(kObservationSelect) + " WHERE o.id=?", {id});
  });
  common::ReplyOk(ObservationJson(*row, list));
}

}  // namespace

apiObservation::apiObservation() {
  base::InitOrDie(
      *this, "/api/ui/observation",
      {ruta::PurposeEntry("物种观测"), base::TokenParam(), ruta::TextArg("zorid", "设备zorid", "GET"),
       ruta::TextArg("deployment", "部署id", "GET"), ruta::TextArg("event", "事件id"),
       ruta::TextArg("type", "类型 animal human vehicle blank unknown unclassified"),
       ruta::TextArg("species", "学名"), ruta::TextArg("from", "开始时间", "GET"), ruta::TextArg("to", "结束时间", "GET"),
       ruta::TextArg("untagged", "1=列出尚未标注的事件", "GET"), ruta::TextArg("resource", "照片id", "POST"),
       ruta::TextArg("count", "数量", "POST"), ruta::TextArg("life_stage", "年龄 adult subadult juvenile", "POST"),
       ruta::TextArg("sex", "性别 female male", "POST"), ruta::TextArg("behavior", "行为", "POST"),
       ruta::TextArg("comment", "备注", "POST"), ruta::TextArg("id", "观测id", "POST"),
       ruta::TextArg("delete", "删除观测", "POST"), base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

// Dispatches by method. List, ListUntagged and Change are [[noreturn]], so whichever runs ends the
// handler; the 405 is reached only for methods other than GET and POST.
void apiObservation::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& a) {
    if (r.method == "GET") {
      // Only the exact value "1" selects the untagged list; any other value falls through to List.
      if (a.FirstString("untagged") == "1") ListUntagged(a, fserve_addr);
      List(a, *species);
    }
    if (r.method == "POST") Change(a, *species, clock->NowSec());
    throw ruta::HttpReply{405, nullptr, "Method Not Allowed"};
  });
}

}  // namespace biodiv
