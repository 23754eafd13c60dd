// Environmental sensors seen from outside: message files in the sensor directory, the sensor
// API, and a real broker (Debian's mosquitto) feeding mqttclient.py beside the configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/serialize.hpp>
#include <zlib.h>

#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"
#include "support/eventually.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::Service;
using Clock = std::chrono::steady_clock;

// FNV-1a of the sensor name: the zorid of a sensor made from MQTT messages.
uint32_t Fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The real service is polled: the sensor worker sleeps 10 s when idle.
using support::Eventually;

bool NoMetaFiles(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".meta") return false;
  return true;
}

// No such process, or only its zombie (reaped by whoever adopted it, or not at all).
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The sensor's item in the list of its type, or null.
boost::json::value FindItem(Service& s, const std::string& token, const std::string& type, uint32_t zorid) {
  boost::json::value r = s.Get("/api/ui/sensor?t=" + token + "&type=" + type + "&limit=100").Json();
  for (const auto& it : r.at("data").at("list").as_array())
    if (it.at("zorid").as_int64() == static_cast<int64_t>(zorid)) return it;
  return nullptr;
}

// The sensor's item once it is listed, or null when it is not within limit.
boost::json::value AwaitItem(Service& s, const std::string& token, const std::string& type, uint32_t zorid,
                             std::chrono::seconds limit) {
  boost::json::value item;
  Eventually(
      [&] {
        item = FindItem(s, token, type, zorid);
        return item.is_object();
      },
      limit);
  return item;
}

std::vector<std::string> LogProps(Service& s, uint32_t zorid) {
  std::vector<std::string> out;
  auto rows = s.Db().Query("SELECT props FROM sensor_log WHERE zorid=? ORDER BY created", {zorid});
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    out.push_back(r.Str("props"));
    return true;
  });
  return out;
}

