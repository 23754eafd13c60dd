// The upstream stand-in: the file layout it drops and its HTTP interface.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "http/client.h"
#include "sys/file.h"
#include "torv_sim/drop.h"
#include "torv_sim/simulator.h"

namespace {

namespace fs = std::filesystem;
using torvsim::LoginMode;
using torvsim::Simulator;

// The number of characters cut equals the extension's length including its point. ".JPEG" cuts 5
// characters from "/d/abc.meta", leaving "/d/abc", which gives "/d/abcbody". No extension cuts
// nothing, which gives "/d/x.metabody".
TEST(Drop, BodyPathFollowsTheOriginExtension) {
  struct Case {
    std::string meta, origin, body;
  } cases[] = {
      {"/d/x.meta", "DCIM/100MEDIA/IMAG0001.JPG", "/d/x.body"},
      {"/d/x.meta", "DCIM/100MEDIA/IMAG0001.MP4", "/d/x.body"},
      {"/d/abc.meta", "DCIM/100MEDIA/IMAG0001.JPEG", "/d/abcbody"},  // five characters cut
      {"/d/x.meta", "IMAG0001", "/d/x.metabody"},                      // no extension
      {"/d/x.meta", "a.b/IMAG0001.JPG", "/d/x.body"},                  // only the last element counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(torvsim::BodyPathFor(c.meta, c.origin), c.body);
  }
}

// After the habitat and "-", the first digit picks the folder and the rest name the file: "10001"
// gives 101MEDIA/IMAG0001, and "70042" gives 107MEDIA/IMAG0042, with MP4 replacing JPG.
TEST(Drop, OriginPathGivesBackTheResourceId) {
  struct Case {
    std::string id, habitat, ext;
    std::optional<std::string> origin;
  } cases[] = {
      {"HB01-C01-20240315-00001.JPG", "HB01-C01-20240315", "", "DCIM/100MEDIA/IMAG0001.JPG"},
      {"A-B-C-10001.JPG", "A-B-C", "", "DCIM/101MEDIA/IMAG0001.JPG"},
      {"A-B-C-70042.JPG", "A-B-C", "MP4", "DCIM/107MEDIA/IMAG0042.MP4"},
      {"X-B-C-00001.JPG", "A-B-C", "", std::nullopt},   // another habitat
      {"A-B-C-0.JPG", "A-B-C", "", std::nullopt},       // no digits left for the file name
      {"A-B-C-0x01.JPG", "A-B-C", "", std::nullopt},    // not digits
      {"A-B-C-00001", "A-B-C", "", std::nullopt},       // no extension
      {"A-B-C-00001.J/G", "A-B-C", "", std::nullopt},   // nothing path-like gets through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(torvsim::OriginPathFor(c.id, c.habitat, c.ext), c.origin);
  }
}

TEST(Drop, WritesBodyAndMeta) {
  // The directory name carries the process id, so concurrent test runs do not share a drop
  // directory.
  std::string dir = (fs::temp_directory_path() / ("torv_sim_test_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  torvsim::DropMeta m{"photo", "2001", "M200101", "HB01-C01-20240315", "DCIM/100MEDIA/IMAG0001.JPG", "1714523400",
                      "V1"};
  std::string meta = torvsim::WriteDrop(dir, m, "BODY");
  EXPECT_EQ(meta.substr(meta.size() - 5), ".meta");
  EXPECT_EQ(sys::ReadFile(meta.substr(0, meta.size() - 4) + "body"), "BODY");
  // The meta text also holds members that DropMeta lacks (module, newwork, parent, x_gateway) with
  // constant values, and the origin path appears twice.
  EXPECT_EQ(sys::ReadFile(meta),
            "{\"data_type\":\"photo\",\"zorid\":\"2001\",\"module\":\"camera\",\"newwork\":\"\","
            "\"origin_path\":\"DCIM/100MEDIA/IMAG0001.JPG\",\"parent\":\"\",\"uuid\":\"M200101\",\"x_gateway\":\"\","
            "\"x_habitat\":\"HB01-C01-20240315\",\"x_originPath\":\"DCIM/100MEDIA/IMAG0001.JPG\","
            "\"x_shootTime\":\"1714523400\",\"x_videoID\":\"V1\"}");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  // Exactly the body and the meta file remain, which shows that any temporary files were renamed
  // away.
  EXPECT_EQ(files, 2u);  // no temporary file left behind
  fs::remove_all(dir);
}

TEST(Drop, GeneratedPictureIsAPng) {
  std::string png = torvsim::GeneratePng(8, 4, 3);
  // 33 bytes is the 8-byte signature plus a 25-byte IHDR chunk. The chunk type sits at offset 12,
  // after its 4-byte length, and IEND's type sits 8 bytes from the end, before its 4-byte CRC.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

class SimHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    torvsim::Options o;
    // A negative delay queues no deliveries, so orders stay at the station unless delivered by
    // hand.
    o.delay = std::chrono::milliseconds(-1);
    sim_ = std::make_unique<Simulator>(o);
    sim_->Start();
  }
  boost::json::value Get(const std::string& target, int* status = nullptr) {
    http::ClientResponse r = client_.Get(sim_->Url() + target, std::chrono::seconds(10));
    if (status) *status = r.status;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    // A body that is not JSON comes back as a JSON string holding the raw text.
    return ec ? boost::json::value(r.body) : v;
  }
  // at() throws when the answer has no token, which fails the test that calls this.
  std::string Login() { return std::string(Get("/api/login").at("data").at("token").as_string()); }

  http::Client client_;
  std::unique_ptr<Simulator> sim_;
};

TEST_F(SimHttp, OrdersNeedAValidToken) {
  // The token is checked before the arguments, so a bad token gives 401 even with valid arguments.
  EXPECT_EQ(Get("/api/telop/pod?file=M1&t=nope&zorid=7").at("code").as_int64(), 401);
  EXPECT_EQ(Get("/api/telop/preget?no=0&zorid=7").at("code").as_int64(), 401);
  std::string t = Login();
  EXPECT_EQ(t, sim_->LatestToken());
  EXPECT_EQ(Get("/api/telop/pod?file=M1&t=" + t + "&zorid=7").at("code").as_int64(), 200);
  EXPECT_EQ(Get("/api/telop/pod?file=M1&t=" + t + "&zorid=x").at("code").as_int64(), 400);
  EXPECT_EQ(Get("/api/telop/vod?t=" + t + "&zorid=7").at("code").as_int64(), 400);  // no file
  // An older token stays valid after the next login.
  std::string t2 = Login();
  EXPECT_NE(t, t2);
  // The first token is still accepted after a second login, since the newest 16 tokens are kept.
  EXPECT_EQ(Get("/api/telop/preget?no=0&t=" + t + "&zorid=7").at("code").as_int64(), 200);
}

TEST_F(SimHttp, StationListsOrdersBySlot) {
  std::string t = Login();
  // The seeded order takes slot 0; the pod and the vod of M1 take slots 1 and 2, because oper is
  // part of the duplicate key.
  sim_->Seed(7, "OTHER", "xyz");
  Get("/api/telop/pod?file=M1&t=" + t + "&zorid=7");
  Get("/api/telop/vod?file=M1&t=" + t + "&zorid=7");
  Get("/api/telop/pod?file=M1&t=" + t + "&zorid=7");  // the same order again is not stored twice
  std::vector<std::string> want = {"{\"file\":\"OTHER\",\"no\":0,\"oper\":\"xyz\",\"target\":7}",
                                   "{\"file\":\"M1\",\"no\":1,\"oper\":\"pod\",\"target\":7}",
                                   "{\"file\":\"M1\",\"no\":2,\"oper\":\"vod\",\"target\":7}"};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    auto v = Get("/api/telop/preget?no=" + std::to_string(i) + "&t=" + t + "&zorid=7");
    EXPECT_EQ(v.at("code").as_int64(), 200);
    EXPECT_EQ(boost::json::serialize(v.at("data")), want[i]);
  }
  EXPECT_EQ(Get("/api/telop/preget?no=3&t=" + t + "&zorid=7").at("code").as_int64(), 404);
  EXPECT_EQ(Get("/api/telop/preget?no=0&t=" + t + "&zorid=8").at("code").as_int64(), 404);
  EXPECT_EQ(Get("/api/telop/preget?no=-1&t=" + t + "&zorid=7").at("code").as_int64(), 404);
  // Both pod calls count, the duplicate included, because Handle records a call before handling
  // it.
  EXPECT_EQ(sim_->CallCount("/api/telop/pod"), 2u);
  EXPECT_EQ(sim_->Pending(), 0u);  // delay < 0: deliveries only on request
}

