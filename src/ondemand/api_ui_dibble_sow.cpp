#include "ondemand/api_ui_dibble_sow.h"

#include <boost/json/parse.hpp>
#include <exception>
#include <string_view>
#include <vector>

#include "base/endpoint.h"
#include "base/store.h"
#include "common/args.h"
#include "common/paging.h"
#include "common/resource_status.h"
#include "kelog/kelog.h"
#include "ondemand/sync_state.h"
#include "sqlet/sqlet.h"
#include "sys/clock.h"
#include "sys/strings.h"

namespace ondemand {

namespace {

constexpr int64_t kSilentMs = 172800000;  // 48 h without a report from the camera

constexpr int64_t kHd = ToInt(SyncKind::kHd);
constexpr int64_t kVideo = ToInt(SyncKind::kVideo);
constexpr int64_t kQueued = ToInt(SyncState::kQueued);
constexpr int64_t kFetching = ToInt(SyncState::kFetching);
constexpr int64_t kReceived = ToInt(SyncState::kReceived);
constexpr int64_t kCancelled = ToInt(SyncState::kCancelled);

// Open requests: queued or fetching, per kind.
constexpr std::string_view kCountOpen =
    "SELECT SUM(CASE WHEN hd_state IN (?, ?) THEN 1 ELSE 0 END) AS hd, "
    "SUM(CASE WHEN video_state IN (?, ?) THEN 1 ELSE 0 END) AS video FROM sync_resource";
// List filters on the state of the row's kind: not received yet, or received.
constexpr std::string_view kFilterNotReceived = " WHERE IF(q.type = ?, s.hd_state, s.video_state) <> ?";
constexpr std::string_view kFilterReceived = " WHERE IF(q.type = ?, s.hd_state, s.video_state) = ?";
// Followed by a filter or nothing.
constexpr std::string_view kCountRequests =
    "SELECT COUNT(*) AS n FROM sync_resource_queue q LEFT JOIN sync_resource s ON s.id = q.id";
// Followed by a filter or nothing, then kPageTail.
constexpr std::string_view kSelectRequests =
    "SELECT q.id, q.biotope, q.camera_no, q.meta_no, q.zorid, q.type, q.status, q.order_issued, "
    "q.retry_time, q.msg, q.created, s.hd_state, s.video_state, d.props "
    "FROM sync_resource_queue q LEFT JOIN sync_resource s ON s.id = q.id "
    "LEFT JOIN device d ON d.zorid = q.zorid";
constexpr std::string_view kPageTail = " ORDER BY q.updated DESC LIMIT ?, ?";
constexpr std::string_view kSelectTarget =
    "SELECT r.id, r.zorid, r.biotope, r.hd_meta_no, r.video_meta_no, r.place_date, "
    "IFNULL(s.id, '') AS sync_id, IFNULL(s.hd_meta_no, '') AS sync_hd, IFNULL(s.video_meta_no, '') AS sync_video, "
    "JSON_UNQUOTE(JSON_EXTRACT(d.props, '$.uploadChannel')) AS upload_channel, "
    "JSON_UNQUOTE(JSON_EXTRACT(d.props, '$.habitat')) AS habitat, d.updated AS device_updated "
    "FROM resource r LEFT JOIN sync_resource s ON s.id = r.id LEFT JOIN device d ON d.zorid = r.zorid "
    "WHERE r.id = ? AND r.status = ?";
constexpr std::string_view kSetHdState = "UPDATE sync_resource SET hd_state = ? WHERE id = ?";
constexpr std::string_view kSetVideoState = "UPDATE sync_resource SET video_state = ? WHERE id = ?";
constexpr std::string_view kDeleteRequest = "DELETE FROM sync_resource WHERE id = ?";
constexpr std::string_view kDeleteQueuedKind = "DELETE FROM sync_resource_queue WHERE id = ? AND type = ?";
constexpr std::string_view kDeleteQueued = "DELETE FROM sync_resource_queue WHERE id = ?";
// Cancels one kind unless its file was received.
constexpr std::string_view kCancelHd =
    "UPDATE sync_resource SET hd_state = ?, hd_ts = 0 WHERE id = ? AND hd_state <> ?";
constexpr std::string_view kCancelVideo =
    "UPDATE sync_resource SET video_state = ?, video_ts = 0 WHERE id = ? AND video_state <> ?";
// Cancels every open (queued or fetching) state of the row.
constexpr std::string_view kCancelOpen =
    "UPDATE sync_resource SET hd_ts = IF(hd_state IN (?, ?), 0, hd_ts), "
    "hd_state = IF(hd_state IN (?, ?), ?, hd_state), "
    "video_ts = IF(video_state IN (?, ?), 0, video_ts), "
    "video_state = IF(video_state IN (?, ?), ?, video_state) "
    "WHERE id = ? AND (hd_state IN (?, ?) OR video_state IN (?, ?))";
constexpr std::string_view kRequeue =
    "UPDATE sync_resource_queue SET status = ?, order_issued = ?, demand_ts = 0, demand_times = 0, "
    "retry_time = ?, created = ? WHERE id = ? AND type = ?";
constexpr std::string_view kRequestHd = "UPDATE sync_resource SET hd_meta_no = ?, hd_state = ? WHERE id = ?";
constexpr std::string_view kRequestVideo = "UPDATE sync_resource SET video_meta_no = ?, video_state = ? WHERE id = ?";
constexpr std::string_view kInsertRequest =
    "INSERT INTO sync_resource (id, biotope, hd_meta_no, video_meta_no, zorid, hd_state, video_state, hd_ts, "
    "video_ts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertQueued =
    "INSERT INTO sync_resource_queue (id, biotope, camera_no, meta_no, zorid, type, status, order_issued, "
    "retry_time, msg) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

[[noreturn]] void Reply(int code, const char* message, boost::json::value data = nullptr) {
  throw ruta::HttpReply{code, std::move(data), message};
}

[[noreturn]] void Refuse(const char* message) { Reply(403, message); }

// Statements whose failures do not change the reply (cancel, delete, retry and the clean-up
// of a moved camera's request): a failure is logged and the request goes on.
void ExecLogged(std::string_view query, const sqlet::Args& args) {
  try {
    base::DB().Exec(query, args);
  } catch (const std::exception& e) {
    kelog::Log("dibble/sow: {{error}}", {"error", e});
  }
}

// ---- GET ----------------------------------------------------------------------------------

[[noreturn]] void CountOpen() {
  int64_t n = 0;
  try {
    auto r = base::DB().QueryRow(kCountOpen, {kQueued, kFetching, kQueued, kFetching});
    // An empty table gives nulls, which count as 0.
    if (r) n = r->Int("hd") + r->Int("video");
  } catch (const std::exception& e) {
    kelog::Log("dibble/sow: count of open requests: {{error}}", {"error", e});
  }
  Reply(200, "ok", n);
}

// The device's alias: its "name" property when that is a non-empty text, else "-". The
// properties, when present, must be an object of text values.
std::string DeviceName(const sqlet::Value* props, const std::string& zorid) {
  if (!props || props->IsNull()) return "-";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*props->Text(), ec);
  if (ec) throw kelog::Error("device " + zorid + " props: " + ec.message());
  if (v.is_null()) return "-";
  if (!v.is_object()) throw kelog::Error("device " + zorid + " props: not a JSON object");
  std::string name;
  for (const auto& kv : v.get_object()) {
    if (kv.value().is_null()) continue;
    if (!kv.value().is_string())
      throw kelog::Error("device " + zorid + " props: member " + std::string(kv.key()) + " is not a text");
    if (kv.key() == "name") name = std::string(kv.value().get_string());
  }
  return name.empty() ? "-" : name;
}

[[noreturn]] void List(const ruta::Result& args, const std::string& fserve_addr) {
  int64_t s_type = args.FirstInteger("s_type");
  const common::PageWindow page = common::ListPage(args);
  std::string_view filter;
  sqlet::Args filter_args;
  if (s_type == 1) {
    filter = kFilterNotReceived;
    filter_args = {kHd, kReceived};
  } else if (s_type == 2) {
    filter = kFilterReceived;
    filter_args = {kHd, kReceived};
  }

  auto total_row = base::DB().QueryRow(std::string(kCountRequests) + std::string(filter), filter_args);
  int64_t total = total_row ? total_row->Int("n") : 0;

  boost::json::array list;
  sqlet::Args page_args = filter_args;
  page_args.emplace_back(page.offset);
  page_args.emplace_back(page.limit);
  sqlet::Rows rows =
      base::DB().Query(std::string(kSelectRequests) + std::string(filter) + std::string(kPageTail), page_args);
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    int64_t kind = r.Int("type");
    bool known = kind == kHd || kind == kVideo;
    int64_t state = kind == kHd ? r.Int("hd_state") : r.Int("video_state");
    boost::json::object o;
    o["name"] = DeviceName(r.Find("props"), r.Str("zorid"));
    o["id"] = r.Str("id");
    o["biotope"] = r.Str("biotope");
    o["camera_no"] = r.Str("camera_no");
    o["meta_no"] = r.Str("meta_no");
    o["zorid"] = r.Str("zorid");
    o["url"] = fserve_addr + r.Str("id");
    o["type"] = kind;
    o["type_label"] = KindLabel(kind);
    o["status"] = r.Int("status");
    o["status_label"] = known ? StateLabel(state) : std::string("未知");
    o["cont_status"] = known ? state : 0;
    o["order_issued"] = r.Int("order_issued");
    o["retry_time"] = r.Int("retry_time");
    o["msg"] = r.Str("msg");
    o["created"] = r.Str("created");
    list.push_back(std::move(o));
    return true;
  });
  boost::json::object data;
  data["total"] = total;
  data["list"] = std::move(list);
  Reply(200, "ok", std::move(data));
}

