// Message bodies, the reply rule, the progress mark, the address probe and the program
// runner of the open-API forwarder and its settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include <boost/json/parse.hpp>

#include "http/client.h"
#include "kelog/error.h"
#include "openapi/check_url.h"
#include "openapi/messages.h"
#include "openapi/monitor_tool.h"
#include "openapi/partner.h"
#include "openapi/progress.h"
#include "openapi/testing/fake_partner.h"
#include "openapi/testing/silent_listener.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "sys/crypto.h"

namespace {

// The fakes of these tests listen on loopback, which partner requests may reach only when allowed.
const http::OutboundRule kLoopbackAllowed{true};

namespace fs = std::filesystem;
using openapi_testing::FakePartner;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The file is written in binary so the bytes land exactly as given, and the temporary stream
// closes at the end of the statement.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// umask can only be read by setting it, so it is set to 0 and put back at once.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(ToInt64, Table) {
  struct Case {
    const char* json;  // nullptr: no value
    int64_t want;
  };
  // Traces: "87.9" truncates to 87, and "1e300" saturates at kMax. "18446744073709551615" parses
  // as an unsigned value above int64 and saturates too. The text "9223372036854775808" overflows
  // in ParseBase10 and gives 0, unlike the same number unquoted. " 12", "12.5" and "0x10" are not
  // whole base-10 texts.
  const Case cases[] = {
      {"32000", 32000},
      {"-7", -7},
      {"87.9", 87},
      {"-87.9", -87},
      {"0.999", 0},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"18446744073709551615", kMax},
      {"\"1200\"", 1200},
      {"\"+5\"", 5},
      {"\"-5\"", -5},
      {"\"+-5\"", 0},
      {"\"12.5\"", 0},
      {"\" 12\"", 0},
      {"\"12 \"", 0},
      {"\"\"", 0},
      {"\"0x10\"", 0},
      {"\"9223372036854775807\"", kMax},
      {"\"9223372036854775808\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(missing)");
    // A null pointer is what if_contains returns for an absent key, so it goes straight to toInt64
    // with nothing to parse.
    if (!c.json) {
      EXPECT_EQ(openapi::toInt64(nullptr), c.want);
      continue;
    }
    boost::json::value v = boost::json::parse(c.json);
    EXPECT_EQ(openapi::toInt64(&v), c.want);
  }
}

// Traces: "R01-C23-x" gives "C23", and diskUsed "1200" is read as a text number. power 87.9 is cut
// to 87, and the extra keys are not copied into the body.
TEST(Messages, CameraHeartbeatBody) {
  // 1714523400 s is 2024-05-01 08:30:00 in Asia/Shanghai; the milliseconds are dropped.
  boost::json::object props =
      boost::json::parse(
          R"({"type":"camera","habitat":"R01-C23-x","diskCap":32000,"diskUsed":"1200","power":87.9,"extra":1})")
          .as_object();
  EXPECT_EQ(openapi::MakeIrcamHb(props, 1714523400999).ToJson(),
            R"({"camera_code":"C23","comm_time":"2024-05-01 08:30:00","sd_space":32000,"sd_free_space":1200,"SOC":87})");
  // Missing or unreadable numbers are 0; HTML characters are escaped as Go's encoder does.
  boost::json::object bare = boost::json::parse(R"({"habitat":"R<1>-A&B"})").as_object();
  // Only habitat is given, so every number is 0. "R<1>-A&B" gives the code "A&B", with its &
  // escaped in the JSON.
  EXPECT_EQ(openapi::MakeIrcamHb(bare, 0).ToJson(),
            R"({"camera_code":"A\u0026B","comm_time":"1970-01-01 08:00:00","sd_space":0,"sd_free_space":0,"SOC":0})");
}

TEST(Messages, StationHeartbeatBody) {
  // The device id goes through std::to_string, so a 16-digit id keeps every digit in station_code.
  EXPECT_EQ(openapi::MakeStationHb(9007199254740993, 1714523400000).ToJson(),
            R"({"station_code":"9007199254740993","comm_time":"2024-05-01 08:30:00"})");
}

