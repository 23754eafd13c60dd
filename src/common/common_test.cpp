/*
 * Tests the shared kernel. It checks that ListPage bounds the page window, including pages near
 * the int64 maximum; that getConditionsDevice builds the zorid filter and WhereClause joins
 * conditions; that Given reports only carried arguments; and that the success replies keep their
 * texts. Each table-driven test wraps its case in SCOPED_TRACE, so a failure names the case.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/args.h"
#include "common/device_conditions.h"
#include "common/paging.h"
#include "common/reply.h"
#include "ruta/error.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A parsed request that carried the given page and limit (none: the argument is absent and
// nothing is stored, as for a value that failed its check with no default to fall back on).
ruta::Result PageArgs(std::optional<int64_t> page, std::optional<int64_t> limit) {
  ruta::Result r;
  if (page) r.Values["page"] = std::vector<int64_t>{*page};
  if (limit) r.Values["limit"] = std::vector<int64_t>{*limit};
  return r;
}

TEST(ListPage, WindowAlwaysAcceptedByTheDatabase) {
  struct Case {
    const char* name;
    std::optional<int64_t> page, limit;
    int64_t want_page, want_limit, want_offset;
  };
  // The limit is held to 1..100 and the page to at least 1. A page of kMax with limit 100 is
  // lowered to kMax/100, so 100 × (page − 1) still fits in int64; with page 3 and limit 20 the
  // offset is 20 × 2 = 40.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, 1, 10, 0},
      {"plain", 3, 20, 3, 20, 40},
      {"page zero is the first", 0, 10, 1, 10, 0},
      {"negative page is the first", -5, 10, 1, 10, 0},
      {"limit zero is one", 2, 0, 2, 1, 1},
      {"negative limit is one", 2, -3, 2, 1, 1},
      {"limit above the cap is the cap", 2, 1000, 2, 100, 100},
      {"limit at the cap", 1, 100, 1, 100, 0},
      {"offset would overflow: held in range", kMax, 100, kMax / 100, 100, 100 * (kMax / 100 - 1)},
      {"largest page with limit one", kMax, 1, kMax, 1, kMax - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::PageWindow w = common::ListPage(PageArgs(c.page, c.limit));
    EXPECT_EQ(w.page, c.want_page);
    EXPECT_EQ(w.limit, c.want_limit);
    EXPECT_EQ(w.offset, c.want_offset);
    EXPECT_GE(w.offset, 0);
    // The invariant is checked in every case, so no accepted input gives an offset that overflowed
    // or went negative.
    EXPECT_EQ(w.offset, w.limit * (w.page - 1));
  }
}

TEST(DeviceConditions, ZoridFilterAndWindow) {
  struct Case {
    const char* name;
    std::optional<std::string> zorid;
    std::string want_where;
  };
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"empty", "", ""},
      {"exact", "7001", " WHERE (zorid=?)"},
      {"pattern", "70%", " WHERE (zorid LIKE ?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ruta::Result r = PageArgs(3, 20);
    // The second value shows that only the first zorid value is used.
    if (c.zorid) r.Values["zorid"] = std::vector<std::string>{*c.zorid, "second value ignored"};
    const common::DeviceConditions dc = common::getConditionsDevice(r);
    EXPECT_EQ(common::WhereClause(dc.conds), c.want_where);
    ASSERT_EQ(dc.args.size(), c.want_where.empty() ? 0u : 1u);
    if (!dc.args.empty()) {
      EXPECT_EQ(dc.args[0], sqlet::Value(*c.zorid));
    }
    EXPECT_EQ(dc.page, 3);
    EXPECT_EQ(dc.limit, 20);
    EXPECT_EQ(dc.offset, 40);
  }
  EXPECT_EQ(common::WhereClause({"a=?", "b=?", "c=?"}), " WHERE a=? AND b=? AND c=?");
}

TEST(Given, OnlyArgumentsTheRequestCarried) {
  ruta::Result r;
  r.Given["name"] = true;
  r.Given["zorid"] = false;  // declared, not carried
  EXPECT_TRUE(common::Given(r, "name"));
  EXPECT_FALSE(common::Given(r, "zorid"));
  EXPECT_FALSE(common::Given(r, "undeclared"));
}

TEST(Reply, SuccessTextsKeepTheirCase) {
  struct Case {
    const char* name;
    // A plain function pointer is enough here because each lambda captures nothing.
    void (*reply)();
    const char* want_message;
    boost::json::value want_data;
  };
  const Case cases[] = {
      {"ReplyOK", [] { common::ReplyOK(boost::json::array{1, 2}); }, "OK", boost::json::array{1, 2}},
      {"ReplyOk", [] { common::ReplyOk(boost::json::object{{"total", 3}}); }, "ok", boost::json::object{{"total", 3}}},
      {"ReplyOk without data", [] { common::ReplyOk(); }, "ok", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ruta::HttpReply> got;
    // The replies arrive as a thrown ruta::HttpReply; if nothing is thrown, got stays empty and
    // the ASSERT fails.
    try {
      c.reply();
    } catch (ruta::HttpReply& r) {
      got = std::move(r);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Code, 200);
    EXPECT_EQ(got->Mesg, c.want_message);
    EXPECT_EQ(got->Data, c.want_data);
  }
}

}  // namespace
