// Login and the account endpoints against a scratch database, called without a server.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "accounts/account_store.h"
#include "accounts/api_account.h"
#include "accounts/api_login.h"
#include "accounts/audit.h"
#include "accounts/password.h"
#include "accounts/registration.h"
#include "accounts/throttle.h"
#include "base/store.h"
#include "base/tokens.h"
#include "ruta/error.h"
#include "sqlet/sqlet.h"
#include "support/endpoint_call.h"
#include "support/svcdb.h"

namespace {

using support::ReplyJson;
using support::Serve;

class AccountsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets tokens on the fake clock so it can move time, and the scratch database's
    // session table. All three endpoints get the same configured login.
    base::InitTokens(&clock_, false);
    base::AttachSessionTable(&db_.Pool());
    // warden is the configured login: Save refuses it as an account name, and apiPassword refuses
    // to change its password.
    settings_.configured = {"warden", "管理员", "warden-secret"};
    login_.settings = settings_;
    login_.clock = &clock_;
    password_.clock = &clock_;
    account_.settings = settings_;
    password_.settings = settings_;
  }
  boost::json::value Login(const std::string& user, const std::string& pass) {
    // Every login posts with app=web; the result is the decoded JSON reply with code, message and
    // data.
    return ReplyJson(Serve(login_, "POST", "/api/login", "user=" + user + "&pass=" + pass + "&app=web"));
  }
  std::string Token(const std::string& user, const std::string& pass) {
    auto v = Login(user, pass);
    EXPECT_EQ(v.at("code"), 200) << v;
    // Gives "" on a failed login, so later calls with that token fail instead of the test stopping
    // here.
    return v.at("code") == 200 ? std::string(v.at("data").at("token").as_string()) : "";
  }
  // Adds an account straight into the table with the hash given.
  void Add(const std::string& login, const std::string& hash, base::Role role, bool disabled = false) {
    accounts::Account a;
    a.login = login;
    a.name = login + " name";
    a.role = role;
    a.pass_hash = hash;
    a.disabled = disabled;
    // Goes straight through InsertAccount, with no validation and no hashing, so any hash, weak or
    // not, can be planted.
    accounts::InsertAccount(db_.Pool(), a);
  }
  std::string Hash(const std::string& login) {
    return db_.Pool().QueryRow("SELECT pass_hash FROM account WHERE login = ?", {login})->Str("pass_hash");
  }

  svcdb::ServiceDb db_{"accounts"};
  sys::FakeClock clock_;
  accounts::Settings settings_;
  accounts::apiLogin login_;
  accounts::apiAccount account_;
  accounts::apiPassword password_;
};

TEST_F(AccountsDb, LoginWithAnAccountRehashesWeakHashesAndNotesTheTime) {
  char weak[crypto_pwhash_STRBYTES];
  // The arguments are the password, its length 13, opslimit 1 and memlimit 8 << 20, which is 8
  // MiB. The login below is expected to replace this low-cost hash.
  ASSERT_EQ(crypto_pwhash_str(weak, "ranger-pass-1", 13, 1, 8 << 20), 0);
  Add("rolf", weak, base::Role::kRanger);
  auto v = Login("rolf", "ranger-pass-1");
  ASSERT_EQ(v.at("code"), 200) << v;
  EXPECT_EQ(v.at("data").at("role"), "ranger");
  EXPECT_EQ(v.at("data").at("name"), "rolf name");
  const std::string now = Hash("rolf");
  EXPECT_NE(now, weak);
  EXPECT_FALSE(accounts::NeedsRehash(now));
  EXPECT_TRUE(accounts::VerifyPassword(now, "ranger-pass-1"));
  // A non-empty last_login shows that the login noted its time.
  EXPECT_FALSE(db_.Pool().QueryRow("SELECT last_login FROM account WHERE login='rolf'")->Str("last_login").empty());
  // The session row names the account and its role.
  auto s = db_.Pool().QueryRow("SELECT uid, role FROM login_session");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Str("uid"), "rolf");
  EXPECT_EQ(s->Str("role"), "ranger");
  // A current hash is left as it is.
  ASSERT_EQ(Login("rolf", "ranger-pass-1").at("code"), 200);
  EXPECT_EQ(Hash("rolf"), now);
}