TEST(Messages, CameraCodeAndBadHabitats) {
  struct Case {
    const char* habitat;
    const char* want;  // nullptr: raises
  };
  // Traces: "-C9-" has its '-' at 0 and 3, giving "C9". "R01-C23" has no second '-', so the code
  // runs to the end. "R01" and "" have no '-' at all and raise.
  const Case cases[] = {
      {"R01-C23-x", "C23"}, {"R01-C23", "C23"}, {"R01-", ""}, {"-C9-", "C9"}, {"R01", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.habitat);
    if (c.want) {
      EXPECT_EQ(openapi::CameraCode(c.habitat), c.want);
    } else {
      EXPECT_THROW(openapi::CameraCode(c.habitat), kelog::Error);
    }
  }
  // A habitat that is not a text, or none at all, cannot give a camera code.
  for (const char* props : {R"({"habitat":12})", R"({"type":"camera"})"}) {
    SCOPED_TRACE(props);
    // A numeric habitat and an absent one both become an empty text inside MakeIrcamHb, which
    // CameraCode refuses.
    EXPECT_THROW(openapi::MakeIrcamHb(boost::json::parse(props).as_object(), 0), kelog::Error);
  }
}

TEST(Partner, DecodeReplyTable) {
  struct Case {
    const char* body;
    bool decodes;
    int64_t code;
    bool success;
  };
  // The table pins the reply rule: keys match in any letter case and the last match wins, and null
  // or missing fields read as 0 and false. Surrounding blanks are allowed. A non-object, a code
  // that is text or has a fraction, a success that is text, or trailing text all raise
  // kelog::Error.
  const Case cases[] = {
      {R"({"code":200,"success":true})", true, 200, true},
      {R"({"code":200,"success":true,"msg":"ok","data":[1,2]})", true, 200, true},
      {R"({"code":200,"success":false})", true, 200, false},
      {R"({"code":500,"success":true})", true, 500, true},
      {R"({"Code":200,"SUCCESS":true})", true, 200, true},     // keys match without letter case
      {R"({"code":1,"CODE":200,"success":true})", true, 200, true},  // the last match wins
      {R"({"code":null,"success":null})", true, 0, false},
      {R"({})", true, 0, false},
      {"null", true, 0, false},
      {" {\"code\":200,\"success\":true}\n", true, 200, true},
      {"", false, 0, false},
      {"<html>bad gateway</html>", false, 0, false},
      {R"([{"code":200,"success":true}])", false, 0, false},
      {R"("ok")", false, 0, false},
      {R"({"code":"200","success":true})", false, 0, false},
      {R"({"code":200.0,"success":true})", false, 0, false},
      {R"({"code":200,"success":"true"})", false, 0, false},
      {R"({"code":200,"success":true} x)", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    if (!c.decodes) {
      EXPECT_THROW(openapi::DecodeResp(c.body), kelog::Error);
      continue;
    }
    openapi::respT r = openapi::DecodeResp(c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.success, c.success);
  }
}

TEST(Partner, DeliveryOutcomes) {
  FakePartner partner;
  struct Case {
    const char* name;
    int status;
    const char* reply;
    openapi::Delivery::Outcome want;
  };
  // Only the decoded reply decides the outcome. An HTTP 500 with code 200 and success true counts
  // as delivered, while a non-JSON or array reply is undecodable whatever the status.
  const Case cases[] = {
      {"accepted", 200, R"({"code":200,"success":true})", openapi::Delivery::kDelivered},
      {"accepted with more keys", 200, R"({"code":200,"success":true,"id":7})", openapi::Delivery::kDelivered},
      {"http status is not looked at", 500, R"({"code":200,"success":true})", openapi::Delivery::kDelivered},
      {"success false", 200, R"({"code":200,"success":false})", openapi::Delivery::kRefused},
      {"other code", 200, R"({"code":401,"success":true})", openapi::Delivery::kRefused},
      {"not json", 502, "<html>bad gateway</html>", openapi::Delivery::kUndecodable},
      {"json array", 200, "[]", openapi::Delivery::kUndecodable},
  };
  http::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    partner.Clear();
    partner.On("/hb", c.status, c.reply);
    openapi::Delivery d = openapi::Deliver(client, partner.Url("/hb"), R"({"a":1})");
    EXPECT_EQ(d.outcome, c.want) << d.error;
    // error is empty exactly when the message was delivered; refusals and undecodable replies
    // carry a reason.
    EXPECT_EQ(d.error.empty(), c.want == openapi::Delivery::kDelivered) << d.error;
    auto calls = partner.Calls("/hb");
    // Each Deliver makes exactly one POST, with a JSON content type and the body unchanged.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].content_type, "application/json");
    EXPECT_EQ(calls[0].body, R"({"a":1})");
  }
  // Nobody listening: a transport failure, reported with the URL's secrets redacted.
  std::string url = "http://127.0.0.1:" + std::to_string(openapi_testing::ClosedPort()) + "/hb?t=secret";
  openapi::Delivery d = openapi::Deliver(client, url, "{}");
  EXPECT_EQ(d.outcome, openapi::Delivery::kUnreachable);
  EXPECT_EQ(d.error.find("secret"), std::string::npos) << d.error;
  EXPECT_TRUE(partner.Unexpected().empty());
}

