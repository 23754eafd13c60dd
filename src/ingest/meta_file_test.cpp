/*
 * Unit tests of the meta file rules, each a table of cases run under SCOPED_TRACE so that a
 * failure names its input. They call ParseMeta, BodyPath, FindKind, ResourceId, SplitHabitat and
 * CorrectShootTime directly, with no files or database. They expect kelog::Error wherever a rule
 * rejects its input.
 */
#include "ingest/meta_file.h"

#include <gtest/gtest.h>

#include "kelog/error.h"

namespace {

using ingest::fmeta;

TEST(ParseMeta, ReadsTextMembers) {
  // The "extra" object and the numeric "count" are unknown keys, so they are skipped before any
  // type check and do not raise.
  fmeta m = ingest::ParseMeta(R"({"data_type":"photo","zorid":"42","module":"m","newwork":"4g",
      "origin_path":"o","parent":"p","uuid":"u1","x_gateway":"g","x_habitat":"A-B-C",
      "x_originPath":"/sd/100MEDIA/IMAG0001.JPG","x_shootTime":"768000000","x_videoID":"v9",
      "extra":{"nested":[1,2]},"count":7})");
  EXPECT_EQ(m.DataType, "photo");
  EXPECT_EQ(m.Zorid, "42");
  EXPECT_EQ(m.Module, "m");
  EXPECT_EQ(m.Network, "4g");
  EXPECT_EQ(m.OriginPath, "o");
  EXPECT_EQ(m.Parent, "p");
  EXPECT_EQ(m.Uuid, "u1");
  EXPECT_EQ(m.XGateway, "g");
  EXPECT_EQ(m.XHabitat, "A-B-C");
  EXPECT_EQ(m.XOriginPath, "/sd/100MEDIA/IMAG0001.JPG");
  EXPECT_EQ(m.XShootTime, "768000000");
  EXPECT_EQ(m.XVideoID, "v9");
}

// Keys here match either exactly or only after ASCII case folding; where two keys fold to
// data_type the later value is expected, and a uuid absent from the JSON stays empty.
TEST(ParseMeta, KeyMatchingAndNulls) {
  struct Case {
    const char* json;
    std::string data_type, uuid;
  } cases[] = {
      {R"({"DATA_TYPE":"video","UuId":"x"})", "video", "x"},              // case-insensitive keys
      {R"({"data_type":"photo","Data_Type":"video"})", "video", ""},      // the later key wins
      {R"({"data_type":"photo","data_type":"thumbnail"})", "thumbnail", ""},
      {R"({"data_type":null,"uuid":"u"})", "", "u"},                      // null leaves it empty
      {R"(null)", "", ""},
      {R"({})", "", ""},
      {R"({"data type":"photo"})", "", ""},                               // not a known key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    fmeta m = ingest::ParseMeta(c.json);
    EXPECT_EQ(m.DataType, c.data_type);
    EXPECT_EQ(m.Uuid, c.uuid);
  }
}

