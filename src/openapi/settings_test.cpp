// The two settings files and the settings endpoints, driven in process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>

#include "base/tokens.h"
#include "kelog/kelog.h"
#include "kelog/kelog_testing.h"
#include "openapi/api_ui_settings_basic.h"
#include "openapi/api_ui_settings_openapi.h"
#include "openapi/settings_files.h"
#include "openapi/testing/fake_partner.h"
#include "openapi/testing/silent_listener.h"
#include "ruta/json.h"
#include "support/endpoint_call.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;
using openapi_testing::FakePartner;

// Each Dir is a fresh directory under the system temporary directory, with a random hex suffix so
// concurrent runs do not share files. Its destructor deletes it and everything in it.
class Dir {
 public:
  Dir() : path_((fs::temp_directory_path() / ("settings_test_" + sys::RandomHex(6))).string()) {
    fs::create_directories(path_);
  }
  ~Dir() {
    std::error_code ec;
    // Uses the error_code overload so a failed removal is ignored and never throws out of a
    // destructor.
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Binary mode writes the bytes unchanged. The default open mode truncates an existing file, so
// each call replaces the whole content.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every case reuses one path. "missing" is the only case that reads as nullopt. A case that does
// not decode must raise instead of answering empty.
TEST(OpenapiFile, ReadTable) {
  Dir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool readable;
    bool decodes;
    openapi::cfgOpenapi want;
  };
  const Case cases[] = {
      {"missing", nullptr, false, true, {}},
      {"empty", "", true, true, {}},
      {"all", "station_hb: http://a/1\nircam_hb: 'http://b/2'\nircam_data: \"c\"\niot_hb: d\niot_data: e\n", true, true,
       {"http://a/1", "http://b/2", "c", "d", "e"}},
      {"partial, null, number, unknown key", "ircam_hb:\nircam_data: 8080\nother: [1]\n", true, true,
       {"", "", "8080", "", ""}},
      {"not a mapping", "- a\n- b\n", true, false, {}},
      {"a scalar document", "hello", true, false, {}},
      {"a list value", "station_hb: [a]\n", true, false, {}},
      {"not YAML", "station_hb: [open\n", true, false, {}},
      {"bad mapping", "station_hb: a: b\n", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("openapi.yaml");
    // Clears the file left by the previous case, so a case with null content sees no file at all.
    fs::remove(path);
    if (c.content) WriteText(path, c.content);
    if (!c.decodes) {
      // These cases have readable text, so Slurp succeeds. The throw must come from decoding.
      EXPECT_THROW(openapi::ReadOpenapiCfg(path), kelog::Error);
      continue;
    }
    std::optional<openapi::cfgOpenapi> got = openapi::ReadOpenapiCfg(path);
    // For "partial, null, number, unknown key", `ircam_hb:` is null and clears the field to "".
    // The plain scalar 8080 is kept as the text "8080". `other: [1]` is never looked up, so its
    // list does not raise.
    ASSERT_EQ(got.has_value(), c.readable);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // A directory in the file's place cannot be read: no URLs, no failure.
  fs::create_directories(dir.File("dir.yaml"));
  EXPECT_FALSE(openapi::ReadOpenapiCfg(dir.File("dir.yaml")).has_value());
}

TEST(OpenapiFile, WriteKeepsOrderAndRoundTrips) {
  Dir dir;
  std::string path = dir.File("openapi.yaml");
  // The old content is longer than the new file. Any tail left over after an in-place overwrite
  // would break the round trip below.
  WriteText(path, "old content that is longer than what follows, and more, and more\n");
  // Each value would change meaning if written bare in YAML: '#', a leading blank with ": ", both
  // quote kinds, non-ASCII, and the empty string. The round trip therefore shows the emitter
  // quotes them.
  openapi::cfgOpenapi c{"http://h:1/a?x=1&y=#2", "", "  lead: colon", "'quoted' \"both\"", "中文"};
  openapi::WriteOpenapiCfg(path, c);
  std::string text = ReadText(path);
  // None of the values contains a key name, so each find lands on the key itself.
  size_t a = text.find("station_hb"), b = text.find("ircam_hb"), d = text.find("ircam_data"),
         e = text.find("iot_hb"), f = text.find("iot_data");
  // npos is the largest size_t, so a missing earlier key already makes the ordering check fail.
  // Only the last key needs this explicit check.
  ASSERT_NE(f, std::string::npos) << text;
  EXPECT_TRUE(a < b && b < d && d < e && e < f) << text;
  EXPECT_EQ(openapi::ReadOpenapiCfg(path), c);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can be read only by setting it, so the test sets it to 0 and then restores the value
  // it got back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // Expects 0666 less the umask bits, so a umask of 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // The JSON keeps the declared key order, escapes the double quotes, and writes the non-ASCII
  // text as raw UTF-8.
  EXPECT_EQ(ruta::WriteJson(openapi::OpenapiCfgJson(c)),
            R"({"station_hb":"http://h:1/a?x=1&y=#2","ircam_hb":"","ircam_data":"  lead: colon",)"
            R"("iot_hb":"'quoted' \"both\"","iot_data":"中文"})");
}

// An absent `status` reads as 1 because the record starts at 1. An explicit null status reads as
// 0. A quoted "1" carries the "!" tag and counts as text, so it raises, like "on" or "1.5".
TEST(MonitorFile, ReadTable) {
  Dir dir;
  struct Case {
    const char* name;
    const char* content;
    bool decodes;
    openapi::basicCfg want;
  };
  const Case cases[] = {
      {"no status reads as on", "name: n1\naddr: 10.0.0.1:9/x\n", true, {"n1", "10.0.0.1:9/x", 1}},
      {"empty file reads as on", "", true, {"", "", 1}},
      {"off", "name: n\naddr: a\nstatus: 0\n", true, {"n", "a", 0}},
      {"null status", "status:\n", true, {"", "", 0}},
      {"other number", "status: 7\n", true, {"", "", 7}},
      {"quoted status is a text", "status: \"1\"\n", false, {}},
      {"status not a number", "status: on\n", false, {}},
      {"status a fraction", "status: 1.5\n", false, {}},
      {"name a mapping", "name: {a: 1}\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("monitor.yaml");
    // WriteText truncates the file, so each case starts from its own content without removing the
    // file first.
    WriteText(path, c.content);
    if (!c.decodes) {
      EXPECT_THROW(openapi::ReadMonitorCfg(path), kelog::Error);
      continue;
    }
    std::optional<openapi::basicCfg> got = openapi::ReadMonitorCfg(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // A missing file gives nullopt, not an exception.
  EXPECT_FALSE(openapi::ReadMonitorCfg(dir.File("absent.yaml")).has_value());
}

TEST(MonitorFile, WriteRoundTrips) {
  Dir dir;
  std::string path = dir.File("monitor.yaml");
  // Covers a negative status, an empty name and address, and texts with ": " and a leading '#'
  // that must be quoted to survive the round trip.
  for (const openapi::basicCfg& c : {openapi::basicCfg{"站点 A", "host:80/path", 0},
                                     openapi::basicCfg{"", "", 1}, openapi::basicCfg{"x: y", "#z", -3}}) {
    SCOPED_TRACE(c.name);
    openapi::WriteMonitorCfg(path, c);
    EXPECT_EQ(openapi::ReadMonitorCfg(path), c);
    std::string text = ReadText(path);
    EXPECT_LT(text.find("name"), text.find("addr"));
    EXPECT_LT(text.find("addr"), text.find("status"));
  }
  // The JSON keys follow the declared order name, addr, status, and status stays a number.
  EXPECT_EQ(ruta::WriteJson(openapi::MonitorCfgJson({"n", "a", 1})), R"({"name":"n","addr":"a","status":1})");
}

// Endpoint fixture: a token, scratch files, a captured log.
class SettingsEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tokens are checked against the fake clock, so the token made below stays valid however long
    // a test takes.
    base::InitTokens(&clock_, false);
    token_ = base::genToken("ranger", "护林员", "admin").token;
    topenapi_.file = dir_.File("openapi.yaml");
    basic_.file = dir_.File("monitor.yaml");
    // The tool path is inside the scratch directory. No file exists there unless a test writes a
    // script to it.
    basic_.tool = dir_.File("taral");
    // The fake partners listen on loopback.
    topenapi_.outbound.allow_private = true;
    basic_.outbound.allow_private = true;
    // Log output goes to the capture handler until TearDown passes nullptr to Setup.
    capture_ = std::make_shared<kelog_testing::CaptureHandler>();
    kelog::Setup(capture_);
  }
  void TearDown() override { kelog::Setup(nullptr); }

  // GET carries the form in the query string after the token. Every other method sends the form as
  // the body, with only the token in the query.
  template <class Endpoint>
  boost::json::value Call(Endpoint& e, const std::string& method, const std::string& form) {
    if (method == "GET") return support::ReplyJson(support::Serve(e, method, "/x?t=" + token_ + "&" + form));
    return support::ReplyJson(support::Serve(e, method, "/x?t=" + token_, form));
  }

  // Each captured log item is flushed to its final text so a test can search it.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    for (const auto& item : capture_->Items()) out.push_back(kelog_testing::Flushed(item));
    return out;
  }

  sys::FakeClock clock_;
  std::string token_;
  Dir dir_;
  openapi::apiTsetting topenapi_;
  openapi::apiBsetting basic_;
  std::shared_ptr<kelog_testing::CaptureHandler> capture_;
};

// Each SilentListener accepts the connection but never answers, so every probe waits out the 200
// ms time-out. Run one after another, the five probes would take about 1000 ms, while the 700 ms
// bound leaves room only for probes that overlap.
TEST_F(SettingsEndpoints, OpenapiProbesRunSideBySide) {
  // Five addresses that never answer: the request takes one time-out, not five.
  std::vector<std::unique_ptr<openapi_testing::SilentListener>> silent;
  std::string form;
  for (const char* key : {"station_hb", "ircam_hb", "ircam_data", "iot_hb", "iot_data"}) {
    silent.push_back(std::make_unique<openapi_testing::SilentListener>());
    form += std::string(form.empty() ? "" : "&") + key + "=" + silent.back()->Address();
  }
  topenapi_.probe_timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  boost::json::value v = Call(topenapi_, "POST", form);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(v.at("code").as_int64(), 503);
  EXPECT_LT(took, std::chrono::milliseconds(700));
  // One failed probe is enough to keep the file from being written.
  EXPECT_FALSE(fs::exists(topenapi_.file));
  const boost::json::object& data = v.at("data").as_object();
  // Fifteen entries: for each of the five keys, the text as given, `<key>_val` and `<key>_err`.
  EXPECT_EQ(data.size(), 15u);
  // `_err` is 0 for a probe that failed. The next test shows it is 1 for a probe that passed or
  // for a key with no address.
  EXPECT_EQ(data.at("iot_data_err").as_int64(), 0);
  EXPECT_EQ(data.at("iot_data_val").as_string(), "http://" + silent.back()->Address());
}

TEST_F(SettingsEndpoints, OpenapiKeepsWhatWasGivenAndSavesTheProbedForm) {
  FakePartner site;
  site.On("/hb", 200, "");
  std::string host = "127.0.0.1:" + std::to_string(site.Port());
  boost::json::value v = Call(topenapi_, "POST", "station_hb=%20" + host + "/hb%09&ircam_hb=https%3A%2F%2F" + host +
                                                     "/tls&iot_hb=%20");
  // The blank-only address is stripped to "" and the probe of "http://" fails; https fails
  // against a plain server.
  ASSERT_EQ(v.at("code").as_int64(), 503) << v;
  // Here station_hb passes, the https probe against a plain server fails, and iot_hb (only a
  // blank) trims to an empty host and fails. ircam_data was not sent, so it stays "" with err 1.
  const boost::json::object& d = v.at("data").as_object();
  std::vector<std::string> keys;
  for (const auto& m : d) keys.emplace_back(m.key());
  // The reply's keys come out in sorted byte order.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The reply echoes the text exactly as given, blanks included. `_val` holds the trimmed form
  // with the scheme added.
  EXPECT_EQ(d.at("station_hb").as_string(), " " + host + "/hb\t");
  EXPECT_EQ(d.at("station_hb_val").as_string(), "http://" + host + "/hb");
  EXPECT_EQ(d.at("station_hb_err").as_int64(), 1);
  EXPECT_EQ(d.at("ircam_hb_val").as_string(), "https://" + host + "/tls");
  EXPECT_EQ(d.at("ircam_hb_err").as_int64(), 0);
  EXPECT_EQ(d.at("iot_hb").as_string(), " ");
  EXPECT_EQ(d.at("iot_hb_val").as_string(), "http://");
  EXPECT_EQ(d.at("iot_hb_err").as_int64(), 0);
  EXPECT_EQ(d.at("ircam_data").as_string(), "");
  EXPECT_EQ(d.at("ircam_data_err").as_int64(), 1);

  // Only station_hb is sent. Keys that are left out are empty and need no probe, so every probe
  // passes and the file is written.
  v = Call(topenapi_, "POST", "station_hb=%20" + host + "/hb%09");
  ASSERT_EQ(v.at("code").as_int64(), 200) << v;
  EXPECT_EQ(v.at("message").as_string(), "ok");
  EXPECT_TRUE(v.at("data").is_null());
  // The file stores the probed `_val` form, not the raw text with its space and tab.
  EXPECT_EQ(openapi::ReadOpenapiCfg(topenapi_.file), (openapi::cfgOpenapi{"http://" + host + "/hb", "", "", "", ""}));
}

TEST_F(SettingsEndpoints, BasicRunsTheToolAndLogsItsOutput) {
  // The script prints its arguments to stdout and a line to stderr, so the log shows which
  // arguments the tool received and that both streams are captured.
  WriteText(basic_.tool, "#!/bin/sh\necho \"tool got $*\"\necho warn >&2\n");
  // Sets the permissions to exactly owner read, write and execute, which lets the script run.
  fs::permissions(basic_.tool, fs::perms::owner_all);
  // The address is empty, so nothing is probed and the settings are saved directly.
  boost::json::value v = Call(basic_, "POST", "name=n&addr=&status=1");
  ASSERT_EQ(v.at("code").as_int64(), 200) << v;
  EXPECT_EQ(openapi::ReadMonitorCfg(basic_.file), (openapi::basicCfg{"n", "", 1}));
  std::vector<std::string> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  // Both streams of the tool, in the order written.
  size_t out = logs[0].find("配置监控地址执行命令返回:[tool got start\n");
  EXPECT_NE(out, std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("warn", out), std::string::npos) << logs[0];
}

TEST_F(SettingsEndpoints, BasicToolKilledAtItsBoundsSaysSoInTheReply) {
  // The limits are 200 ms of run time and 64 bytes of output. Each case below breaks exactly one
  // of them.
  basic_.tool_limits = {std::chrono::milliseconds(200), 64};
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"#!/bin/sh\necho waiting\nexec sleep 1000\n", "killed: still running after 200 ms"},
      {"#!/bin/sh\nexec yes\n", "killed: output over 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Counts the log entries so far, so each case can check that it adds exactly one.
    const size_t logged = Logs().size();
    WriteText(basic_.tool, c.script);
    fs::permissions(basic_.tool, fs::perms::owner_all);
    boost::json::value v = Call(basic_, "POST", "name=n&addr=&status=1");
    ASSERT_EQ(v.at("code").as_int64(), 200) << v;
    EXPECT_EQ(v.at("message").as_string(), "ok");
    // When the tool is killed, the reply still says "ok" and carries the reason in data.tool. The
    // settings are saved all the same.
    EXPECT_EQ(ruta::WriteJson(v.at("data")), std::string(R"({"tool":")") + c.want + "\"}");
    EXPECT_EQ(openapi::ReadMonitorCfg(basic_.file), (openapi::basicCfg{"n", "", 1}));
    std::vector<std::string> logs = Logs();
    ASSERT_EQ(logs.size(), logged + 1);
    EXPECT_NE(logs.back().find(c.want), std::string::npos) << logs.back();
  }
  // A tool that ends in time answers as before: data null.
  WriteText(basic_.tool, "#!/bin/sh\necho fine\n");
  // With no address in the form, only the tool runs. It ends normally, so data is null.
  EXPECT_TRUE(Call(basic_, "POST", "name=n&status=1").at("data").is_null());
}

TEST_F(SettingsEndpoints, BasicToolFailureStillAnswersOk) {
  // No tool at the path: logged with empty output, the settings are saved all the same.
  boost::json::value v = Call(basic_, "POST", "name=n&status=0");
  ASSERT_EQ(v.at("code").as_int64(), 200) << v;
  EXPECT_EQ(openapi::ReadMonitorCfg(basic_.file), (openapi::basicCfg{"n", "", 0}));
  std::vector<std::string> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  // The log entry shows the empty output and names the tool path that was tried.
  EXPECT_NE(logs[0].find("配置监控地址执行命令返回:[]"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find(basic_.tool), std::string::npos) << logs[0];
}

TEST_F(SettingsEndpoints, BasicFailedProbeSavesNothingAndRunsNothing) {
  WriteText(basic_.tool, "#!/bin/sh\necho ran\n");
  fs::permissions(basic_.tool, fs::perms::owner_all);
  // Seeds the old settings so the check at the end can show the file was left untouched.
  WriteText(basic_.file, "name: old\naddr: old\nstatus: 1\n");
  FakePartner site;
  site.On("/gone", 404, "");
  std::string addr = "127.0.0.1:" + std::to_string(site.Port()) + "/gone";
  boost::json::value v = Call(basic_, "POST", "name=new&addr=%20" + addr + "&status=0");
  ASSERT_EQ(v.at("code").as_int64(), 503) << v;
  EXPECT_EQ(v.at("message").as_string(), "error");
  // The reply echoes name and the probed addr with its err. It has no status entry.
  EXPECT_EQ(ruta::WriteJson(v.at("data")), R"({"addr":"http://)" + addr + R"(","addr_err":0,"name":"new"})");
  // The raw text is compared, so the file was not even rewritten with the same values.
  EXPECT_EQ(ReadText(basic_.file), "name: old\naddr: old\nstatus: 1\n");
  // No log entry means the tool never ran.
  EXPECT_TRUE(Logs().empty());
}

TEST_F(SettingsEndpoints, TheDefaultRuleRefusesALoopbackPartnerWithoutReachingIt) {
  topenapi_.outbound = {};
  basic_.outbound = {};
  FakePartner site;
  site.On("/hb", 200, "");
  const std::string host = "127.0.0.1:" + std::to_string(site.Port());
  const std::string why = "127.0.0.1: loopback address (allowed only with outbound.allow_private)";

  boost::json::value v = Call(topenapi_, "POST", "station_hb=" + host + "/hb&iot_hb=");
  ASSERT_EQ(v.at("code").as_int64(), 503) << v;
  const boost::json::object& d = v.at("data").as_object();
  // A refused address counts as a failed probe, and the reason goes under `<key>_refused`. iot_hb
  // is empty, so there is nothing to refuse and it has no such entry.
  EXPECT_EQ(d.at("station_hb_err").as_int64(), 0);
  EXPECT_EQ(d.at("station_hb_refused").as_string(), why);
  EXPECT_FALSE(d.contains("iot_hb_refused"));
  EXPECT_EQ(d.size(), 16u);  // the fifteen results and the one refusal
  EXPECT_FALSE(fs::exists(topenapi_.file));

  WriteText(basic_.tool, "#!/bin/sh\necho ran\n");
  fs::permissions(basic_.tool, fs::perms::owner_all);
  v = Call(basic_, "POST", "name=n&addr=" + host + "/hb&status=1");
  ASSERT_EQ(v.at("code").as_int64(), 503) << v;
  EXPECT_EQ(ruta::WriteJson(v.at("data")),
            R"({"addr":"http://)" + host + R"(/hb","addr_err":0,"addr_refused":")" + why + R"(","name":"n"})");
  EXPECT_FALSE(fs::exists(basic_.file));
  // A count of 0 shows that the refusal is decided before any connection is made.
  EXPECT_EQ(site.Count("/hb"), 0u);  // neither request reached the partner
}

TEST_F(SettingsEndpoints, MethodsAndTokens) {
  // PUT, DELETE and PATCH get 405 from both endpoints, with data null.
  for (const char* m : {"PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(m);
    for (bool basic : {false, true}) {
      boost::json::value v = basic ? Call(basic_, m, "") : Call(topenapi_, m, "");
      EXPECT_EQ(v.at("code").as_int64(), 405);
      EXPECT_EQ(v.at("message").as_string(), "Method Not Allowed");
      EXPECT_TRUE(v.at("data").is_null());
    }
  }
  // An unknown token is answered 401 before anything is probed or written.
  token_ = "nope";
  boost::json::value v = Call(topenapi_, "POST", "");
  EXPECT_EQ(v.at("code").as_int64(), 401);
  EXPECT_EQ(v.at("message").as_string(), "用户token失效");
  EXPECT_FALSE(fs::exists(topenapi_.file));
}

TEST_F(SettingsEndpoints, StoredFileThatDoesNotDecodeIsAnInternalError) {
  // The stored URL file is a list, not a mapping, and the stored status "on" is not an integer.
  // Both make the reader raise, and GET turns that into code -1.
  WriteText(topenapi_.file, "- not\n- a map\n");
  WriteText(basic_.file, "status: on\n");
  for (bool basic : {false, true}) {
    boost::json::value v = basic ? Call(basic_, "GET", "") : Call(topenapi_, "GET", "");
    EXPECT_EQ(v.at("code").as_int64(), -1) << v;
    EXPECT_EQ(v.at("message").as_string(), "internal server error");
  }
}

}  // namespace