TEST(Progress, LoadTable) {
  support::TempDir dir{"openapi"};
  struct Case {
    const char* content;          // nullptr: no file
    std::optional<int64_t> want;  // nullopt: the mark cannot be parsed and loading raises
  };
  // A missing file reads as 0 and a negative mark is kept. A trailing newline, a leading blank, an
  // empty file, trailing letters or a value past int64 all raise.
  const Case cases[] = {
      {nullptr, 0},           {"1714523400123", 1714523400123}, {"0", 0},
      {"-5", -5},             {"17145234\n", std::nullopt},     {" 17", std::nullopt},
      {"abc", std::nullopt},  {"", std::nullopt},               {"99999999999999999999", std::nullopt},
      {"12x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::string path = (dir / "progress");
    // Each case starts without the file, so the missing-file case really has none.
    fs::remove(path);
    if (c.content) WriteText(path, c.content);
    if (c.want) {
      EXPECT_EQ(openapi::loadProgress(path), *c.want);
    } else {
      EXPECT_THROW(openapi::loadProgress(path), kelog::Error);
    }
  }
}

TEST(Progress, SaveReplacesTheFileWhole) {
  support::TempDir dir{"openapi"};
  std::string path = (dir / "progress");
  // The old content is longer than the mark, which shows the file is replaced whole rather than
  // overwritten in place with old bytes left at its end.
  WriteText(path, "a much longer old content than the mark");
  openapi::saveProgress(path, 1714523400123);
  EXPECT_EQ(ReadText(path), "1714523400123");
  EXPECT_FALSE(fs::exists(path + ".new"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new file gets 0666 less the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~Umask());
  openapi::saveProgress(path, 7);
  EXPECT_EQ(openapi::loadProgress(path), 7);
  // A stale ".new" from an interrupted save is simply overwritten.
  WriteText(path + ".new", "garbage");
  openapi::saveProgress(path, 8);
  EXPECT_EQ(ReadText(path), "8");
}

TEST(Progress, UnreadableOrUnwritableRaises) {
  support::TempDir dir{"openapi"};
  // A directory where the file should be exists but cannot be read as a mark.
  fs::create_directories((dir / "progress"));
  // A directory in the place of the file cannot be read as a mark, and it raises rather than
  // reading as a missing file.
  EXPECT_THROW(openapi::loadProgress((dir / "progress")), kelog::Error);
  // The parent directory does not exist, so nothing can be written there and the save raises.
  EXPECT_THROW(openapi::saveProgress((dir / "missing/progress"), 1), kelog::Error);
  // rename over a non-empty directory fails, and the failure is raised.
  WriteText((dir / "progress/x"), "");
  EXPECT_THROW(openapi::saveProgress((dir / "progress"), 1), kelog::Error);
}

TEST(TrimSpace, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Space characters, multi-byte Unicode ones included, are trimmed at both ends. Other multi-byte
  // text, a cut sequence and a byte that is not valid UTF-8 stay as they are.
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u3000host:1/p\u2003\u0085", "host:1/p"},
      {"\u3000", ""},
      {"中文", "中文"},          // multi-byte text that is not space stays
      {" \xe3\x80", "\xe3\x80"},  // a cut sequence at the end is not space
      {"\xff x", "\xff x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(openapi::TrimSpace(c.in), c.want);
  }
}

TEST(CheckUrl, ProbeOutcomes) {
  FakePartner site;
  site.On("/ok", 200, "");
  site.On("/missing", 404, "");
  site.On("/post-only", [](const http::Request& r) {
    // /post-only answers a GET with 405, so a site that takes only POST fails the probe.
    return FakePartner::Reply{r.method == "POST" ? 200 : 405, openapi_testing::kAccepted};
  });
  std::string host = "127.0.0.1:" + std::to_string(site.Port());
  struct Case {
    std::string in;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"http://" + host + "/ok", "http://" + host + "/ok", true},
      {host + "/ok", "http://" + host + "/ok", true},
      {host + "/missing", "http://" + host + "/missing", false},
      {host + "/post-only", "http://" + host + "/post-only", false},
      {"https://" + host + "/ok", "https://" + host + "/ok", false},  // no TLS there
      {"HTTP://" + host + "/ok", "http://HTTP://" + host + "/ok", false},
      {"", "http://", false},
      {"127.0.0.1:" + std::to_string(openapi_testing::ClosedPort()), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    openapi::UrlCheck r = openapi::checkUrl(c.in, openapi::kProbeTimeout, kLoopbackAllowed);
    // An empty url means the case does not pin the resulting URL, as for the closed port.
    if (!c.url.empty()) {
      EXPECT_EQ(r.url, c.url);
    }
    EXPECT_EQ(r.ok, c.ok);
  }
  // The probe is a GET.
  auto calls = site.Calls("/ok");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_TRUE(site.Unexpected().empty());
}

TEST(CheckUrl, FollowsNoRedirectAndRefusesLoopbackUnlessAllowed) {
  FakePartner site;
  site.On("/final", 200, "");
  // A redirect needs a Location header, which the fake's answers do not set.
  http::ServerOptions o;
  o.address = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is read back with Port().
  o.port = 0;
  o.threads = 2;
  std::string target = site.Url("/final");
  std::atomic<int> hits{0};
  // Every request is counted and answered with a 302 to the fake site, so hits shows whether the
  // redirector was reached at all.
  http::Server redirector(o, [&](http::Response& w, http::Request&) {
    ++hits;
    w.Header().Set("Location", target);
    w.WriteHeader(302);
  });
  redirector.Listen();
  std::thread t([&] { redirector.Serve(); });
  const std::string old_url = "127.0.0.1:" + std::to_string(redirector.Port()) + "/old";
  // Loopback allowed: the redirect itself is the answer, so the probe fails there.
  openapi::UrlCheck r = openapi::checkUrl(old_url, openapi::kProbeTimeout, kLoopbackAllowed);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.refused, "");
  // One hit on the redirector and none on /final show that the 302 was not followed.
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(site.Count("/final"), 0u);
  // The default rule: refused before any connection, to the redirector and to the target alike.
  for (const std::string& url : {old_url, target}) {
    SCOPED_TRACE(url);
    // checkUrl with its defaults applies the strict rule, and hits staying at 1 afterwards shows
    // no connection was made.
    openapi::UrlCheck strict = openapi::checkUrl(url);
    EXPECT_FALSE(strict.ok);
    EXPECT_EQ(strict.refused, "127.0.0.1: loopback address (allowed only with outbound.allow_private)");
  }
  redirector.Stop();
  // Stop ends Serve, so the thread can be joined before the server goes out of scope.
  t.join();
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(site.Count("/final"), 0u);
}

TEST(CheckUrl, SilentAddressFailsAtTheTimeOut) {
  openapi_testing::SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  openapi::UrlCheck r = openapi::checkUrl(silent.Address(), std::chrono::milliseconds(150), kLoopbackAllowed);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.url, "http://" + silent.Address());
  EXPECT_GE(took, std::chrono::milliseconds(140));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

class RunProgramTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = (dir_ / name);
    WriteText(path, "#!/bin/sh\n" + body);
    // The script gets owner-only read, write and execute, so execv can run it through its #! line.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  support::TempDir dir_{"openapi"};
};

