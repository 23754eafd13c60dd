// Two binaries on one database: a token issued by one is accepted by the other, and the
// other goes by the shared session table, not by anything of its own.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"
#include "sqlet/sqlet.h"
#include "sys/crypto.h"

namespace {

using e2e::Reply;
using e2e::Service;

// The code and data of a menu request with token t.
std::pair<int64_t, std::string> Menu(Service& s, const std::string& t) {
  Reply r = s.Get("/api/ui/menu?app=web&t=" + t);
  auto v = r.Json();
  int64_t code = v.at("code").as_int64();
  std::string data = v.at("data").is_string() ? std::string(v.at("data").as_string()) : "";
  if (code == 401) {
    EXPECT_EQ(r.status, 401) << r.body;
  }
  return {code, data};
}

TEST(Sessions, LoginOnOneInstanceUseOnAnother) {
  // The binaries are placed here (the issuer's cache is one process's), so no twin.
  Service::Options oa;
  oa.twin = false;
  Service a(oa);
  Service::Options o;
  o.peer = &a;
  Service b(o);

  const std::string t = a.Login("web");
  EXPECT_EQ(Menu(b, t).first, 200);
  EXPECT_EQ(Menu(a, t).first, 200);
  // Both directions.
  const std::string u = b.Login("admin");
  EXPECT_EQ(Menu(a, u).first, 200);

  // The table holds hashes only.
  auto clear = a.Db().QueryRow("SELECT COUNT(*) AS n FROM login_session WHERE token_hash IN (?, ?)", {t, u});
  EXPECT_EQ(clear->Int("n"), 0);
  auto hashed = a.Db().QueryRow("SELECT COUNT(*) AS n FROM login_session WHERE token_hash IN (?, ?)",
                                {sys::Sha256Hex(t), sys::Sha256Hex(u)});
  EXPECT_EQ(hashed->Int("n"), 2);

  // A token whose life has ended in the table is unknown to an instance that has not cached
  // it, while the issuer still holds it in its own cache for the rest of its 7200 s.
  const std::string ended = a.Login("web");
  a.Db().Exec("UPDATE login_session SET expires = UNIX_TIMESTAMP() - 1 WHERE token_hash = ?", {sys::Sha256Hex(ended)});
  EXPECT_EQ(Menu(b, ended), (std::pair<int64_t, std::string>{401, "0"}));
  EXPECT_EQ(Menu(a, ended).first, 200);
  // Never issued anywhere: unknown on both.
  const std::string stranger = sys::NewToken();
  for (Service* s : {&a, &b}) EXPECT_EQ(Menu(*s, stranger), (std::pair<int64_t, std::string>{401, "0"}));

  // An instance started later accepts the tokens issued before it existed.
  Service::Options o2;
  o2.peer = &a;
  Service c(o2);
  EXPECT_EQ(Menu(c, t).first, 200);
  EXPECT_EQ(Menu(c, u).first, 200);
  EXPECT_EQ(Menu(c, ended).first, 401);
}

}  // namespace
