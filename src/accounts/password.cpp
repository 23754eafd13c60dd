/*
 * Wraps libsodium's Argon2id string API for hashing, verifying and rehash checks, each call
 * initialising the library once first. Also holds the password rule check and HashSlots, a counter
 * and condition variable that bound concurrent hashing.
 */
#include "accounts/password.h"

#include <sodium.h>

#include <mutex>

#include "kelog/error.h"
#include "sys/crypto.h"

namespace accounts {

namespace {

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A throw here leaves the once_flag unset, so the next call tries sodium_init again.
    if (sodium_init() < 0) throw kelog::Error("libsodium: initialisation failed");
  });
}

}  // namespace

std::string HashPassword(std::string_view pass) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, pass.data(), pass.size(), kOpsLimit, kMemLimit) != 0) {
    throw kelog::Error("password hash failed (out of memory)");
  }
  return out;
}

bool VerifyPassword(const std::string& hash, std::string_view pass) {
  InitSodium();
  // c_str() must fit libsodium's fixed-size string buffer; empty or over-long text is refused
  // without calling it.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), pass.data(), pass.size()) == 0;
}

bool NeedsRehash(const std::string& hash) {
  InitSodium();
  // libsodium returns -1 for a string it cannot read, so such a hash also counts as needing a
  // rehash.
  return crypto_pwhash_str_needs_rehash(hash.c_str(), kOpsLimit, kMemLimit) != 0;
}

const std::string& DummyHash() {
  static const std::string hash = HashPassword(sys::NewToken());
  return hash;
}

std::optional<std::string> PasswordProblem(std::string_view login, std::string_view pass) {
  size_t chars = 0;
  for (unsigned char c : pass) {
    // Counts code points: "护林员护林员护林员护" is 30 bytes but 10 characters.
    if ((c & 0xC0) != 0x80) ++chars;  // every byte but a continuation byte starts a character
  }
  if (chars < 10 || chars > 128) return "密码长度须为10到128个字符";
  if (pass == login) return "密码不能与登录名相同";
  return std::nullopt;
}

bool HashSlots::Run(const std::function<void()>& fn) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (in_slots_ >= running_) {
      if (queued_ >= waiting_) return false;
      ++queued_;
      // queued_ counts the callers blocked here; the predicate guards against spurious wakeups.
      cv_.wait(lock, [&] { return in_slots_ < running_; });
      --queued_;
    }
    ++in_slots_;
  }
  struct Release {
    HashSlots* s;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(s->mu_);
        --s->in_slots_;
      }
      s->cv_.notify_one();
    }
  } release{this};
  fn();
  return true;
}

int HashSlots::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_slots_;
}

int HashSlots::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_;
}

HashSlots& LoginSlots() {
  static HashSlots slots(2, 32);
  return slots;
}

}  // namespace accounts