TEST(ParseMeta, Failures) {
  // Empty and blank text, an unclosed brace and trailing text are not one JSON value; an array, a
  // string and a number are not objects; the last three put a number, a bool and an array into
  // known members.
  for (const char* text : {"", "   ", "{", R"({"uuid":"a"} x)", "[]", R"("photo")", "42",
                           R"({"zorid":42})", R"({"uuid":true})", R"({"x_habitat":["A"]})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ingest::ParseMeta(text), kelog::Error);
  }
}

// Expected paths follow from cutting as many characters as the origin's extension has: ".JPG" and
// ".MP4" cut "meta", ".JPEG" cuts ".meta", no extension cuts nothing, and for "/drop/a.meta" a cut
// longer than "a.meta" gives an empty result.
TEST(BodyPath, Derivation) {
  struct Case {
    std::string meta, data_type, origin, want;
  } cases[] = {
      {"/drop/abc.meta", "iot", "", "/drop/abc.body"},
      {"/drop/abc.meta", "iot", "/x/IMAG0001.JPEG", "/drop/abc.body"},  // iot ignores the origin
      {"/drop/abc.meta", "photo", "/sd/100MEDIA/IMAG0001.JPG", "/drop/abc.body"},
      {"/drop/abc.meta", "video", "/sd/100MEDIA/IMAG0001.MP4", "/drop/abc.body"},
      {"/drop/abc.meta", "photo", "/sd/100MEDIA/IMAG0001.JPEG", "/drop/abcbody"},
      {"/drop/abc.meta", "photo", "/sd/100MEDIA/IMAG0001", "/drop/abc.metabody"},
      {"/drop/abc.meta", "photo", "/sd/1.00MEDIA/IMAG0001", "/drop/abc.metabody"},  // a dot in a directory
      {"/drop/abc.meta", "", "", "/drop/abc.metabody"},
      {"abc.meta", "photo", "a.JPG", "abc.body"},
      {"/drop/a.meta", "photo", "x.TOOLONG", ""},  // would cut into "/drop/"
      {"/drop/a.meta", "photo", "x.LONG", "/drop/abody"},
      {"/drop/a.meta", "photo", "x.LONGX", "/drop/body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta + " " + c.data_type + " " + c.origin);
    fmeta m;
    m.DataType = c.data_type;
    m.XOriginPath = c.origin;
    EXPECT_EQ(ingest::BodyPath(c.meta, m), c.want);
  }
}

// Lookup is exact, so "Photo" finds nothing, and "iot" has no kind even though BodyPath treats it
// specially.
TEST(FindKind, Table) {
  struct Case {
    std::string data_type;
    int file_type;
    std::string label, kind_name;
    bool uuid_is_hd;
  } cases[] = {
      {"photo", 10, "高清图", "HD-imgage", true},
      {"thumbnail", 10, "标清图", "imgage", true},
      {"video", 11, "小视频", "video", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_type);
    const ingest::ResourceKind* k = ingest::FindKind(c.data_type);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->file_type, c.file_type);
    EXPECT_EQ(k->type_label, c.label);
    EXPECT_EQ(k->kind_name, c.kind_name);
    EXPECT_EQ(k->uuid_is_hd, c.uuid_is_hd);
  }
  for (const char* other : {"iot", "Photo", "", "audio"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ingest::FindKind(other), nullptr);
  }
}

// The leading digit is the first three bytes of the folder read as an integer modulo 10:
// "109MEDIA" gives 9, "+15" gives 5, while "-12", "DCIM", "1 5" and the three bytes of a multibyte
// name give 0. The habitat cases expect a throw once the identifier would hold a separator, a NUL
// or "..".
TEST(ResourceId, Derivation) {
  struct Case {
    std::string habitat, origin, want;  // want "" = raises
  } cases[] = {
      {"A-B-C", ".../100MEDIA/IMAG0001.JPG", "A-B-C-00001.JPG"},
      {"A-B-C", ".../101MEDIA/IMAG0001.JPG", "A-B-C-10001.JPG"},
      {"A-B-C", "/sd/DCIM/IMAG0001.JPG", "A-B-C-00001.JPG"},  // letters: digit 0
      {"A-B-C", "/sd/109MEDIA/imag0042.mp4", "A-B-C-90042.MP4"},
      {"A-B-C", "/sd/-12MEDIA/IMAG0001.JPG", "A-B-C-00001.JPG"},  // negative: digit 0
      {"A-B-C", "/sd/+15/IMAG0001.JPG", "A-B-C-50001.JPG"},
      {"A-B-C", "/sd/1 5/IMAG0001.JPG", "A-B-C-00001.JPG"},
      {"A-B-C", "/sd/相机/IMAG0001.JPG", "A-B-C-00001.JPG"},  // three bytes of a multibyte name
      {"A-B-C", "/sd/100MEDIA/IM_G0001.JPG", "A-B-C-00001.JPG"},   // '_' lies between Z and a
      {"A-B-C", "/sd/100MEDIA/IMG[0001.Jpg1", "A-B-C-00001.JPG1"},
      {"A-B-C", "100MEDIA/IMAG0001.JPG/", "A-B-C-00001.JPG"},      // trailing slash ignored
      {"A-B-C", "/sd/99/IMAG0001.JPG", ""},                         // directory shorter than three
      {"A-B-C", "IMAG0001.JPG", ""},                                // no directory at all
      {"A-B-C", "/sd/100MEDIA/IMAG.JPG", ""},                       // no digits
      {"A-B-C", "/sd/100MEDIA/0001.JPG", ""},                       // no letters
      {"A-B-C", "/sd/100MEDIA/IMAG0001", ""},                       // no extension
      {"A-B-C", "/sd/100MEDIA/IMAG0001.", ""},
      {"A-B-C", "/sd/100MEDIA/IMAG0001.JP-G", ""},
      {"A-B-C", "/sd/100MEDIA/IMAG0001.JPG.JPG", ""},
      {"A-B-C", "/sd/100MEDIA/IMAG0001.JPG\n", ""},
      {"A-B-C", "/sd/100MEDIA/IMÄG0001.JPG", ""},
      {"../../etc/x-B-C", "/sd/100MEDIA/IMAG0001.JPG", ""},  // identifiers stay plain file names
      {"A/B-B-C", "/sd/100MEDIA/IMAG0001.JPG", ""},
      {"A\\B-B-C", "/sd/100MEDIA/IMAG0001.JPG", ""},
      {std::string("A\0B-B-C", 7), "/sd/100MEDIA/IMAG0001.JPG", ""},
      {"A..B-B-C", "/sd/100MEDIA/IMAG0001.JPG", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.habitat + " " + c.origin);
    if (c.want.empty()) {
      EXPECT_THROW(ingest::ResourceId(c.habitat, c.origin), kelog::Error);
    } else {
      EXPECT_EQ(ingest::ResourceId(c.habitat, c.origin), c.want);
    }
  }
}

// An empty text gives one empty part, and a trailing dash gives a trailing empty part.
TEST(SplitHabitat, Parts) {
  EXPECT_EQ(ingest::SplitHabitat("A1-B2-20240501"), (std::vector<std::string>{"A1", "B2", "20240501"}));
  EXPECT_EQ(ingest::SplitHabitat("A--C-"), (std::vector<std::string>{"A", "", "C", ""}));
  EXPECT_EQ(ingest::SplitHabitat(""), (std::vector<std::string>{""}));
}

// With now 1714700000 the threshold is now - 157680000 = 1557020000, and a value strictly below it
// gets 946656000 added. So "768000000" becomes 1714656000, and one second before the threshold is
// shifted while the threshold itself is not. Text that fails to parse, including " 768000000",
// "12.5" and a 20-digit number, counts as 0 and becomes 946656000.
TEST(CorrectShootTime, FiveYearRule) {
  const int64_t now = 1714700000;
  const int64_t five_years = 157680000;
  struct Case {
    std::string raw;
    int64_t want;
  } cases[] = {
      {"768000000", 1714656000},
      {"1714600000", 1714600000},                           // recent: unchanged
      {std::to_string(now - five_years), now - five_years},  // exactly five years: unchanged
      {std::to_string(now - five_years - 1), now - five_years - 1 + 946656000},
      {"+768000000", 1714656000},
      {"", 946656000},  // unparsable counts as 0
      {"abc", 946656000},
      {"12.5", 946656000},
      {" 768000000", 946656000},
      {"99999999999999999999", 946656000},  // out of range
      {"-5", -5 + 946656000},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", -9223372036854775807 - 1 + 946656000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ingest::CorrectShootTime(c.raw, now), c.want);
  }
}

}  // namespace
