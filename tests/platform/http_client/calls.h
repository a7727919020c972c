#pragma once
// Calls of the client tests: a request with short time-outs, and the failure a call ends with.
#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http_client/client.h"

namespace kivo::http::testing {

inline Request make(std::string method, std::string url) {
  using namespace std::chrono_literals;
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = 5s;
  r.timeout = 20s;
  return r;
}

inline HttpError::Kind failure_kind(Client& client, const Request& request) {
  try {
    const Response r = client.send(request);
    ADD_FAILURE() << "expected a transport failure, got status " << r.status;
  } catch (const HttpError& e) {
    return e.kind();
  }
  return HttpError::Kind::other;
}

}  // namespace kivo::http::testing
