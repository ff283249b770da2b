// A holder of the claim in a process of its own, driven line by line on
// standard input, for the tests that need the holder's process to end (or
// stay) while a later start waits for it.
//
//   kavrin-singleinstance-probe <folder> <session>
//
// Prints "listening" once it holds the claim and answers, "already running"
// (exit 3) when another holds it, and "show" for each show request. Input:
// "quitting" marks the claim quitting, "release" lets it go, "exit" ends the
// process at once; the end of the input releases and ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "server/internal/singleinstance/singleinstance.h"

int main(int argc, char** argv) {
  using namespace kavrin::singleinstance;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <session>\n", argv[0]);
    return 2;
  }
  Options o;
  o.folder = argv[1];
  o.session = argv[2];
  auto lock = Lock::Acquire(o);
  if (!lock) {
    std::printf("%s\n", base::Is(lock.error(), ErrAlreadyRunning) ? "already running" : lock.error().what());
    return 3;
  }
  if (auto r = (*lock)->Listen([] {
        std::printf("show\n");
        std::fflush(stdout);
      });
      !r) {
    std::printf("%s\n", r.error().what());
    return 4;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quitting") {
      (*lock)->Quitting();
    } else if (line == "release") {
      (*lock)->Release();
    } else if (line == "exit") {
      std::fflush(stdout);
      std::_Exit(0);
    }
    std::printf("%s done\n", line.c_str());
    std::fflush(stdout);
  }
  (*lock)->Release();
  return 0;
}
