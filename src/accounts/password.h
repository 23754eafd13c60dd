// Password hashing: Argon2id through libsodium, stored as its "$argon2id$..." string, with a
// bound on how many hashes run at once (each takes kMemLimit bytes) and how many wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace accounts {

// Parameters of new hashes: the OWASP minimum for Argon2id (19 MiB, 2 passes, 1 lane).
inline constexpr unsigned long long kOpsLimit = 2;
inline constexpr size_t kMemLimit = size_t{19} << 20;

// The hash of pass with the current parameters and a fresh salt. Raises kelog::Error when
// libsodium fails (out of memory).
std::string HashPassword(std::string_view pass);
// Whether pass matches the stored hash (constant time in the password); false for a hash that
// is not one libsodium reads.
bool VerifyPassword(const std::string& hash, std::string_view pass);
// Whether the stored hash was made with other parameters than the current ones.
bool NeedsRehash(const std::string& hash);
// A hash of a random password with the current parameters, made once: verifying against it
// costs what verifying a real account costs, for logins that have no account.
const std::string& DummyHash();

// Why pass may not be the password of login, or none: 10 to 128 characters (code points of
// UTF-8 text), not equal to the login.
std::optional<std::string> PasswordProblem(std::string_view login, std::string_view pass);

// Runs hashes at most `running` at a time; at most `waiting` callers wait for their turn.
// Thread-safe.
class HashSlots {
 public:
  HashSlots(int running, int waiting) : running_(running), waiting_(waiting) {}
  HashSlots(const HashSlots&) = delete;
  HashSlots& operator=(const HashSlots&) = delete;

  // Runs fn in a slot, waiting for one; false (fn not run) when `waiting` callers already
  // wait. fn's exceptions pass through, its slot freed.
  bool Run(const std::function<void()>& fn);

  // Callers in a slot and callers waiting now.
  int Running() const;
  int Waiting() const;

 private:
  const int running_;
  const int waiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int in_slots_ = 0;  // guarded by mu_
  int queued_ = 0;    // guarded by mu_
};

// The process-wide slots of logins and password changes: 2 running, 32 waiting.
HashSlots& LoginSlots();

}  // namespace accounts