TEST_F(RunProgramTest, CollectsBothStreamsAndArguments) {
  // A descriptor of ours without close-on-exec must not reach the program.
  int leaked = ::open("/dev/null", O_RDONLY);
  // The descriptor is opened without O_CLOEXEC. Only the child's closing of every descriptor above
  // 2 keeps it from the script, which looks for it under /proc.
  ASSERT_GE(leaked, 3);
  std::string tool = Script("tool", "echo \"out:$# $1 $2\"\necho err >&2\n"
                                    "read x || echo stdin-eof\n"
                                    "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked\n"
                                    "exit 0\n");
  // The second argument holds a space and a semicolon. With no shell in between, it arrives as one
  // argument, so $# is 2.
  openapi::ProgramRun run = openapi::RunProgram(tool, {"start", "a b;rm -rf /"});
  ::close(leaked);
  EXPECT_TRUE(run.ran);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.error, "");
  // Standard output and error share one pipe, so their lines appear in the order written. read
  // fails at once on /dev/null and prints stdin-eof, and no leaked line appears.
  EXPECT_EQ(run.output, "out:2 start a b;rm -rf /\nerr\nstdin-eof\n");
}

TEST_F(RunProgramTest, Failures) {
  openapi::ProgramRun failing = openapi::RunProgram(Script("fail", "echo partial\nexit 3\n"), {"start"});
  EXPECT_TRUE(failing.ran);
  // A non-zero exit keeps its code and the output written before it, and the error gives the exit
  // status.
  EXPECT_EQ(failing.exit_code, 3);
  EXPECT_EQ(failing.output, "partial\n");
  EXPECT_EQ(failing.error, "exit status 3");

  openapi::ProgramRun killed = openapi::RunProgram(Script("killed", "kill -9 $$\n"), {});
  // For a run killed by a signal, exit_code stays -1 and the error names the signal.
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_NE(killed.error.find("signal"), std::string::npos) << killed.error;

  // A missing file and a directory both fail at execv, so the errno comes back over the report
  // pipe. ran stays false and the output is cleared.
  for (std::string path : {(dir_ / "absent"), dir_.path()}) {
    SCOPED_TRACE(path);
    openapi::ProgramRun missing = openapi::RunProgram(path, {"start"});
    EXPECT_FALSE(missing.ran);
    EXPECT_EQ(missing.output, "");
    EXPECT_NE(missing.error.find("exec " + path), std::string::npos) << missing.error;
  }
}