TEST_F(AccountsDb, ConfiguredLoginNeedsNoDatabase) {
  auto dead_dsn = db_.Dsn();
  // A copy of the DSN with port 1 gives a pool that cannot reach the database. The 2 second
  // connect timeout bounds how long the account lookup below waits before failing.
  dead_dsn.port = 1;
  sqlet::PoolOptions o;
  o.connect_timeout = std::chrono::seconds(2);
  auto dead = dead_dsn.Connect(o);
  base::SetDB(dead.get());
  base::InitTokens(&clock_, false);
  // Tokens and the session table are both reattached to the dead pool, so nothing in the login can
  // reach the working one.
  base::AttachSessionTable(dead.get());
  auto v = Login("warden", "warden-secret");
  EXPECT_EQ(v.at("code"), 200) << v;
  EXPECT_EQ(v.at("data").at("role"), "admin");
  EXPECT_EQ(base::Tokens().Unstored(), 1u);  // its session row follows later
  // An account cannot be checked then: a failure, never a success.
  EXPECT_EQ(Login("rolf", "ranger-pass-1").at("code"), -1);
  // Puts the working pool back for later tests; only EXPECT checks come before it, so this line is
  // always reached.
  base::SetDB(&db_.Pool());
}

TEST_F(AccountsDb, SavingAnAccountFollowsThroughToItsSessions) {
  const std::string admin = Token("warden", "warden-secret");
  auto save = [&](const std::string& form) {
    return ReplyJson(Serve(account_, "POST", "/api/ui/account?t=" + admin, form));
  };
  // Creating an account needs pass; lena starts as a ranger named Lena.
  ASSERT_EQ(save("login=lena&name=Lena&role=ranger&pass=lena-pass-one").at("code"), 200);
  const std::string t1 = Token("lena", "lena-pass-one");
  const std::string t2 = Token("lena", "lena-pass-one");
  EXPECT_EQ(base::chkToken(t1).role, base::Role::kRanger);

  // A change of role alone rewrites the role of both live sessions and of both session rows, and
  // ends neither.
  ASSERT_EQ(save("login=lena&role=viewer").at("code"), 200);
  EXPECT_EQ(base::chkToken(t1).role, base::Role::kViewer);
  EXPECT_EQ(db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM login_session WHERE uid='lena' AND role='viewer'")->Int("n"),
            2);
  EXPECT_EQ(db_.Pool().QueryRow("SELECT name FROM account WHERE login='lena'")->Str("name"), "Lena");  // kept

  // Own password: the other session ends, this one stays.
  auto changed = ReplyJson(Serve(password_, "POST", "/api/ui/password?t=" + t1, "old=lena-pass-one&new=lena-pass-two"));
  ASSERT_EQ(changed.at("code"), 200) << changed;
  EXPECT_NO_THROW(base::chkToken(t1));
  // Ending the other sessions spares the token that made the change, so t1 still works and t2 is
  // refused.
  EXPECT_THROW(base::chkToken(t2), ruta::HttpReply);
  // Too short a new password: the field named, nothing changed.
  auto bad = ReplyJson(Serve(password_, "POST", "/api/ui/password?t=" + t1, "old=lena-pass-two&new=short"));
  EXPECT_EQ(bad.at("code"), 400);
  // BadField formats messages as "field: why", so the prefix names the field at fault.
  EXPECT_EQ(std::string(bad.at("message").as_string()).substr(0, 4), "new:");
  // The new password is checked before any write, so the stored hash still matches lena-pass-two.
  EXPECT_TRUE(accounts::VerifyPassword(Hash("lena"), "lena-pass-two"));

  ASSERT_EQ(save("login=lena&disabled=1").at("code"), 200);
  // disabled=1 ends every session of lena and deletes her session rows; a later login gets 403.
  EXPECT_THROW(base::chkToken(t1), ruta::HttpReply);
  EXPECT_EQ(db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM login_session WHERE uid='lena'")->Int("n"), 0);
  EXPECT_EQ(Login("lena", "lena-pass-two").at("code"), 403);
}

TEST_F(AccountsDb, ThrottleCountsPerPairAndPerAddress) {
  const accounts::LoginThrottle th(&clock_);
  sqlet::Pool& db = db_.Pool();
  using std::chrono::seconds;
  for (int i = 0; i < 9; ++i) {
    th.Failed(db, "kim", "192.0.2.1");
    // Failure i lands at 60·i s, so the ninth lands at 480 s; the loop leaves the clock at 540 s
    // for the tenth.
    clock_.Advance(seconds(60));
  }
  EXPECT_EQ(th.Wait(db, "kim", "192.0.2.1"), 0);
  th.Failed(db, "kim", "192.0.2.1");  // the 10th within 9 minutes
  // Ten failures of one pair within the window lock that pair for 900 s, counted from the tenth.
  EXPECT_EQ(th.Wait(db, "kim", "192.0.2.1"), 900);
  EXPECT_EQ(th.Wait(db, "kim", "192.0.2.2"), 0);   // another address
  EXPECT_EQ(th.Wait(db, "lena", "192.0.2.1"), 0);  // another login from the same address
  clock_.Advance(seconds(899));
  // The wait counts down in seconds: 1 s remains after 899 s, and none remains at 900 s.
  EXPECT_EQ(th.Wait(db, "kim", "192.0.2.1"), 1);
  clock_.Advance(seconds(1));
  EXPECT_EQ(th.Wait(db, "kim", "192.0.2.1"), 0);
  // Ten failures spread over more than the window lock nothing.
  for (int i = 0; i < 10; ++i) {
    th.Failed(db, "omar", "192.0.2.3");
    // At 101 s apart, the ten span 909 s, more than the 900 s window that the prune below implies,
    // so the ten never fit in one window.
    clock_.Advance(seconds(101));
  }
  EXPECT_EQ(th.Wait(db, "omar", "192.0.2.3"), 0);
  // A good login clears its pair.
  for (int i = 0; i < 10; ++i) th.Failed(db, "ida", "192.0.2.4");
  EXPECT_GT(th.Wait(db, "ida", "192.0.2.4"), 0);
  // Succeeded removes the pair's failures, which is also why ida's ten are missing from the Prune
  // count below.
  th.Succeeded(db, "ida", "192.0.2.4");
  EXPECT_EQ(th.Wait(db, "ida", "192.0.2.4"), 0);
  // 50 failures of one address over many names lock the address for every name.
  for (int i = 0; i < 50; ++i) th.Failed(db, "name" + std::to_string(i % 7), "2001:db8:1:2::/64");
  EXPECT_EQ(th.Wait(db, "somebody", "2001:db8:1:2::/64"), 900);
  EXPECT_EQ(th.Wait(db, "somebody", "2001:db8:1:3::/64"), 0);
  // Old failures go: those older than a window and a lock.
  clock_.Advance(seconds(1800));
  // Omar's last failure is 1901 s old and kim's are older, so all 20 go. The 50 and ida's would be
  // exactly 1800 s old, but ida's are already gone and the 50 stay until one more second has
  // passed.
  EXPECT_EQ(th.Prune(db), 20);  // kim's and omar's, not the 50 of exactly a window and a lock ago
  clock_.Advance(seconds(1));
  EXPECT_GT(th.Prune(db), 0);
  // The second prune leaves the table empty.
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) AS n FROM login_failure")->Int("n"), 0);
}