// ---- POST ---------------------------------------------------------------------------------

// The resource with its request row and its camera, as a POST needs them.
struct Target {
  std::string id, zorid, biotope, hd_meta_no, video_meta_no;
  std::string sync_id, sync_hd_meta_no, sync_video_meta_no;  // "" when there is no request row
  std::string upload_channel, habitat;                        // device properties
  int64_t device_updated = 0;                                 // Unix ms of the last report
};

// Refuses with "当前资源信息不存在" when the resource (status 0) is missing or a value is null:
// no device row, or a device without "uploadChannel" or "habitat".
Target ReadTarget(const std::string& id) {
  auto r = base::DB().QueryRow(kSelectTarget, {id, ToInt(common::ResourceStatus::kNormal)});
  if (!r) Refuse("当前资源信息不存在");
  for (const auto& [col, v] : r->columns()) {
    if (v.IsNull()) Refuse("当前资源信息不存在");
  }
  Target t;
  t.id = r->Str("id");
  t.zorid = r->Str("zorid");
  t.biotope = r->Str("biotope");
  t.hd_meta_no = r->Str("hd_meta_no");
  t.video_meta_no = r->Str("video_meta_no");
  t.sync_id = r->Str("sync_id");
  t.sync_hd_meta_no = r->Str("sync_hd");
  t.sync_video_meta_no = r->Str("sync_video");
  t.upload_channel = r->Str("upload_channel");
  t.habitat = r->Str("habitat");
  t.device_updated = r->Int("device_updated");
  return t;
}