TEST_F(SimHttp, DeliveryTakesTheOrderOffTheStation) {
  torvsim::Options o;
  o.delay = std::chrono::hours(1);
  // Replacing sim_ destroys the fixture's simulator. The one-hour delay keeps both deliveries
  // pending so they can be delivered by hand.
  sim_ = std::make_unique<Simulator>(o);
  sim_->Start();
  std::string t = Login();
  Get("/api/telop/pod?file=M1&t=" + t + "&zorid=7");
  Get("/api/telop/pod?file=M2&t=" + t + "&zorid=8");
  EXPECT_EQ(sim_->Pending(), 2u);
  // Only camera 7's delivery is taken. With no drop directory nothing is written, but the order
  // still leaves the station.
  EXPECT_EQ(sim_->Deliver(7), 1);
  EXPECT_TRUE(sim_->Orders(7).empty());
  ASSERT_EQ(sim_->Orders(8).size(), 1u);
  // /sim/deliver without zorid delivers every camera's remaining orders; the count comes back in
  // data.
  EXPECT_EQ(Get("/sim/deliver").at("data").as_int64(), 1);
  EXPECT_TRUE(sim_->Orders(8).empty());
}

TEST_F(SimHttp, OrderRefusalAndLoginFaults) {
  std::string t = Login();
  Get("/sim/orders?code=500");
  auto refused = Get("/api/telop/pod?file=M1&t=" + t + "&zorid=7");
  // The refusal carries the configured code in the envelope, and nothing is stored at the station.
  EXPECT_EQ(refused.at("code").as_int64(), 500);
  EXPECT_EQ(std::string(refused.at("mesg").as_string()), "station busy");
  EXPECT_TRUE(sim_->Orders(7).empty());

  struct Case {
    std::string mode;
    int status;
    std::string body;  // compact JSON, or the raw text
  } cases[] = {
      {"503", 503, "service unavailable\n"},
      {"not_json", 200, "<html>maintenance</html>"},
      {"code", 200, "{\"code\":500,\"data\":null,\"mesg\":\"login disabled\"}"},
      {"data", 200, "{\"code\":200,\"data\":\"token-as-data\",\"mesg\":\"ok\"}"},
      {"no_token", 200, "{\"code\":200,\"data\":{\"session\":\"none\"},\"mesg\":\"ok\"}"},
      {"number_token", 200, "{\"code\":200,\"data\":{\"token\":12345},\"mesg\":\"ok\"}"},
      {"null_token", 200, "{\"code\":200,\"data\":{\"token\":null},\"mesg\":\"ok\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(Get("/sim/login?mode=" + c.mode).at("code").as_int64(), 200);
    // The raw client is used so that the HTTP status and the exact body can be compared, including
    // bodies that are not JSON.
    http::ClientResponse r = client_.Get(sim_->Url() + "/api/login", std::chrono::seconds(10));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Only kOk records a token, so every fault mode leaves the first login's token as the newest.
    EXPECT_EQ(sim_->LatestToken(), t);  // no new token handed out
  }
  EXPECT_EQ(Get("/sim/login?mode=bogus").at("code").as_int64(), 400);
}

}  // namespace
