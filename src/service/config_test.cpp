/*
 * Tests ReadConfig and, through it, DecodeConfigText and CheckConfigNesting, each case writing
 * YAML into a fresh temporary tree and reading it into a new Config. The fixture gives every test
 * its own root holding etc/x and work/run, so relative paths resolve against etc/x for files and
 * against work when no file is given. Checks cover pre-read and post-read defaults, explicit zero
 * and null values, each section, bounds applied by SettingsFrom, directory modes and texts refused
 * before the YAML parser sees them.
 */
#include "service/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/settings.h"
#include "sys/crypto.h"

namespace {

namespace fs = std::filesystem;

struct ConfigTest : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // A random hex suffix gives each test a root of its own, and TearDown removes the whole tree
    // with everything created in it.
    root = fs::temp_directory_path() / ("cfg_" + sys::RandomHex(4));
    fs::create_directories(root / "etc" / "x");
    fs::create_directories(root / "work" / "run");
  }
  void TearDown() override { fs::remove_all(root); }
  // Overwrites root/rel and returns its absolute path; the directory must already exist, as etc/x
  // does from SetUp.
  std::string Write(const std::string& rel, const std::string& text) {
    std::ofstream(root / rel) << text;
    return (root / rel).string();
  }
};

TEST_F(ConfigTest, RelativePathsFollowTheFile) {
  // Only port, sensorpath and gui.users_path are given, so every other field shows either a
  // pre-read default or a value filled in after decoding.
  std::string f = Write("etc/x/svc.yaml", "port: 8081\nsensorpath: " + (root / "s").string() + "\ngui:\n  users_path: ui\n");
  service::Config c;
  service::ReadConfig(f, &c);
  std::string dir = (root / "etc" / "x").string();
  // f is already absolute, so file is its cleaned form, the same string here, and its directory
  // etc/x is the base of the relative paths below.
  EXPECT_EQ(c.file, f);
  EXPECT_EQ(c.Port, 8081);
  // Empty logging.path becomes "logs" and then etc/x/logs; dfs, monitor.yaml and openapi.yaml
  // follow the same route.
  EXPECT_EQ(c.Logging.Path, dir + "/logs");
  EXPECT_EQ(c.FservePath, dir + "/dfs");
  // An absolute sensorpath is kept and "sensor" is joined onto it, so the directory created is
  // root/s/sensor.
  EXPECT_EQ(c.SensorPath, (root / "s" / "sensor").string());
  EXPECT_EQ(c.MediaPath, dir);  // empty mediapath is the file's directory
  EXPECT_EQ(c.MonitorCfg, dir + "/monitor.yaml");
  EXPECT_EQ(c.OpenApiCfg, dir + "/openapi.yaml");
  EXPECT_EQ(c.GUICfgs.UsersPath, "ui");  // used unchanged
  EXPECT_EQ(c.FserveAddr, "http://127.0.0.1:8080/");
  EXPECT_EQ(c.TorvHost, "http://127.0.0.1:2271");
  EXPECT_EQ(c.MqttUrl.rfind("tcp://", 0), 0u);
  EXPECT_EQ(c.Logging.Split, 1048576);
  EXPECT_EQ(c.Logging.Keep, 10);
  EXPECT_EQ(c.DelResourceTs, 2592000);
  EXPECT_EQ(c.DelResource, "0");
  EXPECT_EQ(c.HTTP.ReadTimeout, 60);
  EXPECT_TRUE(fs::is_directory(root / "s" / "sensor"));
  EXPECT_TRUE(fs::is_directory(root / "etc" / "x" / "dfs"));
}

