// Tokens shared through the session table: two stores on one database stand for two
// instances of the service. Time is faked on both.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/tokens.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"
#include "support/svcdb.h"
#include "sys/crypto.h"

namespace {

using std::chrono::seconds;

// 0 when the token passes; the reply code (401) otherwise, with its data in *data.
int CodeOf(base::TokenStore& store, const std::string& token, std::string* data = nullptr) {
  try {
    store.Check(token);
    return 0;
  } catch (const ruta::HttpReply& r) {
    if (data) *data = std::string(r.Data.as_string());
    return r.Code;
  }
}

class SessionTableDb : public ::testing::Test {
 protected:
  int64_t Rows(const std::string& where = "1=1") {
    return db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM login_session WHERE " + where)->Int("n");
  }
  // A pool on a port where no server listens: the database is down.
  std::unique_ptr<sqlet::Pool> DeadPool() {
    sqlet::DSN dsn = db_.Dsn();
    dsn.host = "127.0.0.1";
    dsn.port = 1;
    sqlet::PoolOptions o;
    o.connect_timeout = seconds(2);
    return dsn.Connect(o);
  }

  svcdb::ServiceDb db_{"tokens"};
  // Each "instance" has its own pool and its own clock, both set to the same time.
  std::unique_ptr<sqlet::Pool> pool_a_ = db_.Dsn().Connect();
  std::unique_ptr<sqlet::Pool> pool_b_ = db_.Dsn().Connect();
  sys::FakeClock clock_a_, clock_b_;
  void Advance(seconds d) {
    clock_a_.Advance(d);
    clock_b_.Advance(d);
  }
};

TEST_F(SessionTableDb, IssuedOnOneAcceptedOnAnotherUntil7200s) {
  base::TokenStore a(&clock_a_, false, pool_a_.get());
  base::TokenStore b(&clock_b_, false, pool_b_.get());
  base::NewToken t = a.Issue("ranger", "护林员", "web");
  EXPECT_EQ(t.expire, clock_a_.NowSec() + 2592000);

  // The table holds the hash and the login, never the token itself.
  auto row = db_.Pool().QueryRow("SELECT * FROM login_session");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Str("token_hash"), sys::Sha256Hex(t.token));
  EXPECT_EQ(row->Str("uid"), "ranger");
  EXPECT_EQ(row->Str("usr"), "护林员");
  EXPECT_EQ(row->Int("expires"), clock_a_.NowSec() + 7200);
  auto clear = db_.Pool().QueryRow(
      "SELECT COUNT(*) AS n FROM login_session WHERE LOCATE(?, CONCAT_WS('|', token_hash, uid, usr, expires)) > 0",
      {t.token});
  EXPECT_EQ(clear->Int("n"), 0);

  EXPECT_EQ(CodeOf(b, t.token), 0);
  EXPECT_EQ(b.User(t.token), "ranger");
  // Another random token of the same form is unknown on both.
  std::string data;
  EXPECT_EQ(CodeOf(b, sys::NewToken(), &data), 401);
  EXPECT_EQ(data, "0");

