/*
 * Tests the child launcher and its keeper using real sh scripts in a temporary directory made for
 * each test. Each script reports what it saw by writing a file and then touching a matching .done
 * marker, and WaitForFile polls for that marker for up to five seconds. The launcher tests cover
 * refused starts, argument and environment passing, inherited descriptors, the parent-death signal
 * and client id handling. The keeper tests drive Sync and Watch directly and check that each child
 * gets SIGTERM and is reaped.
 */
#include "sensors/mqtt_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sys/clock.h"
#include "sys/crypto.h"

namespace sensors {
namespace {

namespace fs = std::filesystem;

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random hex suffix keeps runs that happen at the same time from sharing a directory.
    dir_ = (fs::temp_directory_path() / ("ranvel_mqttc_" + sys::RandomHex(4))).string();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete once Write returns its path.
    std::ofstream(p) << text;
    return p;
  }

  // The child writes its report and exits at once; wait a little for the file to appear.
  std::string WaitForFile(const std::string& path) {
    // Gives "<timeout>" after 5 s, so a child that never reports fails the assertion instead of
    // hanging the test.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      // The report is read only once the .done marker exists, and the scripts touch it after
      // writing, so a partial report is never read.
      if (fs::exists(path + ".done")) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<timeout>";
  }

  std::string dir_;
};

