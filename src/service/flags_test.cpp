/*
 * Table tests for ParseFlags. The first table feeds accepted forms and checks for kRun with the
 * expected conf and version, including cases where parsing stops early and leaves later arguments
 * unread. The second table checks help and error outcomes by the first line of their message, and
 * checks that each message also carries the usage text.
 */
#include "service/flags.h"

#include <gtest/gtest.h>

namespace {

using service::CommandLine;
using service::FlagOutcome;

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;
    bool version;
  } cases[] = {
      {{}, "", false},
      {{"-conf", "a.yaml"}, "a.yaml", false},
      {{"--conf", "a.yaml"}, "a.yaml", false},
      {{"-conf=a.yaml"}, "a.yaml", false},
      {{"--conf=a=b.yaml"}, "a=b.yaml", false},
      {{"-version"}, "", true},
      {{"--version=false"}, "", false},
      {{"-version", "-conf", "x"}, "x", true},
      // Parsing stops at the first non-flag; the rest is ignored.
      {{"serve", "-conf", "x"}, "", false},
      {{"-conf", "x", "extra", "-bogus"}, "x", false},
      {{"--", "-bogus"}, "", false},
      {{"-", "-bogus"}, "", false},
      {{"-conf", ""}, "", false},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments name the failing case in the trace; the empty case traces as an empty
    // string.
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // A fresh CommandLine per case, so a value set by an earlier case cannot satisfy a later
    // check.
    CommandLine cl;
    FlagOutcome o = service::ParseFlags(c.args, "ranvel", &cl);
    EXPECT_EQ(o.kind, FlagOutcome::kRun) << o.message;
    EXPECT_EQ(cl.conf, c.conf);
    EXPECT_EQ(cl.version, c.version);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome::Kind kind;
    std::string first_line;
  } cases[] = {
      {{"-h"}, FlagOutcome::kHelp, "Usage of ranvel:"},
      {{"--help"}, FlagOutcome::kHelp, "Usage of ranvel:"},
      {{"-bogus"}, FlagOutcome::kError, "flag provided but not defined: -bogus"},
      {{"-conf"}, FlagOutcome::kError, "flag needs an argument: -conf"},
      {{"-version=maybe"}, FlagOutcome::kError, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---conf"}, FlagOutcome::kError, "bad flag syntax: ---conf"},
      {{"-=x"}, FlagOutcome::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // Every case here has at least one argument, so c.args[0] exists.
    SCOPED_TRACE(c.args[0]);
    CommandLine cl;
    FlagOutcome o = service::ParseFlags(c.args, "ranvel", &cl);
    EXPECT_EQ(o.kind, c.kind);
    // Only the text before the first newline is compared, because the usage text follows it.
    EXPECT_EQ(o.message.substr(0, o.message.find('\n')), c.first_line);
    // Every message carries the flag list with both usage texts.
    EXPECT_NE(o.message.find("configuration file"), std::string::npos);
    EXPECT_NE(o.message.find("show version info"), std::string::npos);
  }
}

}  // namespace
