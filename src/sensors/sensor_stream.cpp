#include "sensors/sensor_stream.h"

#include <boost/json/parse.hpp>

#include "sys/crypto.h"
#include "kelog/kelog.h"
#include "sensors/proc_sensor.h"
#include "sensors/vocabulary.h"
#include "sqlet/sqlet.h"

namespace sensors {

namespace {

constexpr std::string_view kSelectSensor = "SELECT id FROM sensor WHERE zorid=?";
constexpr std::string_view kUpdateReadings = "UPDATE sensor set props=?,updated=CURRENT_TIMESTAMP(3) WHERE id=?";
// A redo of a stored stream adds nothing.
constexpr std::string_view kInsertReading =
    "INSERT INTO sensor_log(id,zorid,props)value(?,?,?) ON DUPLICATE KEY UPDATE id=id";

}  // namespace

std::vector<StreamReading> DecodeSensorStream(const std::string& records) {
  std::vector<Mqtt> list = ParseMqttRecords(records);
  std::vector<StreamReading> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(list[i].MqttMsg, ec);
    if (ec) throw kelog::Error(kelog::Sprintf("sensor record %d: %s", {i, ec.message()}));
    if (!v.is_object()) throw kelog::Error(kelog::Sprintf("sensor record %d: message is not a JSON object", {i}));
    Translation t = TranslateMessage(v.as_object(), SensorRoad::kStream);
    out.push_back({t.category ? std::string(t.category->name) : std::string(), EncodeStandard(t.readings)});
  }
  return out;
}

std::string StreamReadingId(const std::string& stream_key, size_t index) {
  // Derived from the input, not random: a stream handled again after a crash between its
  // commit and the removal of its files makes the same ids, and its rows are not added twice.
  return sys::UuidFromSeed("sensor_log\n" + stream_key + "\n" + std::to_string(index));
}

void StoreSensorStream(sqlet::Pool& pool, const std::vector<StreamReading>& readings, const sqlet::Record& device,
                       const std::string& category, const std::string& stream_key) {
  if (readings.empty()) return;
  const std::string zorid = device.Str("zorid");
  sqlet::Record row = device;
  sqlet::BeginRetry(pool, [&](sqlet::Tx& tx) {
    for (size_t i = 0; i < readings.size(); ++i) {
      const StreamReading& r = readings[i];
      row.Set("type", r.type);
      row.Set("props", r.props);
      row.Set("category", category);
      std::optional<sqlet::Record> found = tx.QueryRow(kSelectSensor, {zorid});
      int64_t id = found ? found->Int("id") : 0;
      if (id < 1) {
        std::string cols, marks;
        sqlet::Args args;
        for (const auto& [name, value] : row) {
          if (!cols.empty()) {
            cols += ',';
            marks += ',';
          }
          cols += sqlet::QuoteName(name);
          marks += '?';
          args.push_back(value);
        }
        // A plain INSERT: a row another writer made meanwhile fails the stream (retried), it
        // is never replaced.
        tx.Exec("INSERT INTO sensor (" + cols + ") VALUES (" + marks + ")", args);
      } else {
        // `updated` set explicitly: identical readings leave the row unchanged otherwise, and
        // the sensor would look silent.
        tx.Exec(kUpdateReadings, {r.props, id});
      }
      tx.Exec(kInsertReading,
              {StreamReadingId(stream_key, i), zorid, r.props});
    }
  });
}

}  // namespace sensors