// Checks that a camera can still take orders; they guard the retry (and any unknown action).
void CheckCamera(const Target& t, int64_t kind) {
  if (t.habitat != t.biotope) {
    // The camera was moved to another habitat: its request for this kind is dropped.
    if (!t.sync_hd_meta_no.empty() && !t.sync_video_meta_no.empty()) {
      ExecLogged(kind == kHd ? kSetHdState : kSetVideoState, {ToInt(SyncState::kNone), t.id});
    } else {
      ExecLogged(kDeleteRequest, {t.id});
    }
    ExecLogged(kDeleteQueuedKind, {t.id, kind});
    Refuse("当前相机已被回收，无法进行点播");
  }
  if (sys::RealClock().NowMs() - t.device_updated > kSilentMs) Refuse("当前相机已失联，无法进行点播！");
  if (t.upload_channel == "nb") Refuse("当前相机信号弱，无法进行点播，请隔天再试！");
}

[[noreturn]] void Act(const Target& t, int64_t cstate, int64_t kind) {
  switch (cstate) {
    case 1:  // cancel
    case 3:  // delete: the same steps
      // A received file (state 3) stays received. Without a known kind, every open state of
      // the resource (queued or fetching) is cancelled, so no state is left open once its
      // queue rows are gone.
      if (!t.hd_meta_no.empty() && !t.video_meta_no.empty()) {
        if (kind == kHd) {
          ExecLogged(kCancelHd, {kCancelled, t.id, kReceived});
        } else if (kind == kVideo) {
          ExecLogged(kCancelVideo, {kCancelled, t.id, kReceived});
        } else {
          ExecLogged(kCancelOpen, {kQueued, kFetching, kQueued, kFetching, kCancelled,  // hd
                                   kQueued, kFetching, kQueued, kFetching, kCancelled,  // video
                                   t.id, kQueued, kFetching, kQueued, kFetching});
        }
      } else {
        ExecLogged(kDeleteRequest, {t.id});
      }
      ExecLogged(kDeleteQueued, {t.id});
      Reply(200, "ok");
    case 2: {  // retry: queued again; the dispatcher takes status 1 rows too
      if (kind == kHd) {
        ExecLogged(kSetHdState, {kQueued, t.id});
      } else if (kind == kVideo) {
        ExecLogged(kSetVideoState, {kQueued, t.id});
      }
      sys::TimePoint now = sys::RealClock().Now();
      ExecLogged(kRequeue, {ToInt(QueueStatus::kOrdering), ToInt(OrderIssued::kUnconfirmed), sys::RealClock().NowSec(),
                            now, t.id, kind});
      Reply(200, "ok");
    }
    default:
      Refuse("操作状态不合法");
  }
}