// True when pid has ended (gone, or a zombie waiting for its new parent to reap it).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat line means the process is gone.
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  // The state letter follows the last ')' and a blank, because the command name in parentheses may
  // itself hold ')' or blanks.
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

TEST_F(RunProgramTest, OutputCapUnderAtAndOver) {
  const openapi::RunLimits limits{std::chrono::seconds(20), 1000};
  struct Case {
    size_t written;
    openapi::RunKill want;
  } cases[] = {{999, openapi::RunKill::kNone}, {1000, openapi::RunKill::kNone}, {1001, openapi::RunKill::kOutputCap}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::string tool = Script("w" + std::to_string(c.written),
                              "head -c " + std::to_string(c.written) + " /dev/zero | tr '\\0' x\nexit 0\n");
    openapi::ProgramRun run = openapi::RunProgram(tool, {}, limits);
    EXPECT_TRUE(run.ran);
    EXPECT_EQ(run.killed, c.want);
    EXPECT_EQ(run.output, std::string(std::min<size_t>(c.written, 1000), 'x'));
    if (c.want == openapi::RunKill::kNone) {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.error, "");
    } else {
      EXPECT_EQ(run.error, "killed: output over 1000 bytes");
    }
  }
  // A program that never stops writing is stopped at the cap, long before the time limit.
  auto start = std::chrono::steady_clock::now();
  openapi::ProgramRun endless = openapi::RunProgram(Script("yes", "exec yes\n"), {}, limits);
  EXPECT_EQ(endless.killed, openapi::RunKill::kOutputCap);
  EXPECT_EQ(endless.output.size(), 1000u);
  // The cap, not the 20 s time limit, is what ends yes, so the run must take well under that
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RunProgramTest, TimeLimitKillsTheWholeProcessGroup) {
  const openapi::RunLimits limits{std::chrono::milliseconds(300), 1000};
  // The program starts a helper that keeps the output pipe open, then hangs itself.
  std::string pidfile = dir_ / "helper.pid";
  std::string hang = Script("hang", "sleep 1000 &\necho $! > " + pidfile + "\necho started\nexec sleep 1000\n");
  // The program ends at once but leaves a helper holding its output open.
  std::string leave = Script("leave", "sleep 1000 &\necho $! > " + pidfile + "\nexit 0\n");
  // Both shapes reach the 300 ms limit, because reading waits for EOF. The helper holding the pipe
  // withholds that EOF even after leave exits.
  for (const std::string& tool : {hang, leave}) {
    SCOPED_TRACE(tool);
    fs::remove(pidfile);
    auto start = std::chrono::steady_clock::now();
    openapi::ProgramRun run = openapi::RunProgram(tool, {"start"}, limits);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.killed, openapi::RunKill::kTimeLimit);
    // 300 is not a whole number of seconds, so KillText writes it in ms.
    EXPECT_EQ(run.error, "killed: still running after 300 ms");
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(10));
    if (tool == hang) {
      EXPECT_EQ(run.output, "started\n");
    }
    std::string pid_text = ReadText(pidfile);
    ASSERT_FALSE(pid_text.empty());
    const pid_t helper = static_cast<pid_t>(std::stol(pid_text));
    // The helper is started inside the child's process group, so the group SIGKILL must end it
    // within a few seconds.
    EXPECT_TRUE(support::Eventually([&] { return Ended(helper); }, std::chrono::seconds(5))) << helper;
    // A surviving helper is killed here so that a failing case leaves no sleeping process behind.
    if (!Ended(helper)) ::kill(helper, SIGKILL);
  }
  // A default ProgramRun has kNone, which KillText words as empty.
  EXPECT_EQ(openapi::KillText(openapi::ProgramRun{}, limits), "");
}

TEST(MonitorTool, DefaultAndOverride) {
  ::unsetenv(openapi::kMonitorToolEnv);
  // An unset variable and an empty one both give the built-in path. The variable is removed at the
  // end so that later tests see the default.
  EXPECT_EQ(openapi::MonitorToolPath(), "/usr/local/bin/taral");
  ::setenv(openapi::kMonitorToolEnv, "", 1);
  EXPECT_EQ(openapi::MonitorToolPath(), "/usr/local/bin/taral");
  ::setenv(openapi::kMonitorToolEnv, "/opt/fake-taral", 1);
  EXPECT_EQ(openapi::MonitorToolPath(), "/opt/fake-taral");
  ::unsetenv(openapi::kMonitorToolEnv);
}

}  // namespace