// Values in the file replace the pre-read defaults even when zero or null, but Logging.Keep and
// Logging.Split are refilled after decoding when zero; keys Decode never reads, such as
// unknown_key, are ignored.
TEST_F(ConfigTest, GivenZeroValuesReplaceDefaults) {
  std::string f = Write("etc/x/svc.yaml",
                        "port: 0\nlogging:\n  keep: 0\n  split: 0\nhttp:\n  read_timeout: 5\ndel_resource: \"1\"\n"
                        "del_resource_ts: 86400\ntorv_host:\nunknown_key: [1, 2]\ndlogin:\n  user: ranger\n  pass: s3cret\n");
  service::Config c;
  service::ReadConfig(f, &c);
  // Port was 80 before decoding; the explicit 0 stays, since nothing refills Port afterwards.
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.Logging.Keep, 10);
  EXPECT_EQ(c.Logging.Split, 1048576);
  EXPECT_EQ(c.HTTP.ReadTimeout, 5);
  EXPECT_EQ(c.HTTP.WriteTimeout, 60);
  EXPECT_EQ(c.DelResource, "1");
  EXPECT_EQ(c.DelResourceTs, 86400);
  // torv_host with no value is null, which clears the pre-read host to empty.
  EXPECT_EQ(c.TorvHost, "");
  EXPECT_EQ(c.User.User, "ranger");
  EXPECT_EQ(c.User.Pass, "s3cret");
}

