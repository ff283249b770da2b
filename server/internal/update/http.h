// The HTTPS client of the update check and download: GET only, certificates
// checked against the system's trust store (or a given one), redirects
// followed only to https addresses.
//
// A Client may be used by several threads at once; each Get is independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace kavrin::update {

// The final response's status: 200 and "OK".
struct Status {
  int code = 0;
  std::string reason;
  // "404 Not Found": the code and the reason (the standard reason when the
  // server sent none).
  std::string line() const;
};

// Takes the next piece of a 200 response's body; false stops the transfer
// (Get then returns the status without an error).
using BodyFunc = std::function<bool(base::ByteView)>;

class Client {
 public:
  virtual ~Client() = default;
  // Sends a GET and hands the body of a 200 response to `body`; the body of
  // any other status is not read. A stop of `st` ends the transfer with an
  // error.
  virtual base::Result<Status> Get(const std::string& url, std::stop_token st, const BodyFunc& body) = 0;
};

struct ClientOptions {
  // Limit of one whole request on `clock`; zero: none.
  base::Duration timeout{};
  base::Clock* clock = &base::Clock::Real();
  // Trusted certificates in PEM form instead of the system's (tests).
  std::string caPEM;
};

// The platform's client.
std::shared_ptr<Client> NewClient(const ClientOptions& o = {});

// The standard reason phrase of a status code; empty when unknown.
std::string_view statusText(int code);

}  // namespace kavrin::update