TEST_F(AccountsDb, LoginIsRefusedBeforeAnyHashOnceThrottled) {
  Add("kim", accounts::HashPassword("kim-pass-good"), base::Role::kRanger);
  // Each wrong password answers 403 and counts as a failure of the pair kim and this address.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Login("kim", "wrong-pass-" + std::to_string(i)).at("code"), 403);
  http::Response w = Serve(login_, "POST", "/api/login", "user=kim&pass=kim-pass-good&app=web");
  // The eleventh try is refused with HTTP 429 even with the right password; the wait shows both in
  // Retry-After and in data.
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.Header().Get("Retry-After"), "900");
  auto v = ReplyJson(w);
  EXPECT_EQ(v.at("code"), 429);
  EXPECT_EQ(v.at("data"), 900);
  EXPECT_EQ(v.at("message"), "尝试次数过多，请稍后再试");
  // The configured login from the same address is another pair.
  EXPECT_EQ(Login("warden", "warden-secret").at("code"), 200);
  clock_.Advance(std::chrono::seconds(900));
  // Once the 900 s lock has passed, the right password logs in.
  EXPECT_EQ(Login("kim", "kim-pass-good").at("code"), 200);
  // Every failure and the refusal are in the audit log; no password anywhere in it.
  auto n = [&](const char* action) {
    return db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM audit WHERE login='kim' AND action=?", {std::string(action)})
        ->Int("n");
  };
  // Ten failures, one refusal and one success: each attempt leaves exactly one row.
  EXPECT_EQ(n("login_failed"), 10);
  EXPECT_EQ(n("login_refused"), 1);
  EXPECT_EQ(n("login"), 1);
  EXPECT_EQ(db_.Pool().QueryRow("SELECT COUNT(*) AS n FROM audit WHERE detail LIKE '%pass%'")->Int("n"), 0);
}

