// Requests built by hand for the ruta tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/message.h"

namespace ruta::testing {

inline http::Request MakeRequest(std::string method, std::string target,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  // EXPECT_TRUE, not ASSERT: a target that SetTarget rejects records a test failure, but the
  // request is still built and returned.
  EXPECT_TRUE(r.SetTarget(target)) << target;
  // Headers are added in the given order, each through Add.
  for (auto& [name, value] : headers) r.header.Add(name, value);
  r.body = std::move(body);
  return r;
}

}  // namespace ruta::testing