TEST(Sensors, MessageFilesBecomeSensorsAndReadings) {
  Service::Options o;
  o.start = false;
  Service s(o);
  const std::string dir = s.Path("sensor");
  fs::create_directories(dir);
  const struct {
    const char* file;
    const char* content;
  } files[] = {
      {"01.meta", R"(/up/x/dev7 {"soilH":253,"soilT":"215","foo":1})"},
      {"02.meta", R"(/up/x/dev7/more {"soilH":1})"},        // five segments
      {"03.meta", R"(a/up/dev9 {"soilH":1})"},              // three
      {"04.meta", R"(a/down/x/dev9 {"soilH":1})"},          // neither up nor offline
      {"05.meta", R"(/up/x/dev10 {"soilH": 253})"},         // payload cut at the blank
      {"06.meta", R"(a/offline/x/dev11 {"soilH":0})"},
      {"07.meta", R"(/up/x/dev7 {"soilT":300})"},           // merged: humidity stays
      {"08.meta", R"(/up/x/dev12 {"soilH":253,"vbat":3600})"},
      {"09.meta", "no-blank"},
      {"10.meta", R"(/up/x/dev13 {"foo":1})"},              // no dictionary key
  };
  for (const auto& f : files) WriteFile(dir + "/" + f.file, f.content);
  WriteFile(dir + "/keep.part", R"(/up/x/dev14 {"soilH":1})");
  fs::create_directories(dir + "/00bad.meta");  // listed like a message file, cannot be read as one
  s.Start();
  ASSERT_TRUE(Eventually([&] { return NoMetaFiles(dir); }, std::chrono::seconds(60)));
  EXPECT_TRUE(fs::exists(dir + "/keep.part"));
  // The unreadable entry is moved aside once, not read again on every pass.
  EXPECT_TRUE(fs::is_directory(dir + "/failed/00bad.meta"));

  // Only dev7_1, dev11_1 and dev12_2 were made.
  std::vector<std::string> names;
  auto rows = s.Db().Query("SELECT name FROM sensor ORDER BY name");
  sqlet::FetchRow(rows, [&](sqlet::Record& r) {
    names.push_back(r.Str("name"));
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"dev11_1", "dev12_2", "dev7_1"}));

  auto props = [&](const char* name) {
    return s.Db().QueryRow("SELECT props FROM sensor WHERE name=?", {name})->Str("props");
  };
  EXPECT_EQ(props("dev7_1"), R"({ "土壤温度": 30,  "土壤湿度": 25.3})");
  EXPECT_EQ(props("dev11_1"), R"({ "土壤湿度": 0})");
  EXPECT_EQ(props("dev12_2"), R"({ "土壤湿度": 25.3,  "电池电压": 3.6})");
  std::vector<std::string> log7 = LogProps(s, Fnv("dev7_1"));
  std::sort(log7.begin(), log7.end());
  EXPECT_EQ(log7, (std::vector<std::string>{R"({"foo":1,"土壤温度":"21.5","土壤湿度":"25.3"})", R"({"土壤温度":"30"})"}));

  std::string token = s.Login();
  boost::json::value dev7 = FindItem(s, token, "soil-sensor", Fnv("dev7_1"));
  ASSERT_TRUE(dev7.is_object());
  EXPECT_EQ(dev7.at("name"), "dev7_1");
  EXPECT_EQ(dev7.at("土壤湿度"), 25.3);
  EXPECT_EQ(dev7.at("土壤温度"), 30);
  EXPECT_FALSE(dev7.as_object().contains("foo"));
  EXPECT_EQ(dev7.at("status"), 1);
  boost::json::value dev12 = FindItem(s, token, "air-sensor", Fnv("dev12_2"));
  ASSERT_TRUE(dev12.is_object());
  EXPECT_EQ(dev12.at("电池电压"), 3.6);

  // The history of dev7_1, newest first; scaled readings come back as texts.
  boost::json::value h =
      s.Get("/api/ui/sensor?t=" + token + "&type=x&detail=1&zorid=" + std::to_string(Fnv("dev7_1"))).Json();
  ASSERT_EQ(h.at("code"), 200) << boost::json::serialize(h);
  EXPECT_EQ(h.at("data").at("total"), 2);
  EXPECT_EQ(h.at("data").at("list").at(1).at("土壤湿度"), "25.3");

  std::string logs = s.AllLogs();
  EXPECT_NE(logs.find("mqtt client not started"), std::string::npos);  // no mqttclient.py here
  EXPECT_NE(logs.find("holds no blank"), std::string::npos);
  size_t moved = logs.find("moved to " + dir + "/failed/00bad.meta");
  EXPECT_NE(moved, std::string::npos);
  EXPECT_EQ(logs.find("moved to", moved + 1), std::string::npos);
}