// A metrics key with no value is null, which Section treats as an empty map, so both fields keep
// their struct defaults.
TEST_F(ConfigTest, MetricsSection) {
  struct Case {
    std::string yaml;
    bool enabled;
    std::string token;
  } cases[] = {
      {"port: 1\n", true, ""},
      {"metrics:\n", true, ""},
      {"metrics:\n  enabled: false\n", false, ""},
      {"metrics:\n  token: \"abc def\"\n", true, "abc def"},
      {"metrics:\n  enabled: true\n  token: t0k\n", true, "t0k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    service::Config cfg;
    service::ReadConfig(Write("etc/x/m.yaml", c.yaml), &cfg);
    EXPECT_EQ(cfg.Metrics.Enabled, c.enabled);
    EXPECT_EQ(cfg.Metrics.Token, c.token);
  }
  service::Config cfg;
  // "maybe" is none of the six accepted spellings of true or false, so the bool reader throws a
  // type error.
  EXPECT_ANY_THROW(service::ReadConfig(Write("etc/x/m.yaml", "metrics:\n  enabled: maybe\n"), &cfg));
}

TEST_F(ConfigTest, IngestSectionLimits) {
  struct Case {
    std::string yaml;
    int64_t max_unpacked, failed_max;
  } cases[] = {
      {"port: 1\n", int64_t{256} << 20, int64_t{1} << 30},
      {"ingest:\n", int64_t{256} << 20, int64_t{1} << 30},
      {"ingest:\n  max_unpacked_bytes: 1024\n", 1024, int64_t{1} << 30},
      {"ingest:\n  failed_max_bytes: 0\n  max_unpacked_bytes: 5\n", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    service::Config cfg;
    service::ReadConfig(Write("etc/x/i.yaml", c.yaml), &cfg);
    EXPECT_EQ(cfg.Ingest.MaxUnpackedBytes, c.max_unpacked);
    // failed_max_bytes 0 stays 0: unlike the logging sizes, the ingest limits get no refill after
    // decoding.
    EXPECT_EQ(cfg.Ingest.FailedMaxBytes, c.failed_max);
  }
  service::Config cfg;
  // "lots" passes the first-character check, but std::stoll throws invalid_argument, a
  // logic_error, which the int reader turns into a type error.
  EXPECT_ANY_THROW(service::ReadConfig(Write("etc/x/i.yaml", "ingest:\n  max_unpacked_bytes: lots\n"), &cfg));
}

TEST_F(ConfigTest, OutboundSectionDefaultsToRefusingPrivateAddresses) {
  struct Case {
    std::string yaml;
    bool allow_private;
  } cases[] = {
      {"port: 1\n", false},
      {"outbound:\n", false},
      {"outbound:\n  allow_private: false\n", false},
      {"outbound:\n  allow_private: true\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    service::Config cfg;
    service::ReadConfig(Write("etc/x/o.yaml", c.yaml), &cfg);
    EXPECT_EQ(cfg.Outbound.AllowPrivate, c.allow_private);
  }
  service::Config cfg;
  EXPECT_ANY_THROW(service::ReadConfig(Write("etc/x/o.yaml", "outbound:\n  allow_private: sometimes\n"), &cfg));
}

// ingest.batch: camera files made durable together; missing or below 1 gives the default,
// above the bound gives the bound.
TEST_F(ConfigTest, IngestBatch) {
  struct Case {
    std::string yaml;
    int batch;
  } cases[] = {
      {"port: 1\n", 64}, {"ingest:\n", 64}, {"ingest:\n  batch: 1\n", 1}, {"ingest:\n  batch: 16\n", 16},
      {"ingest:\n  batch: 0\n", 64}, {"ingest:\n  batch: -3\n", 64}, {"ingest:\n  batch: 100000\n", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    service::Config cfg;
    service::ReadConfig(Write("etc/x/i.yaml", c.yaml), &cfg);
    // The bounds live in SettingsFrom: ReadConfig keeps 0, -3 or 100000 as written, and only the
    // settings show 64, 64 and 256.
    EXPECT_EQ(service::SettingsFrom(cfg).ingest.batch, c.batch);
  }
  service::Config cfg;
  EXPECT_ANY_THROW(service::ReadConfig(Write("etc/x/i.yaml", "ingest:\n  batch: many\n"), &cfg));
}

TEST_F(ConfigTest, ClusterSection) {
  char host[256] = {};
  // The zeroed buffer and the byte held back keep the name NUL-terminated even if it is cut short;
  // the default instance is this name, a colon and the port.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    std::string yaml;
    std::string instance;
    bool workers;
    int64_t lease_s;
    std::string mqtt_client_id = "";  // empty: the client program picks its own id, as before
  } cases[] = {
      {"port: 8081\n", std::string(host) + ":8081", true, 15},
      {"port: 8081\ncluster:\n", std::string(host) + ":8081", true, 15},
      {"cluster:\n  instance: node-b\n  workers: false\n  lease_seconds: 3\n", "node-b", false, 3},
      {"port: 9\ncluster:\n  lease_seconds: 60\n", std::string(host) + ":9", true, 60},
      {"port: 9\ncluster:\n  mqtt_client_id: ranvel-reserve-a\n", std::string(host) + ":9", true, 15,
       "ranvel-reserve-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    service::Config cfg;
    service::ReadConfig(Write("etc/x/c.yaml", c.yaml), &cfg);
    service::Settings s = service::SettingsFrom(cfg);
    EXPECT_EQ(s.cluster.instance, c.instance);
    EXPECT_EQ(s.cluster.workers, c.workers);
    EXPECT_EQ(s.cluster.lease.count(), c.lease_s);
    EXPECT_EQ(s.sensors.mqtt_client_id, c.mqtt_client_id);
  }
  // Each bad text fails at its own stage: lease_seconds 0 decodes and is refused by SettingsFrom,
  // maybe and soon fail in the readers, and a sequence for cluster fails in Section.
  for (const char* bad : {"cluster:\n  lease_seconds: 0\n", "cluster:\n  workers: maybe\n",
                          "cluster:\n  lease_seconds: soon\n", "cluster: [a]\n"}) {
    SCOPED_TRACE(bad);
    service::Config cfg;
    EXPECT_ANY_THROW({
      service::ReadConfig(Write("etc/x/c.yaml", bad), &cfg);
      service::SettingsFrom(cfg);
    });
  }
}

TEST_F(ConfigTest, NoFileResolvesAgainstWorkingDirectorysParent) {
  auto old = fs::current_path();
  // With an empty path, ReadConfig takes root/work/run as its file and root/work as the base of
  // relative paths.
  fs::current_path(root / "work" / "run");
  service::Config c;
  service::ReadConfig("", &c);
  fs::current_path(old);
  EXPECT_EQ(c.file, (root / "work" / "run").string());
  // Empty mediapath resolves to DirName(file), here root/work, not to the working directory
  // itself.
  EXPECT_EQ(c.MediaPath, (root / "work").string());
  EXPECT_EQ(c.Logging.Path, (root / "work" / "logs").string());
  EXPECT_EQ(c.absPath("data"), (root / "work" / "data").string());
  EXPECT_EQ(c.absPath("/abs/p"), "/abs/p");
}

// The empty text gives no document, the unclosed flow is a parser error, abc fails the int reader,
// maybe the bool reader, a map for addr the string reader and a scalar for logging the Section
// check.
TEST_F(ConfigTest, BadFilesFail) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"not yaml", "port: [1, 2\n"},
      {"wrong int", "port: abc\n"},
      {"wrong bool", "logging:\n  debug: maybe\n"},
      {"map for string", "addr:\n  a: 1\n"},
      {"scalar for section", "logging: 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = Write("etc/x/bad.yaml", c.text);
    service::Config cfg;
    EXPECT_THROW(service::ReadConfig(f, &cfg), std::exception);
  }
  service::Config cfg;
  // A missing file fails at the open, before any YAML is read.
  EXPECT_THROW(service::ReadConfig((root / "missing.yaml").string(), &cfg), std::exception);
}

TEST_F(ConfigTest, DirectoryModes) {
  ::umask(022);
  // MkdirAll gets 0755 for media and 0777 for dfs; the umask 022 masks 0777 down to 0755.
  std::string f = Write("etc/x/svc.yaml", "mediapath: media\ndownloadpath: dl\n");
  service::Config c;
  service::ReadConfig(f, &c);
  struct stat st;
  ASSERT_EQ(::stat((root / "etc/x/media").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((root / "etc/x/dfs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // 0777 reduced by the umask
  ::umask(0);
  // dfs is removed so the second read creates it again under umask 0, which keeps 0777 whole.
  fs::remove_all(root / "etc/x/dfs");
  service::ReadConfig(f, &c);
  ASSERT_EQ(::stat((root / "etc/x/dfs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ::umask(022);
}

// Text nested deeper than the bound never reaches the YAML parser: refused with a line number
// and the bound, under an unknown key so that nothing else in the file is wrong.
TEST_F(ConfigTest, DeepNestingIsRefused) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string block_map = "port: 8080\nextra:\n";
  for (int i = 1; i <= 40; ++i) block_map += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":\n";
  std::string block_seq = "port: 8080\nextra:\n";
  for (int i = 1; i <= 40; ++i) block_seq += std::string(2 * i, ' ') + "-\n";
  struct Case {
    const char* name;
    std::string text;
    // The line where the count first passes 32; for flow across lines, line n holds the two block
    // levels of extra plus n - 1 open brackets, over 32 at n = 32.
    int line;
  } cases[] = {
      {"flow sequences", "port: 8080\nextra: " + repeat("[", 40) + repeat("]", 40) + "\n", 2},
      {"flow maps", "port: 8080\nextra: " + repeat("{a: ", 40) + "1" + repeat("}", 40) + "\n", 2},
      {"flow across lines", "port: 8080\nextra: " + repeat("[\n", 40) + repeat("]\n", 40), 32},
      {"unclosed flow, very deep", "extra: " + repeat("[", 100000) + "\n", 1},
      {"block maps", block_map, 33},
      {"block sequences", block_seq, 18},
      {"compact sequences", "port: 8080\nextra: " + repeat("- ", 40) + "x\n", 2},
      {"compact in block", "extra:\n" + repeat("  - - a:\n", 1) + std::string(6, ' ') + repeat("- ", 40) + "x\n", 3},
      {"flow in block", "extra:\n  a:\n    b: " + repeat("[", 31) + repeat("]", 31) + "\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = Write("etc/x/deep.yaml", c.text);
    service::Config cfg;
    try {
      service::ReadConfig(f, &cfg);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // The message must start with "yaml: line " and name both the bound and the expected line,
      // so the refusal comes from CheckConfigNesting rather than the parser.
      EXPECT_EQ(std::string(e.what()).rfind("yaml: line ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("nesting deeper than 32 levels"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line) + ":"), std::string::npos) << e.what();
    }
  }
}

// Brackets, indicators and indentation inside quoted scalars, comments and block scalars are
// text, not nesting: a valid file full of them loads, and so does nesting just under the bound.
TEST_F(ConfigTest, NestingLikeTextIsNotCounted) {
  std::string deep_text;
  // Each line is deeper than the last and opens brackets, but as content of a | or > block scalar
  // it is skipped whole by the nesting count.
  for (int i = 0; i < 40; ++i) deep_text += std::string(4 + i, ' ') + "- [{ x\n";
  const std::string brackets(40, '[');
  const std::string text =
      "# " + brackets + "\n"
      "db_pass: \"" + brackets + "\\\" - - ? : " + brackets + "\"\n"
      "db_user: '" + brackets + "'' - - ['\n"
      "db_name: it's [plain]\n"
      "link_key: |\n" + deep_text +
      "addr: >-\n" + deep_text +
      "port: 8080  # - - - " + brackets + "\n"
      "extra: [[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]\n"
      "dlogin:\n  user: u\n  name: \"n\n    " + brackets + " - - - \"\n"
      "db_host: \"h\\\n  ost\"\n";  // an escaped line break ends a line
  std::string f = Write("etc/x/ok.yaml", text);
  service::Config c;
  // The brackets sit in a comment, in quoted scalars, in plain text after it's and in block
  // scalars; extra holds 15 real levels plus two block levels, 17 in all.
  ASSERT_NO_THROW(service::ReadConfig(f, &c));
  EXPECT_EQ(c.DBPass, brackets + "\" - - ? : " + brackets);
  EXPECT_EQ(c.DBUser, brackets + "' - - [");
  EXPECT_EQ(c.DBName, "it's [plain]");
  EXPECT_EQ(c.Port, 8080);
  // The double-quoted name spans two lines: the break folds into one space and the continuation's
  // leading blanks are dropped.
  EXPECT_EQ(c.User.Name, "n " + brackets + " - - - ");
  // The backslash escapes the line break, so the parts join with no space; the nesting count keeps
  // the quote open into the next line.
  EXPECT_EQ(c.DBHost, "host");
  EXPECT_EQ(c.LinkKey.size(), deep_text.size() - 4 * 40);  // the first line's 4 blanks of indentation go
}

// yaml-cpp 0.7 never returns from a "," where a document's node begins or after a document's
// quoted or flow node (it allocates until memory runs out): such text, invalid YAML anyway,
// is refused first. A comma inside plain text or a flow collection stays text or separator.
TEST_F(ConfigTest, CommaOutsideFlowIsRefused) {
  // Each text puts a comma where a node begins or after a quoted or flow node, or other text after
  // such a node; "&a,b" ends the anchor name at the comma, and the byte order mark is skipped
  // first.
  const char* refused[] = {
      ",", ", a", "port: 80\n--- ,", "'x',", "\"x\" ,", "[a],", "{a: 1}\n,", "&a ,", "!t ,",
      "# ranvel\n ,,,e: a\n", "!x==db_nam,==", "&a,b", "\xEF\xBB\xBF,", "\"\"\",\"",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    std::string f = Write("etc/x/comma.yaml", text);
    service::Config cfg;
    try {
      service::ReadConfig(f, &cfg);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.find("',' outside a flow collection") != std::string::npos ||
                  what.find("text after a quoted or flow node") != std::string::npos)
          << what;
    }
  }
  // Control characters are refused outright (yaml-cpp reads some as blanks).
  for (std::string text : {std::string("\0,", 2), std::string("port: 80\n\x01,"), std::string("a: \x7f")}) {
    // The control-character scan covers the whole text before the line loop, so "\x01," reports
    // the control character, not the comma, with its line counted from the breaks before it.
    std::string f = Write("etc/x/ctl.yaml", text);
    service::Config cfg;
    try {
      service::ReadConfig(f, &cfg);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("control character"), std::string::npos) << e.what();
    }
  }
  // Commas that stay: after plain text a comma is part of the scalar, inside brackets it separates
  // items, and inside quotes it is text.
  std::string f = Write("etc/x/ok.yaml", "db_name: a ,b\nextra: [a, {b: c}, 'd,']\ndb_user: 'u,'\n");
  service::Config c;
  ASSERT_NO_THROW(service::ReadConfig(f, &c));
  EXPECT_EQ(c.DBName, "a ,b");
  EXPECT_EQ(c.DBUser, "u,");
}

}  // namespace
