// A small HTTPS server on 127.0.0.1 for the update's tests, with a
// certificate authority and server certificate made when it starts. One
// request per connection, answered from a table of paths.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavrin::update::testing {

struct reply {
  int code = 200;
  std::string reason = "OK";
  std::string body;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
};

class httpsServer {
 public:
  httpsServer();
  ~httpsServer();
  httpsServer(const httpsServer&) = delete;
  httpsServer& operator=(const httpsServer&) = delete;

  // "https://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  // The test authority's certificate, for the client's trust.
  const std::string& caPEM() const { return caPEM_; }
  // Answers GET `path`; unknown paths get 404 Not Found.
  void handle(const std::string& path, reply r);
  // The paths asked for so far, in order.
  std::vector<std::string> requests();

 private:
  void serve();
  void answer(int fd);

  std::string caPEM_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFD_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, reply> replies_;  // guarded by mu_
  std::vector<std::string> requests_;     // guarded by mu_
  std::thread thread_;
};

}  // namespace kavrin::update::testing