TEST(Sensors, ListHeadingsStatusLabelsAndEdit) {
  Service s;
  const std::string readings = R"({"土壤温度": 21.5, "土壤湿度": 25.3, "电池电压": 3.6, "叶面湿度": 0, "土壤盐分": 7})";
  for (int i = 1; i <= 10; ++i)
    s.Db().Exec("INSERT INTO sensor(name,zorid,type,props,created,updated) VALUES (?,?,?,?,?,NOW(3) - INTERVAL ? HOUR)",
                {"s" + std::to_string(i), 100 + i, "soil-sensor", readings, i, i <= 4 ? 3 : 0});
  std::string token = s.Login();
  std::string base = "/api/ui/sensor?t=" + token;

  boost::json::value r = s.Get(base + "&type=soil-sensor").Json();
  ASSERT_EQ(r.at("code"), 200) << boost::json::serialize(r);
  const auto& title = r.at("data").at("title").as_array();
  EXPECT_EQ(title.size(), 11u);
  EXPECT_EQ(title.front().at("val"), "zorid");
  EXPECT_EQ(title.back().at("label"), "更新时间");
  EXPECT_EQ(r.at("data").at("list").as_array().size(), 10u);

  const struct {
    const char* status;
    int64_t total;
  } cases[] = {{"0", 4}, {"1", 6}, {"0,1", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    boost::json::value l = s.Get(base + "&type=soil-sensor&status=" + c.status).Json();
    EXPECT_EQ(l.at("data").at("total"), c.total);
    if (std::string(c.status) == "0,1") continue;
    for (const auto& it : l.at("data").at("list").as_array())
      EXPECT_EQ(it.at("status"), std::string(c.status) == "0" ? 0 : 1);
  }

  boost::json::value labels = s.Get(base + "&type=x&labels=1&export=1&zorid=101").Json();
  EXPECT_EQ(labels.at("data").as_array().size(), 3u);
  EXPECT_EQ(labels.at("data").at(0).at("val"), "air-sensor");
  EXPECT_EQ(s.Db().QueryRow("SELECT count(*) n FROM download_log")->Int("n"), 0);
  EXPECT_EQ(s.Get(base + "&type=x&export=1&zorid=101").Json().at("message"), "ok");
  EXPECT_EQ(s.Db().QueryRow("SELECT count(*) n FROM download_log WHERE zorid=101 AND type=2")->Int("n"), 1);

  auto row = [&] { return *s.Db().QueryRow("SELECT name,longitude,latitude,props FROM sensor WHERE zorid=101"); };
  sqlet::Record before = row();
  boost::json::value e = s.PostForm("/api/ui/sensor", "t=" + token + "&type=x&zorid=101").Json();
  EXPECT_EQ(e.at("code"), 200);
  EXPECT_EQ(row(), before);
  e = s.PostForm("/api/ui/sensor", "t=" + token + "&type=x&zorid=101&name=%E7%94%B0&longitude=116.4").Json();
  EXPECT_EQ(e.at("code"), 200);
  EXPECT_EQ(row().Str("name"), "田");
  EXPECT_EQ(row().Str("longitude"), "116.4");
  e = s.PostForm("/api/ui/sensor", "t=" + token + "&type=x&name=x").Json();
  EXPECT_EQ(e.at("message"), "缺少zorid参数");
}

std::string StreamRecord(const std::string& msg, const std::string& topic = "sensor/up/x/7001") {
  std::string r(8, '\0');
  r += '\x01';
  r += static_cast<char>(topic.size());
  r += static_cast<char>(msg.size() & 0xff);
  r += static_cast<char>(msg.size() >> 8);
  return r + topic + msg;
}

TEST(Sensors, RecordStreamFromTheDropDirectory) {
  Service::Options o;
  o.start = false;
  Service s(o);
  // The upstream service's delivery: a gzip body of records behind a "SaiTong" marker record,
  // announced by an iot meta file.
  std::string data = StreamRecord("SaiTong") + StreamRecord(R"({"soilH":253,"soilT":"215","foo":1})") +
                     StreamRecord(R"({"soilT":300})") + StreamRecord(R"({"soilH":0,"sN":"12"})");
  gzFile gz = gzopen(s.Path("torv/iot1.body").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
  WriteFile(s.Path("torv/iot1.meta"),
            R"({"data_type":"iot","zorid":"7001","newwork":"4g","x_habitat":"H1-C2-20240101","uuid":"u1"})");
  s.Start();
  ASSERT_TRUE(Eventually([&] { return !fs::exists(s.Path("torv/iot1.meta")); }, std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(s.Path("torv/iot1.body")));

  auto row = s.Db().QueryRow("SELECT count(*) n, MAX(zorid) zorid, MAX(category) category, MAX(type) type, "
                             "MAX(network) network, MAX(biotope) biotope, MAX(props) props FROM sensor");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str("n"), "1");
  EXPECT_EQ(row->Str("zorid"), "7001");
  EXPECT_EQ(row->Str("category"), "SaiTong");
  EXPECT_EQ(row->Str("type"), "soil-sensor");
  EXPECT_EQ(row->Str("network"), "4g");
  EXPECT_EQ(row->Str("biotope"), "H1-C2-20240101");
  EXPECT_EQ(row->Str("props"), R"({"土壤氮传感器":"12","土壤湿度":0})");  // replaced whole by the last record

  std::vector<std::string> logs = LogProps(s, 7001);
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{R"({"土壤氮传感器":"12","土壤湿度":0})", R"({"土壤温度":"21.5","土壤湿度":"25.3"})",
                                            R"({"土壤温度":"30"})"}));

  std::string token = s.Login();
  boost::json::value h = s.Get("/api/ui/sensor?t=" + token + "&type=x&detail=1&zorid=7001").Json();
  EXPECT_EQ(h.at("data").at("total"), 3);
  boost::json::value item = FindItem(s, token, "soil-sensor", 7001);
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item.at("土壤湿度"), 0);
  EXPECT_EQ(item.at("土壤氮传感器"), "12");
}