  // Use renews nothing: valid on both at 7199 s, unknown on both at 7201 s, also on a third
  // instance that never saw it, while the expired row is still in the table.
  Advance(seconds(7199));
  EXPECT_EQ(CodeOf(a, t.token), 0);
  EXPECT_EQ(CodeOf(b, t.token), 0);
  Advance(seconds(2));
  a.ExpireCache();
  b.ExpireCache();
  base::TokenStore c(&clock_b_, false, pool_b_.get());
  for (base::TokenStore* s : {&a, &b, &c}) {
    data.clear();
    EXPECT_EQ(CodeOf(*s, t.token, &data), 401);
    EXPECT_EQ(data, "0");
    EXPECT_EQ(s->User(t.token), "");
  }
  EXPECT_EQ(Rows(), 1);
  base::SessionPass p = b.TablePass();
  EXPECT_EQ(p.removed, 1);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(SessionTableDb, SecondInstanceCachesWhatItFound) {
  base::TokenStore a(&clock_a_, false, pool_a_.get());
  base::TokenStore b(&clock_b_, false, pool_b_.get());
  Advance(seconds(3600));
  // Issued half-way through b's day: b caches it only for the rest of its life.
  base::NewToken t = a.Issue("ranger", "护林员", "admin");
  Advance(seconds(100));
  EXPECT_EQ(CodeOf(b, t.token), 0);
  // The table out of reach: b goes on from its cache (its rechecks fail and change nothing).
  db_.Pool().Exec("RENAME TABLE login_session TO login_session_away");
  EXPECT_EQ(CodeOf(b, t.token), 0);  // served from b's cache, no database needed
  Advance(seconds(7099));
  b.ExpireCache();
  EXPECT_EQ(CodeOf(b, t.token), 0);
  db_.Pool().Exec("RENAME TABLE login_session_away TO login_session");
  Advance(seconds(2));
  b.ExpireCache();
  EXPECT_EQ(CodeOf(b, t.token), 401);
}

// A logout holds at once on the instance that answers it and on the others at their next
// recheck, which comes kRecheckMs after they last read the token.
TEST_F(SessionTableDb, LogoutReachesTheOtherInstanceAtItsRecheck) {
  base::TokenStore a(&clock_a_, false, pool_a_.get());
  base::TokenStore b(&clock_b_, false, pool_b_.get());
  base::NewToken t = a.Issue("lena", "Lena", "web", base::Role::kRanger);
  base::NewToken other = a.Issue("lena", "Lena", "web", base::Role::kRanger);
  EXPECT_EQ(b.Check(t.token).role, base::Role::kRanger);
  EXPECT_EQ(CodeOf(b, other.token), 0);
  a.Revoke(t.token);
  EXPECT_EQ(CodeOf(a, t.token), 401);
  EXPECT_EQ(Rows(), 1);
  Advance(seconds(29));
  EXPECT_EQ(CodeOf(b, t.token), 0);  // b read it 29 s ago: still its cached entry
  Advance(seconds(1));
  std::string data;
  EXPECT_EQ(CodeOf(b, t.token, &data), 401);
  EXPECT_EQ(data, "0");
  EXPECT_EQ(CodeOf(b, other.token), 0);  // only that session ended
}

TEST_F(SessionTableDb, EndingAndChangingALoginsSessions) {
  base::TokenStore a(&clock_a_, false, pool_a_.get());
  base::TokenStore b(&clock_b_, false, pool_b_.get());
  base::NewToken keep = a.Issue("lena", "Lena", "web", base::Role::kRanger);
  base::NewToken gone = a.Issue("lena", "Lena", "web", base::Role::kRanger);
  base::NewToken stranger = a.Issue("omar", "Omar", "web", base::Role::kRanger);
  for (auto* t : {&keep, &gone, &stranger}) EXPECT_EQ(CodeOf(b, t->token), 0);

  a.SetRoleOf("lena", base::Role::kViewer);
  EXPECT_EQ(a.Check(keep.token).role, base::Role::kViewer);  // at once where it was changed
  EXPECT_EQ(b.Check(keep.token).role, base::Role::kRanger);  // b's cache until its recheck
  Advance(seconds(30));
  EXPECT_EQ(b.Check(keep.token).role, base::Role::kViewer);
  EXPECT_EQ(b.Check(stranger.token).role, base::Role::kRanger);

  a.EndSessionsOf("lena", keep.token);
  EXPECT_EQ(CodeOf(a, gone.token), 401);
  EXPECT_EQ(CodeOf(a, keep.token), 0);
  Advance(seconds(30));
  EXPECT_EQ(CodeOf(b, gone.token), 401);
  EXPECT_EQ(CodeOf(b, keep.token), 0);
  EXPECT_EQ(CodeOf(b, stranger.token), 0);
  EXPECT_EQ(Rows("uid = 'lena'"), 1);
}

// Database down at a logout: the logout holds here at once and is kept back behind the login
// it ends, so that replaying them leaves no row; the other instance keeps its cached entry
// while nothing can be revoked, and refuses the token at its first recheck afterwards.
TEST_F(SessionTableDb, LogoutKeptBackWinsOverTheKeptBackLogin) {
  base::TokenStore a(&clock_a_, false, pool_a_.get());
  base::TokenStore b(&clock_b_, false, pool_b_.get());
  base::NewToken cached = a.Issue("lena", "Lena", "web");
  EXPECT_EQ(CodeOf(b, cached.token), 0);
  db_.Pool().Exec("RENAME TABLE login_session TO login_session_away");
  base::NewToken t = a.Issue("lena", "Lena", "web");
  a.Revoke(t.token);
  a.Revoke(cached.token);
  EXPECT_EQ(a.Unstored(), 3u);
  EXPECT_EQ(CodeOf(a, t.token), 401);
  EXPECT_EQ(CodeOf(a, cached.token), 401);
  Advance(seconds(31));
  EXPECT_EQ(CodeOf(b, cached.token), 0);  // its recheck fails: the cached entry stands
  db_.Pool().Exec("RENAME TABLE login_session_away TO login_session");
  a.TablePass();
  EXPECT_EQ(a.Unstored(), 0u);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(CodeOf(b, t.token), 401);
  Advance(seconds(31));
  EXPECT_EQ(CodeOf(b, cached.token), 401);
}

TEST_F(SessionTableDb, DatabaseDownAtLoginKeepsTheRowBackUntilItIsBack) {
  // The session table is out of reach (renamed away) while the login happens.
  db_.Pool().Exec("RENAME TABLE login_session TO login_session_away");
  base::TokenStore a(&clock_a_, false, pool_a_.get());
  base::TokenStore b(&clock_b_, false, pool_b_.get());
  base::NewToken t = a.Issue("ranger", "护林员", "web");
  base::NewToken late = a.Issue("ranger", "护林员", "web");
  EXPECT_EQ(a.Unstored(), 2u);
  EXPECT_EQ(CodeOf(a, t.token), 0);  // the login works on the instance that issued it
  // The other instance cannot tell: it raises the database's failure, it never accepts.
  EXPECT_THROW(b.Check(t.token), sqlet::DriverError);
  EXPECT_THROW(a.TablePass(), sqlet::DriverError);
  EXPECT_EQ(a.Unstored(), 2u);

  db_.Pool().Exec("RENAME TABLE login_session_away TO login_session");
  base::SessionPass p = a.TablePass();
  EXPECT_EQ(p.stored, 2);
  EXPECT_EQ(a.Unstored(), 0u);
  EXPECT_EQ(CodeOf(b, t.token), 0);
  EXPECT_EQ(CodeOf(b, late.token), 0);
  EXPECT_EQ(Rows("expires = " + std::to_string(clock_a_.NowSec() + 7200)), 2);
  EXPECT_EQ(a.TablePass().stored, 0);
}

TEST_F(SessionTableDb, ServerDownAtLoginAndAtLookup) {
  std::unique_ptr<sqlet::Pool> dead = DeadPool();
  base::TokenStore a(&clock_a_, false, dead.get());
  base::NewToken t = a.Issue("ranger", "护林员", "web");
  EXPECT_EQ(CodeOf(a, t.token), 0);
  EXPECT_EQ(a.Unstored(), 1u);
  // A token this instance does not hold cannot be checked: the failure is raised.
  base::TokenStore b(&clock_b_, false, dead.get());
  EXPECT_THROW(b.Check(t.token), sqlet::DriverError);
  // Malformed tokens are unknown without asking the server.
  for (const char* bad : {"", "0", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "0123456789ABCDEF0123456789abcdef"}) {
    EXPECT_EQ(CodeOf(b, bad), 401) << bad;
  }

  // A login kept back past its life is dropped, not written when the server is back.
  Advance(seconds(7200));
  a.AttachTable(pool_a_.get());
  base::SessionPass p = a.TablePass();
  EXPECT_EQ(p.stored, 0);
  EXPECT_EQ(a.Unstored(), 0u);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(SessionTableDb, CleanupRemovesOnlyEndedRowsInBatches) {
  const int64_t now = clock_a_.NowSec();
  // 1203 ended rows (more than two delete batches), one ending exactly now, two still alive.
  db_.Pool().Exec(
      "INSERT INTO login_session (token_hash, uid, usr, expires) "
      "SELECT SHA2(seq, 256), 'u', '', ? - 1 - seq FROM seq_1_to_1203",
      {now});
  db_.Pool().Exec("INSERT INTO login_session (token_hash, uid, usr, expires) VALUES (SHA2('now', 256), 'u', '', ?), "
                  "(SHA2('a', 256), 'u', '', ?), "
                  "(SHA2('b', 256), 'u', '', ?)",
                  {now, now + 1, now + 7200});
  base::TokenStore a(&clock_a_, false, pool_a_.get());
  base::TokenStore b(&clock_b_, false, pool_b_.get());
  EXPECT_EQ(a.TablePass().removed, 1204);
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Rows("expires > " + std::to_string(now)), 2);
  // Running it on a second instance is harmless.
  EXPECT_EQ(b.TablePass().removed, 0);
  EXPECT_EQ(Rows(), 2);
}

}  // namespace