TEST_F(AccountsDb, AuditListFiltersAndKeepDays) {
  sqlet::Pool& db = db_.Pool();
  // detail keeps name and drops the pwd and t keys, as list[1] shows.
  accounts::WriteAudit(db, {"kim", "ranger", "192.0.2.1", "device_edit", "42", {{"name", "北坡"}, {"pwd", "x"}, {"t", "y"}}});
  accounts::WriteAudit(db, {"lena", "admin", "192.0.2.2", "vidcam_add", "10.0.0.1", {}});
  // Two rows backdated 400 and 300 days give the filters and KeepPass old data to work on.
  db.Exec("INSERT INTO audit (at, login, action) VALUES (NOW() - INTERVAL 400 DAY, 'kim', 'login')");
  db.Exec("INSERT INTO audit (at, login, action) VALUES (NOW() - INTERVAL 300 DAY, 'kim', 'login')");
  accounts::AuditFilter all;
  EXPECT_EQ(accounts::CountAudit(db, all), 4);
  auto list = accounts::ListAudit(db, all, 0, 10);
  ASSERT_EQ(list.size(), 4u);
  // vidcam_add was written last, so it comes first; the backdated rows come last.
  EXPECT_EQ(list[0].at("action"), "vidcam_add");  // newest first
  EXPECT_EQ(list[1].at("detail"), boost::json::parse(R"({"name":"北坡"})"));  // no secrets kept
  EXPECT_EQ(list[0].at("detail"), nullptr);
  // 19 characters is the length of "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(list[0].at("at").as_string().size(), 19u);
  // kim has the one written row plus the two backdated ones.
  EXPECT_EQ(accounts::CountAudit(db, {"kim", "", "", ""}), 3);
  EXPECT_EQ(accounts::CountAudit(db, {"kim", "login", "", ""}), 2);
  EXPECT_EQ(accounts::CountAudit(db, {"", "", "2000-01-01 00:00:00", ""}), 4);
  // With to set to the newest row's time and action set to login, only the two backdated logins
  // match.
  EXPECT_EQ(accounts::CountAudit(db, {"", "login", "", std::string(list[0].at("at").as_string())}), 2);

  // With 365 days kept, only the 400-day row goes; a second pass finds nothing more.
  EXPECT_EQ(accounts::KeepPass(365, clock_), 1);
  EXPECT_EQ(accounts::CountAudit(db, all), 3);
  EXPECT_EQ(accounts::KeepPass(365, clock_), 0);
}

}  // namespace
