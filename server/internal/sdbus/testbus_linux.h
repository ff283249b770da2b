// A private D-Bus bus for tests: a dbus-daemon of the test's own, ended by
// its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavrin::sdbus {

class TestBus {
 public:
  TestBus();
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // Empty when the daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace kavrin::sdbus
