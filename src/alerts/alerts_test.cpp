// Settings, webhook bodies and headers, back-off.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "alerts/alert_model.h"
#include "alerts/settings.h"
#include "alerts/webhook.h"
#include "sqlet/record.h"

namespace alerts {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Empty text, text without the two sections and sections with no members must all give the
// defaults: a 1800 s quiet period, a 60 s interval, no webhooks and no tile url.
TEST(AlertSettings, DefaultsWhenTheSectionsAreMissing) {
  for (const char* text : {"", "addr: x\n", "alerts:\nmap:\n"}) {
    SCOPED_TRACE(text);
    Settings s = ParseSettings(text);
    EXPECT_EQ(s.quiet_period, seconds(1800));
    EXPECT_EQ(s.interval, seconds(60));
    EXPECT_TRUE(s.webhooks.empty());
    EXPECT_EQ(s.tiles.url, "");
  }
}

// A webhook may be a mapping with url and an optional secret, or a bare url string. The bare form
// leaves the secret empty.
TEST(AlertSettings, ReadsWebhooksPeriodsAndTiles) {
  Settings s = ParseSettings(R"(
alerts:
  quiet_period: 600
  interval: 5
  webhooks:
    - url: https://ops.example/hook
      secret: s3cret
    - http://plain.example/hook
map:
  tiles:
    url: https://tile.example/{z}/{x}/{y}.png
    attribution: "© tiles"
)");
  EXPECT_EQ(s.quiet_period, seconds(600));
  EXPECT_EQ(s.interval, seconds(5));
  ASSERT_EQ(s.webhooks.size(), 2u);
  EXPECT_EQ(s.webhooks[0].url, "https://ops.example/hook");
  EXPECT_EQ(s.webhooks[0].secret, "s3cret");
  EXPECT_EQ(s.webhooks[1].url, "http://plain.example/hook");
  EXPECT_EQ(s.webhooks[1].secret, "");
  // Find matches the url exactly and returns a pointer into `webhooks`, or nullptr when no entry
  // has that url.
  EXPECT_EQ(s.Find("http://plain.example/hook"), &s.webhooks[1]);
  EXPECT_EQ(s.Find("http://other.example/hook"), nullptr);
  EXPECT_EQ(s.tiles.url, "https://tile.example/{z}/{x}/{y}.png");
  EXPECT_EQ(s.tiles.attribution, "© tiles");
}

// Each text breaks one rule: a negative or non-numeric period, a zero interval, webhooks that are
// not a list, a non-http(s) url, an entry without a url, one url given twice in the two forms, an
// alerts section that is not a mapping, or a tile url that is not a scalar.
TEST(AlertSettings, RefusesWhatCannotWork) {
  const char* bad[] = {
      "alerts:\n  quiet_period: -1\n",
      "alerts:\n  quiet_period: soon\n",
      "alerts:\n  interval: 0\n",
      "alerts:\n  webhooks: http://a.example/\n",           // not a list
      "alerts:\n  webhooks:\n    - ftp://a.example/\n",    // not http(s)
      "alerts:\n  webhooks:\n    - secret: x\n",           // no url
      "alerts:\n  webhooks:\n    - http://a.example/\n    - url: http://a.example/\n",  // twice
      "alerts: [1]\n",
      "map:\n  tiles:\n    url: [a]\n",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseSettings(text), std::exception);
  }
}

// An empty path, a missing file and a directory all give defaults instead of throwing.
TEST(AlertSettings, NoFileGivesDefaults) {
  EXPECT_TRUE(ReadSettings("").webhooks.empty());
  EXPECT_EQ(ReadSettings("/nonexistent/ranvel.yaml").quiet_period, seconds(1800));
  EXPECT_EQ(ReadSettings("/tmp").interval, seconds(60));  // a directory stands in for no file
}

// Each enumerator's name parses back to the same value. Matching is case-sensitive, "Camera"
// parses to nothing, a bare "offline" names no condition, and empty text matches nothing.
TEST(AlertModel, NamesReadBackAndNothingElseReads) {
  for (DeviceKind k : {DeviceKind::kCamera, DeviceKind::kStation, DeviceKind::kSensor})
    EXPECT_EQ(ParseKind(KindName(k)), k);
  for (Condition c : {Condition::kCameraOffline, Condition::kBatteryLow, Condition::kStorageLow,
                      Condition::kStationOffline, Condition::kSensorOffline})
    EXPECT_EQ(ParseCondition(ConditionName(c)), c);
  for (AlertState s : {AlertState::kOpen, AlertState::kCleared, AlertState::kAcknowledged})
    EXPECT_EQ(ParseState(StateName(s)), s);
  EXPECT_FALSE(ParseKind("Camera"));
  EXPECT_FALSE(ParseCondition("offline"));
  EXPECT_FALSE(ParseState(""));
}