[[noreturn]] void Create(const Target& t, int64_t kind) {
  if (kind == kHd) {
    if (!t.sync_hd_meta_no.empty()) Refuse("当前高清图已经点播过");
  } else if (kind == kVideo) {
    if (!t.sync_video_meta_no.empty()) Refuse("当前小视频已经点播过");
  } else {
    Refuse("点播资源类型错误");
  }
  // Both kinds order the file by the photo's meta number.
  const std::string& meta_no = t.hd_meta_no;
  std::vector<std::string> parts = sys::Split(t.biotope, '-');
  if (parts.size() < 2) throw kelog::Error("biotope '" + t.biotope + "' has no camera part");
  const std::string& camera_no = parts[1];
  // One transaction: a failure leaves no request state without its order.
  sqlet::BeginRetry(base::DB(), [&](sqlet::Tx& tx) {
    if (!t.sync_id.empty()) {
      tx.Exec(kind == kHd ? kRequestHd : kRequestVideo, {meta_no, kQueued, t.id});
    } else {
      const int64_t none = ToInt(SyncState::kNone);
      tx.Exec(kInsertRequest, {t.id, t.biotope, t.hd_meta_no, t.video_meta_no, t.zorid, kind == kHd ? kQueued : none,
                               kind == kVideo ? kQueued : none, 0, 0});
    }
    tx.Exec(kInsertQueued, {t.id, t.biotope, camera_no, meta_no, t.zorid, kind, ToInt(QueueStatus::kWaiting),
                            ToInt(OrderIssued::kUnconfirmed), 0, ""});
  });
  Reply(200, "点播成功");
}

[[noreturn]] void Post(const ruta::Result& args) {
  Target t = ReadTarget(args.FirstString("id"));
  bool has_cstate = common::Given(args, "cstate");
  int64_t cstate = args.FirstInteger("cstate");
  int64_t kind = args.FirstInteger("type");
  // New requests, cancel and delete skip the camera checks.
  if (has_cstate && cstate != 1 && cstate != 3) CheckCamera(t, kind);
  if (has_cstate) Act(t, cstate, kind);
  Create(t, kind);
}

}  // namespace

apiDibbleSow::apiDibbleSow() {
  // `id` is required for POST only; a missing one is reported among the argument errors, which
  // this endpoint does not act on (the lookup then finds no resource).
  const ruta::Param id = ruta::Required(ruta::TextArg("id", "资源id", "POST"));
  auto int_arg = [](const char* name, const char* memo, const char* methods) {
    return ruta::WithDefault(ruta::Arg(name, "int", memo, methods), 0);
  };
  // The cstate memo lists 5 (download), which the endpoint refuses; its text ends with a blank.
  base::InitOrDie(*this, "/api/ui/dibble/sow",
            {ruta::PurposeEntry("资源点播功能"), base::TokenParam(), id, int_arg("s_type", "0 全部 1=未获取 2=已获取", ""),
             int_arg("rnum", "获取资源 排队中+获取中的", ""), int_arg("type", "类型1=获取高清图 2=获取小视屏", "POST"),
             int_arg("cstate", "1 撤销 2重试 3删除 5下载 ", "POST"), base::PageParam(), base::LimitParam(), ruta::HelpParam()});
}

void apiDibbleSow::ServeHTTP(http::Response& w, http::Request& r) {
  base::ServeEndpoint(*this, w, r, base::EndpointOptions{}, [&](ruta::Result& args) {
    if (r.method == "GET") {
      if (common::Given(args, "rnum")) CountOpen();
      List(args, settings.fserve_addr);
    }
    if (r.method == "POST") Post(args);
    Reply(405, "Method Not Allowed");
  });
}

}  // namespace ondemand