// A broker of our own on a free loopback port; killed with the fixture.
class Broker {
 public:
  Broker(const std::string& dir) : port_(e2e::FreePort()) {
    std::string conf = dir + "/mosquitto.conf";
    WriteFile(conf, "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    pid_ = Run({"/usr/sbin/mosquitto", "-c", conf}, dir + "/mosquitto.log");
  }
  ~Broker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  bool ok() const { return pid_ > 0; }

  // mosquitto_pub at QoS 1 (retained unless told otherwise), retrying while the broker is
  // still starting.
  bool Publish(const std::string& topic, const std::string& payload, const std::string& log, bool retain = true) {
    return Eventually(
        [&] {
          std::vector<std::string> args{"/usr/bin/mosquitto_pub", "-p", std::to_string(port_), "-q", "1", "-t", topic,
                                        "-m", payload};
          if (retain) args.push_back("-r");
          pid_t p = Run(args, log);
          int st = 0;
          return p > 0 && ::waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        },
        std::chrono::seconds(30));
  }

  static pid_t Run(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(Sensors, PublishedReadingReachesTheApi) {
  ASSERT_TRUE(fs::exists("/usr/sbin/mosquitto")) << "scripts/deps installs mosquitto";
  // The Debian interpreter carries python3-paho-mqtt and starts fastest; the client also
  // finds the package from other interpreters on PATH.
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", ("/usr/bin:" + saved).c_str(), 1);

  Service::Options o;
  o.start = false;
  std::string dir = (fs::temp_directory_path() / ("ranvel_broker_" + sys::RandomHex(4))).string();
  fs::create_directories(dir);
  Broker broker(dir);
  ASSERT_TRUE(broker.ok());
  o.overrides["mqtt_url"] = "tcp://127.0.0.1:" + std::to_string(broker.port());
  Service s(o);
  fs::copy_file(e2e::SourceDir() + "/tools/mqttclient.py", s.Path("mqttclient.py"));
  // Retained: delivered whenever the client subscribes, however long it takes to start.
  ASSERT_TRUE(broker.Publish("field/up/gw1/st9", R"({"airT":215,"vbat":"3600","pm25":12})", dir + "/pub.log"));
  // Blanks in the payload, inside and outside a text: stored all the same.
  ASSERT_TRUE(broker.Publish("field/up/gw1/st8", R"({ "airT": 215, "posiSta": "A 1" })", dir + "/pub.log"));
  s.Start();

  std::string token = s.Login();
  boost::json::value item = AwaitItem(s, token, "air-sensor", Fnv("st9_2"), std::chrono::seconds(90));
  ASSERT_TRUE(item.is_object()) << s.AllLogs();
  EXPECT_EQ(item.at("name"), "st9_2");
  EXPECT_EQ(item.at("空气温度"), 21.5);
  EXPECT_EQ(item.at("电池电压"), 3.6);
  EXPECT_EQ(item.at("PM2.5"), 12);
  item = AwaitItem(s, token, "air-sensor", Fnv("st8_2"), std::chrono::seconds(30));
  ASSERT_TRUE(item.is_object()) << s.AllLogs();
  EXPECT_EQ(item.at("空气温度"), 21.5);
  EXPECT_EQ(item.at("定位状态"), "A 1");

  std::string logs = s.AllLogs();
  EXPECT_NE(logs.find("start mqtt client"), std::string::npos);
  EXPECT_EQ(logs.find("mqtt client not started"), std::string::npos);

  // The client goes away with the service.
  size_t at = logs.find("start mqtt client");
  size_t p = logs.find("pid: ", at);
  ASSERT_NE(p, std::string::npos);
  pid_t client = static_cast<pid_t>(std::stol(logs.substr(p + 5)));
  ASSERT_FALSE(Gone(client));
  s.Stop();
  EXPECT_TRUE(Eventually([&] { return Gone(client); }, std::chrono::seconds(20)));

  // Published while the service is down, not retained: the broker keeps it for the client's
  // session and delivers it after the restart.
  ASSERT_TRUE(broker.Publish("field/up/gw1/st7", R"({"airT":100})", dir + "/pub.log", false));
  s.Start();
  ::setenv("PATH", saved.c_str(), 1);
  token = s.Login();
  item = AwaitItem(s, token, "air-sensor", Fnv("st7_2"), std::chrono::seconds(90));
  ASSERT_TRUE(item.is_object()) << s.AllLogs();
  EXPECT_EQ(item.at("空气温度"), 10);
  // The resumed session did not replay the retained messages as new readings.
  auto replays = s.Db().QueryRow("SELECT COUNT(*) AS n FROM sensor_log WHERE zorid=?", {Fnv("st9_2")});
  ASSERT_TRUE(replays);
  EXPECT_EQ(replays->Int("n"), 1);
  fs::remove_all(dir);
}

// The pid of the mqtt client the nth "start mqtt client" record of logs names (0: the first),
// or -1.
pid_t ClientPid(const std::string& logs, int nth = 0) {
  size_t at = logs.find("start mqtt client");
  for (int i = 0; i < nth && at != std::string::npos; ++i) at = logs.find("start mqtt client", at + 1);
  if (at == std::string::npos) return -1;
  size_t p = logs.find("pid: ", at);
  return p == std::string::npos ? -1 : static_cast<pid_t>(std::stol(logs.substr(p + 5)));
}

TEST(Sensors, ClientFollowsTheSensorFilesLeaseUnderTheSharedClientId) {
  E2E_SKIP_IN_CLUSTER("places its two binaries itself");
  ASSERT_TRUE(fs::exists("/usr/sbin/mosquitto")) << "scripts/deps installs mosquitto";
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", ("/usr/bin:" + saved).c_str(), 1);

  std::string dir = (fs::temp_directory_path() / ("ranvel_broker_" + sys::RandomHex(4))).string();
  fs::create_directories(dir);
  Broker broker(dir);
  ASSERT_TRUE(broker.ok());
  const std::string client_id = "ranvel-e2e-" + sys::RandomHex(4);
  auto options = [&](const char* instance, const Service* peer) {
    Service::Options o;
    o.start = false;
    o.peer = peer;
    o.overrides["mqtt_url"] = "tcp://127.0.0.1:" + std::to_string(broker.port());
    o.extra_yaml = std::string("cluster:\n  instance: ") + instance + "\n  lease_seconds: 3\n  mqtt_client_id: " +
                   client_id + "\n";
    return o;
  };
  Service a(options("mq-a", nullptr));
  fs::copy_file(e2e::SourceDir() + "/tools/mqttclient.py", a.Path("mqttclient.py"));  // shared by both
  ASSERT_TRUE(broker.Publish("field/up/gw1/st9", R"({"airT":215})", dir + "/pub.log"));
  a.Start();
  Service b(options("mq-b", &a));
  b.Start();
  std::string token = a.Login();
  ASSERT_TRUE(AwaitItem(a, token, "air-sensor", Fnv("st9_2"), std::chrono::seconds(90)).is_object())
      << a.AllLogs();
  const pid_t client_a = ClientPid(a.AllLogs());
  ASSERT_GT(client_a, 0);
  EXPECT_EQ(ClientPid(b.AllLogs()), -1);  // the standby runs none

  // The lease goes to no instance for now: a holds it no longer, while it stays alive. Its
  // client must go, and the session keeps what is published meanwhile.
  a.Db().Exec("UPDATE worker_lease SET owner = 'elsewhere', expires = UTC_TIMESTAMP(3) + INTERVAL 1 HOUR "
              "WHERE name = 'sensor_files'");
  EXPECT_TRUE(Eventually([&] { return Gone(client_a); }, std::chrono::seconds(20))) << a.AllLogs();
  EXPECT_TRUE(a.Running());
  EXPECT_FALSE(Gone(a.Pid()));
  // The keeper logs the stop after it has reaped the client, so the record may trail the exit.
  EXPECT_TRUE(Eventually([&] { return a.AllLogs().find("mqtt client stopped") != std::string::npos; },
                         std::chrono::seconds(10)))
      << a.AllLogs();
  ASSERT_TRUE(broker.Publish("field/up/gw1/st6", R"({"airT":60})", dir + "/pub.log", false));

  // b takes it: its client resumes the one session and gets the message queued there.
  a.Db().Exec("UPDATE worker_lease SET owner = 'mq-b' WHERE name = 'sensor_files'");
  boost::json::value item = AwaitItem(a, token, "air-sensor", Fnv("st6_2"), std::chrono::seconds(60));
  ASSERT_TRUE(item.is_object()) << b.AllLogs();
  EXPECT_EQ(item.at("空气温度"), 6);
  const pid_t client_b = ClientPid(b.AllLogs());
  ASSERT_GT(client_b, 0);
  EXPECT_FALSE(Gone(client_b));
  EXPECT_EQ(ClientPid(a.AllLogs(), 1), -1);  // a did not start another
  EXPECT_NE(b.Stderr().find("session present: True"), std::string::npos) << b.Stderr();
  ASSERT_TRUE(broker.Publish("field/up/gw1/st7", R"({"airT":70})", dir + "/pub.log", false));
  ASSERT_TRUE(AwaitItem(a, token, "air-sensor", Fnv("st7_2"), std::chrono::seconds(60)).is_object());
  for (const char* zorid_of : {"st9_2", "st6_2", "st7_2"}) {
    auto n = a.Db().QueryRow("SELECT COUNT(*) AS n FROM sensor_log WHERE zorid=?", {Fnv(zorid_of)});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Int("n"), 1) << zorid_of;
  }
  // Both clients connected under the configured id, none under the per-host default.
  std::ifstream in(dir + "/mosquitto.log");
  std::stringstream broker_log;
  broker_log << in.rdbuf();
  EXPECT_NE(broker_log.str().find(" as " + client_id + " "), std::string::npos) << broker_log.str();
  EXPECT_EQ(broker_log.str().find(" as ranvel-sensor-"), std::string::npos) << broker_log.str();
  ::setenv("PATH", saved.c_str(), 1);
  b.Stop();
  a.Stop();
  fs::remove_all(dir);
}

// Writes a gzip body of the marker record and then n bytes from fill(i) (in 1 MiB steps).
void WriteStream(const std::string& path, size_t n, const std::function<char(size_t)>& fill) {
  gzFile gz = gzopen(path.c_str(), "wb1");
  ASSERT_NE(gz, nullptr);
  const std::string marker = StreamRecord("SaiTong");
  ASSERT_EQ(gzwrite(gz, marker.data(), static_cast<unsigned>(marker.size())), static_cast<int>(marker.size()));
  std::string chunk;
  for (size_t done = 0; done < n;) {
    chunk.clear();
    for (size_t i = 0; i < (1u << 20) && done < n; ++i, ++done) chunk.push_back(fill(done));
    ASSERT_EQ(gzwrite(gz, chunk.data(), static_cast<unsigned>(chunk.size())), static_cast<int>(chunk.size()));
  }
  ASSERT_EQ(gzclose(gz), Z_OK);
}

// Peak resident memory of a process, in bytes (VmHWM).
int64_t PeakRss(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(Sensors, RecordStreamsPastTheirUnpackLimitsGoToFailedWithoutTouchingTmp) {
  Service::Options o;
  o.start = false;
  o.extra_yaml = "ingest:\n  max_unpacked_bytes: 8388608\n";  // 8 MiB
  Service s(o);
  // Over the size limit at a low ratio (about 2:1), and a bomb far past 200:1 (64 MiB of zeros).
  uint32_t x = 1;
  WriteStream(s.Path("torv/big.body"), 9u << 20, [&](size_t) {
    x = x * 1103515245 + 12345;
    return static_cast<char>('a' + (x >> 16) % 26);
  });
  WriteStream(s.Path("torv/bomb.body"), 64u << 20, [](size_t) { return '\0'; });
  const std::string meta = R"({"data_type":"iot","zorid":"7001","newwork":"4g","x_habitat":"H1-C2-20240101","uuid":"u1"})";
  WriteFile(s.Path("torv/big.meta"), meta);
  WriteFile(s.Path("torv/bomb.meta"), meta);
  // $TMPDIR as the binary is started with it: nothing may land there (nor in /tmp).
  const std::string tmpdir = s.Path("tmpdir");
  fs::create_directories(tmpdir);
  const char* old = std::getenv("TMPDIR");
  const std::string old_tmpdir = old ? old : "";
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  s.Start();
  if (old) ::setenv("TMPDIR", old_tmpdir.c_str(), 1); else ::unsetenv("TMPDIR");

  ASSERT_TRUE(Eventually([&] {
    return !fs::exists(s.Path("torv/big.meta")) && !fs::exists(s.Path("torv/bomb.meta"));
  }, std::chrono::seconds(60)));
  std::vector<std::string> failed;
  for (const auto& e : fs::directory_iterator(s.Path("download/failed"))) {
    const std::string name = e.path().filename().string();
    failed.push_back(name.substr(name.find('-') + 1));
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"big.body", "big.meta", "bomb.body", "bomb.meta"}));
  EXPECT_TRUE(fs::is_empty(s.Path("torv")));
  EXPECT_TRUE(fs::is_empty(tmpdir));
  EXPECT_FALSE(fs::exists("/tmp/big"));
  EXPECT_FALSE(fs::exists("/tmp/bomb"));
  const int64_t peak = PeakRss(s.Pid());
  std::cout << "[ figures  ] peak RSS after the two streams: " << peak / 1024 << " KiB\n";
  EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the shadow memory and the quarantine of freed blocks make the figure
  // say nothing about the service (about 100 MB there): it is only printed.
  EXPECT_LT(peak, int64_t{64} << 20);
#endif
  const std::string logs = s.AllLogs();
  EXPECT_NE(logs.find("record stream big moved to"), std::string::npos);
  EXPECT_NE(logs.find("unpacks to more than 8388608 bytes"), std::string::npos);
  EXPECT_NE(logs.find("record stream bomb moved to"), std::string::npos);
  EXPECT_NE(logs.find("200 times its compressed size"), std::string::npos);
  EXPECT_EQ(s.Db().QueryRow("SELECT count(*) n FROM sensor_log")->Int("n"), 0);

  // The work directories: one per instance (two in cluster mode), private, and empty between
  // streams.
  std::vector<fs::path> work;
  for (const auto& e : fs::directory_iterator(s.Path("download/work"))) work.push_back(e.path());
  ASSERT_EQ(work.size(), s.Twin() ? 2u : 1u);
  for (const fs::path& w : work) {
    EXPECT_EQ(fs::status(w).permissions() & fs::perms::all, fs::perms::owner_all) << w;
    EXPECT_TRUE(fs::is_empty(w)) << w;
  }

  // A sound stream after them is stored as ever.
  std::string data = StreamRecord("SaiTong") + StreamRecord(R"({"soilH":253})");
  gzFile gz = gzopen(s.Path("torv/ok.body").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
  WriteFile(s.Path("torv/ok.meta"), meta);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(s.Path("torv/ok.meta")); }, std::chrono::seconds(60)));
  EXPECT_EQ(s.Db().QueryRow("SELECT count(*) n FROM sensor_log")->Int("n"), 1);
}

}  // namespace
