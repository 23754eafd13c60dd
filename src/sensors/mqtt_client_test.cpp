#include "sensors/mqtt_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sys/crypto.h"

namespace sensors {
namespace {

namespace fs = std::filesystem;

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("ranvel_mqttc_" + sys::RandomHex(4))).string();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

  // The child writes its report and exits at once; wait a little for the file to appear.
  std::string WaitForFile(const std::string& path) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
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
  const Case cases[] = {
      {"missing script", "sh", dir_ + "/nope.py", "nope.py not found"},
      {"script is a directory", "sh", dir_, "not found"},
      {"interpreter not in PATH", "no-such-interpreter-" + sys::RandomHex(3), script, "not found in PATH"},
      {"interpreter path missing", dir_ + "/bin/python3", script, "not found in PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MqttClientStart s = StartMqttClient({c.interpreter, c.script, "tcp://127.0.0.1:1", dir_});
    EXPECT_EQ(s.pid, -1);
    EXPECT_NE(s.error.find(c.error_part), std::string::npos) << s.error;
  }
}

TEST_F(MqttClientTest, PassesScriptAndEnvironmentAndNoDescriptors) {
  std::string out = dir_ + "/report";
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
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup2(null_fd, kLeaked), kLeaked);
  ::close(null_fd);
  ::setenv("RANVEL_MQTT_URL", "stale", 1);  // replaced, not doubled
  MqttClientStart s = StartMqttClient({"sh", script, "tcp://broker:1883", "/srv/sensor"});
  ::unsetenv("RANVEL_MQTT_URL");
  ::close(kLeaked);
  ASSERT_GT(s.pid, 0) << s.error;
  std::string report = WaitForFile(out);
  EXPECT_NE(report.find("arg=" + script + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("url=tcp://broker:1883\n"), std::string::npos) << report;
  EXPECT_NE(report.find("dir=/srv/sensor\n"), std::string::npos) << report;
  EXPECT_NE(report.find("home=" + std::string(std::getenv("HOME") ? "set" : "") + "\n"), std::string::npos) << report;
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
    s = StartMqttClient({"sh", script, "", dir_});
    if (s.pid > 0) seen_ready = WaitForFile(ready);
  }).join();
  ASSERT_GT(s.pid, 0) << s.error;
  ASSERT_EQ(seen_ready, "ready\n");
  EXPECT_EQ(WaitForFile(out), "term\n");
}

}  // namespace
}  // namespace sensors