TEST_F(MqttClientTest, NothingStartsWithoutScriptOrInterpreter) {
  std::string script = Write("client.sh", "exit 0\n");
  struct Case {
    const char* name;
    std::string interpreter;
    std::string script;
    const char* error_part;
  };
  // A directory fails the regular-file check. A slash path to a missing interpreter is not
  // searched for, yet it is still reported with "not found in PATH".
  const Case cases[] = {
      {"missing script", "sh", dir_ + "/nope.py", "nope.py not found"},
      {"script is a directory", "sh", dir_, "not found"},
      {"interpreter not in PATH", "no-such-interpreter-" + sys::RandomHex(3), script, "not found in PATH"},
      {"interpreter path missing", dir_ + "/bin/python3", script, "not found in PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Spec fields in order: interpreter, script, URL, sensor directory, client id.
    MqttClientStart s = StartMqttClient({c.interpreter, c.script, "tcp://127.0.0.1:1", dir_, ""});
    EXPECT_EQ(s.pid, -1);
    EXPECT_NE(s.error.find(c.error_part), std::string::npos) << s.error;
  }
}

TEST_F(MqttClientTest, PassesScriptAndEnvironmentAndNoDescriptors) {
  std::string out = dir_ + "/report";
  // All output goes to the report: $0 is the script path as sh sees it, then both variables,
  // whether HOME survived, and the open descriptors.
  std::string script = Write("client.sh",
                             "exec >" + out +
                                 "\n"
                                 "echo \"arg=$0\"\n"
                                 "echo \"url=$RANVEL_MQTT_URL\"\n"
                                 "echo \"dir=$RANVEL_SENSOR_DIR\"\n"
                                 "echo \"home=${HOME:+set}\"\n"
                                 "echo \"fds=$(ls /proc/$$/fd | sort -n | tr '\\n' ' ')\"\n"
                                 "touch " +
                                 out + ".done\n");
  // A descriptor without close-on-exec, at a number the shell never uses itself.
  constexpr int kLeaked = 57;
  // The dup2 copy has no close-on-exec flag, so only the launcher's close_range keeps it out of
  // the child.
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup2(null_fd, kLeaked), kLeaked);
  ::close(null_fd);
  ::setenv("RANVEL_MQTT_URL", "stale", 1);  // replaced, not doubled
  // The environment is read during the call, so unsetting it right afterwards does not reach the
  // child.
  MqttClientStart s = StartMqttClient({"sh", script, "tcp://broker:1883", "/srv/sensor", ""});
  ::unsetenv("RANVEL_MQTT_URL");
  ::close(kLeaked);
  ASSERT_GT(s.pid, 0) << s.error;
  std::string report = WaitForFile(out);
  EXPECT_NE(report.find("arg=" + script + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("url=tcp://broker:1883\n"), std::string::npos) << report;
  EXPECT_NE(report.find("dir=/srv/sensor\n"), std::string::npos) << report;
  EXPECT_NE(report.find("home=" + std::string(std::getenv("HOME") ? "set" : "") + "\n"), std::string::npos) << report;
  // A leading space lets " 0 1 2 " match at position 0. Only that start and the absence of 57 are
  // checked.
  std::string fds = " " + report.substr(report.find("fds=") + 4);
  EXPECT_EQ(fds.find(" 0 1 2 "), 0u) << fds;
  EXPECT_EQ(fds.find(" " + std::to_string(kLeaked) + " "), std::string::npos) << fds;
}

TEST_F(MqttClientTest, ChildIsSignalledWhenTheStartingThreadEnds) {
  std::string ready = dir_ + "/ready", out = dir_ + "/term";
  std::string script = Write("client.sh", "trap 'echo term >" + out + "; touch " + out +
                                              ".done; exit 0' TERM\n"
                                              "echo ready >" + ready + "; touch " + ready + ".done\n"
                                              "while :; do sleep 0.05; done\n");
  MqttClientStart s;
  std::string seen_ready;
  // The thread stays until the trap is set, then ends: that must signal the child.
  std::thread([&] {
    s = StartMqttClient({"sh", script, "", dir_, ""});
    // Waiting for ready ensures the TERM trap is installed before the thread ends; otherwise sh
    // would die of SIGTERM without writing its report.
    if (s.pid > 0) seen_ready = WaitForFile(ready);
  }).join();
  ASSERT_GT(s.pid, 0) << s.error;
  ASSERT_EQ(seen_ready, "ready\n");
  EXPECT_EQ(WaitForFile(out), "term\n");
}

TEST_F(MqttClientTest, ClientIdIsPassedWhenConfiguredAndTheEnvironmentKeptOtherwise) {
  struct Case {
    const char* name;
    std::string client_id;
    const char* inherited;  // RANVEL_MQTT_CLIENT_ID of the service's own environment; null: unset
    std::string seen;       // what the program finds
  };
  const Case cases[] = {
      {"configured", "ranvel-reserve-a", nullptr, "ranvel-reserve-a"},
      {"configured over an inherited one", "ranvel-reserve-a", "stale", "ranvel-reserve-a"},
      // Not configured: the program derives its id itself, as it always did.
      {"not configured", "", nullptr, "<unset>"},
      {"not configured, inherited", "", "set-by-operator", "set-by-operator"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir_ + "/id" + std::to_string(++n);
    // ${VAR-<unset>} prints <unset> only when the variable is absent, which tells unset apart from
    // empty.
    std::string script = Write("id.sh", "echo \"id=${RANVEL_MQTT_CLIENT_ID-<unset>}\" >" + out + "; touch " + out +
                                            ".done\n");
    // The inherited value exists only for this one start and is removed afterwards, so cases do
    // not leak into each other.
    if (c.inherited)
      ::setenv(kMqttClientIdEnv, c.inherited, 1);
    else
      ::unsetenv(kMqttClientIdEnv);
    MqttClientStart s = StartMqttClient({"sh", script, "tcp://broker:1883", dir_, c.client_id});
    ::unsetenv(kMqttClientIdEnv);
    ASSERT_GT(s.pid, 0) << s.error;
    EXPECT_EQ(WaitForFile(out), "id=" + c.seen + "\n");
    ::waitpid(s.pid, nullptr, 0);
  }
}

// A client that says when it runs and when it got SIGTERM, in files named by its pid.
class MqttClientKeeperTest : public MqttClientTest {
 protected:
  void SetUp() override {
    MqttClientTest::SetUp();
    // Reports are named by $$, so successive children of one keeper write to separate files.
    script_ = Write("client.sh", "trap 'echo term >" + dir_ + "/term.$$; touch " + dir_ +
                                     "/term.$$.done; exit 0' TERM\n"
                                     "echo ready >" + dir_ + "/ready.$$; touch " + dir_ + "/ready.$$.done\n"
                                     "while :; do sleep 0.05; done\n");
  }
  // A non-empty client id; the script never reads the broker URL.
  MqttClientSpec Spec() const { return {"sh", script_, "tcp://127.0.0.1:1", dir_, "ranvel-reserve-a"}; }
  // Waits until the child runs with its trap set.
  void WaitReady(pid_t pid) { ASSERT_EQ(WaitForFile(dir_ + "/ready." + std::to_string(pid)), "ready\n"); }
  std::string TermOf(pid_t pid) { return WaitForFile(dir_ + "/term." + std::to_string(pid)); }
  // ECHILD from a non-blocking waitpid means the pid is no longer a child of this process, that
  // is, it was already reaped.
  static bool Reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

  std::string script_;
};

TEST_F(MqttClientKeeperTest, GateClosingStopsTheClientAndOpeningStartsItAgain) {
  MqttClientKeeper keeper(Spec());
  // open_ starts false, so this call matches it and does nothing.
  keeper.Sync(false);
  EXPECT_EQ(keeper.Pid(), -1);  // never started while the gate is closed

  keeper.Sync(true);
  const pid_t first = keeper.Pid();
  ASSERT_GT(first, 0);
  WaitReady(first);
  keeper.Sync(true);
  EXPECT_EQ(keeper.Pid(), first);  // one client, not one per call

  keeper.Sync(false);  // the lease is lost
  EXPECT_EQ(keeper.Pid(), -1);
  EXPECT_EQ(TermOf(first), "term\n");
  EXPECT_TRUE(Reaped(first));

  keeper.Sync(true);  // taken back
  const pid_t second = keeper.Pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  WaitReady(second);

  // A client that dies by itself is not restarted while the gate stays open, only when it
  // opens again.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  // Sync only polls, so it is repeated up to 500 times, 10 ms apart, until it notices the killed
  // child.
  for (int i = 0; i < 500 && keeper.Pid() > 0; ++i) {
    keeper.Sync(true);
    if (keeper.Pid() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(keeper.Pid(), -1);
  EXPECT_TRUE(Reaped(second));
  // Only closing and then reopening the gate starts a new child.
  keeper.Sync(false);
  keeper.Sync(true);
  EXPECT_GT(keeper.Pid(), 0);
  EXPECT_NE(keeper.Pid(), second);
  WaitReady(keeper.Pid());
}

TEST_F(MqttClientKeeperTest, WatchFollowsTheGate) {
  sys::FakeClock clock;
  sys::FakeSleeper sleeper(&clock);
  MqttClientKeeper keeper(Spec());
  // The gate is open for two rounds, then closed.
  std::vector<bool> gates{true, true, false};
  size_t round = 0;
  pid_t started = -1;
  keeper.Watch(
      [&] {
        // The gate is called once per round; on the second call the first Sync has already started
        // the child, so its pid is captured here.
        if (round == 1) started = keeper.Pid();  // after the first round's Sync
        bool open = gates[round++];
        if (!open) WaitReady(started);  // the trap is set before the gate closes
        return open;
      },
      std::chrono::milliseconds(1000), sleeper, [&] { return round < gates.size(); });
  ASSERT_GT(started, 0);
  EXPECT_EQ(keeper.Pid(), -1);
  EXPECT_EQ(TermOf(started), "term\n");
  EXPECT_TRUE(Reaped(started));
  // Three rounds give three sleeps of 1000 ms each, as recorded by the sleeper.
  EXPECT_EQ(sleeper.Calls(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
}

}  // namespace
}  // namespace sensors