// Compared as whole text, so member order and escaping matter. id becomes a JSON number and zorid
// stays a string, since its value is above 2^53, beyond exact double precision. opened keeps its
// wall-clock time without the milliseconds and offset. NULL columns become null, and non-ASCII
// text is written unescaped.
TEST(Webhook, BodyIsCompactJsonInAFixedMemberOrder) {
  sqlet::Record row{{"id", "17"},
                    {"device_kind", "camera"},
                    {"zorid", "9007199254740993"},
                    {"name", "北坡 \"2\""},
                    {"condition", "camera_offline"},
                    {"state", "open"},
                    {"opened", "2024-05-01T08:30:00.000+08:00"},
                    {"cleared", nullptr},
                    {"acknowledged_by", ""},
                    {"acknowledged_at", nullptr}};
  EXPECT_EQ(WebhookBody(AlertEvent::kOpened, AlertJson(row)),
            R"({"event":"opened","alert":{"id":17,"device_kind":"camera","zorid":"9007199254740993",)"
            R"("name":"北坡 \"2\"","condition":"camera_offline","state":"open","opened":"2024-05-01 08:30:00",)"
            R"("cleared":null,"acknowledged_by":"","acknowledged_at":null}})");
}

// With a secret, two signatures are set. One covers the body alone. V2 covers "timestamp.body", as
// in the comment below. The timestamp, event, delivery number and content type are present in both
// cases.
TEST(Webhook, HeadersCarryTheSignaturesOnlyWithASecretAndTheTimestampAlways) {
  // The body and key of a published HMAC-SHA256 test vector.
  http::Headers signed_h = WebhookHeaders("what do ya want for nothing?", "cleared", 42, "Jefe", 1714523400);
  EXPECT_EQ(signed_h.Get("X-Ranvel-Signature"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC-SHA256("Jefe", "1714523400.what do ya want for nothing?"), computed with Python's hmac.
  EXPECT_EQ(signed_h.Get("X-Ranvel-Signature-V2"), "a8f378a834d10405c4db5c843b400e0045df879c3507d4aed5431c02923f12ea");
  EXPECT_EQ(signed_h.Get("X-Ranvel-Timestamp"), "1714523400");
  EXPECT_EQ(signed_h.Get("X-Ranvel-Event"), "cleared");
  EXPECT_EQ(signed_h.Get("X-Ranvel-Delivery"), "42");
  EXPECT_EQ(signed_h.Get("Content-Type"), "application/json");
  // Another second signs differently under V2 and alike under the body-only signature.
  http::Headers later = WebhookHeaders("what do ya want for nothing?", "cleared", 42, "Jefe", 1714523401);
  EXPECT_NE(later.Get("X-Ranvel-Signature-V2"), signed_h.Get("X-Ranvel-Signature-V2"));
  EXPECT_EQ(later.Get("X-Ranvel-Signature"), signed_h.Get("X-Ranvel-Signature"));

  // An empty secret leaves out both signature headers but keeps the timestamp.
  http::Headers unsigned_h = WebhookHeaders("{}", "opened", 1, "", 1714523400);
  EXPECT_FALSE(unsigned_h.Has("X-Ranvel-Signature"));
  EXPECT_FALSE(unsigned_h.Has("X-Ranvel-Signature-V2"));
  EXPECT_EQ(unsigned_h.Get("X-Ranvel-Timestamp"), "1714523400");
}

// The expected delay is min(10 s × 2^(attempts−1), 300 s): 5 gives 160 s, 6 would give 320 s and
// is capped at 300 s. 1000 must still give the cap.
TEST(Webhook, BackoffDoublesFromTheFirstStepUpToTheCap) {
  DeliveryOptions o;  // 10 s first, 300 s cap
  const std::pair<int64_t, int64_t> cases[] = {{1, 10000}, {2, 20000},  {3, 40000},
                                               {5, 160000}, {6, 300000}, {1000, 300000}};
  for (auto [attempts, want] : cases) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(Backoff(attempts, o), milliseconds(want));
  }
}

}  // namespace
}  // namespace alerts
