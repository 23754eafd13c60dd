#include "service/worker.h"

#include <pthread.h>

#include <thread>

#include "kelog/kelog.h"

namespace service {

void StartTask(const std::string& name, std::function<void()> fn) {
  std::thread t([name, fn = std::move(fn)] {
    // Thread names show in top/gdb; the kernel keeps 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    kelog::Catch({"task", name}, fn);
  });
  t.detach();
}

bool RunPass(const kelog::KV& pairs, const std::function<void()>& pass) {
  std::exception_ptr err;
  kelog::Catch(&err, pairs, pass);
  return !err;
}

}  // namespace service
