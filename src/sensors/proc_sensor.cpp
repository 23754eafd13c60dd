#include "sensors/proc_sensor.h"

#include <boost/json/parse.hpp>

#include "base/store.h"
#include "common/file_routines.h"
#include "kelog/kelog.h"
#include "sensors/vocabulary.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace sensors {

void MqttHeard::setHeard(std::string_view b) {
  if (b.size() != kMqttHeardSize) return;
  Ts = common::BytesToInt(b.substr(0, 8));
  DType = static_cast<int>(common::BytesToInt(b.substr(8, 1)));
  TCount = static_cast<int>(common::BytesToInt(b.substr(9, 1)));
  MCount = static_cast<int>(common::BytesToInt(b.substr(10, 2)));
}

std::vector<Mqtt> ParseMqttRecords(std::string_view data) {
  std::vector<Mqtt> out;
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < kMqttHeardSize)
      throw kelog::Error(kelog::Sprintf("sensor record %d at offset %d: header runs past the end of %d bytes",
                                        {out.size(), off, data.size()}));
    Mqtt m;
    m.MqttHeard.setHeard(data.substr(off, kMqttHeardSize));
    size_t body = static_cast<size_t>(m.MqttHeard.TCount) + static_cast<size_t>(m.MqttHeard.MCount);
    if (data.size() - off - kMqttHeardSize < body)
      throw kelog::Error(kelog::Sprintf(
          "sensor record %d at offset %d: topic of %d and message of %d bytes run past the end of %d bytes",
          {out.size(), off, m.MqttHeard.TCount, m.MqttHeard.MCount, data.size()}));
    off += kMqttHeardSize;
    m.MqttTheme.assign(data.substr(off, static_cast<size_t>(m.MqttHeard.TCount)));
    off += static_cast<size_t>(m.MqttHeard.TCount);
    m.MqttMsg.assign(data.substr(off, static_cast<size_t>(m.MqttHeard.MCount)));
    off += static_cast<size_t>(m.MqttHeard.MCount);
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// The message of one record as a JSON object; anything else raises.
boost::json::object DecodeMessage(const std::string& msg, size_t index) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(msg, ec);
  if (ec) throw kelog::Error(kelog::Sprintf("sensor record %d: %s", {index, ec.message()}));
  if (!v.is_object()) throw kelog::Error(kelog::Sprintf("sensor record %d: message is not a JSON object", {index}));
  return std::move(v.as_object());
}

// "REPLACE INTO sensor (`a`,`b`) VALUES (?,?)" over the record's columns, in its order.
void InsertSensor(sqlet::Operator& db, const sqlet::Record& row) {
  std::string cols, marks;
  sqlet::Args args;
  args.reserve(row.size());
  for (const auto& [name, value] : row) {
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    cols += sqlet::QuoteName(name);  // names come from the ingestion code, quoted all the same
    marks += '?';
    args.push_back(value);
  }
  db.Exec("REPLACE INTO sensor (" + cols + ") VALUES (" + marks + ")", args);
}

}  // namespace

void saiTongSensor(sqlet::Operator& db, const std::string& records, const sqlet::Record& device,
                   const std::string& category) {
  std::vector<Mqtt> list = ParseMqttRecords(records);
  sqlet::Record row = device;  // shared by all records: type, props and category are overwritten
  const std::string zorid = device.Str("zorid");
  for (size_t i = 0; i < list.size(); ++i) {
    Translation t = TranslateMessage(DecodeMessage(list[i].MqttMsg, i), SensorRoad::kStream);
    std::string props = EncodeStandard(t.readings);
    row.Set("type", t.category ? std::string(t.category->name) : std::string());
    row.Set("props", props);
    row.Set("category", category);

    std::optional<sqlet::Record> found = db.QueryRow("SELECT id FROM sensor WHERE zorid=?", {zorid});
    int64_t id = found ? found->Int("id") : 0;
    if (id < 1)
      InsertSensor(db, row);
    else
      // `updated` is set explicitly: identical readings leave the row unchanged, and the
      // column's ON UPDATE would not move, so a sensor repeating itself would look offline.
      db.Exec("UPDATE sensor set props=?, updated=NOW(3) WHERE id=?", {props, id});
    db.Exec("INSERT INTO sensor_log(id,zorid,props)value(?,?,?)", {sys::UuidV4(), zorid, props});
  }
}

void saiTongSensor(const std::string& records, const sqlet::Record& device, const std::string& category) {
  saiTongSensor(service::DB(), records, device, category);
}

}  // namespace sensors
