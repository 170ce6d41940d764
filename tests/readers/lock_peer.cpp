// A second process for the cross-process lock tests. It opens one
// NamedMutex and obeys line commands on stdin, answering each on stdout:
//
//   wait        blocking wait              -> "ok"
//   try         tryWait                    -> "ok" | "busy"
//   signal      Signal                     -> "ok" | "fail"
//   exit        ends the process           (no answer)
//
// argv: user|machine NAME
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/named_mutex.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lock_peer user|machine NAME\n");
    return 2;
  }
  const auto scope = std::strcmp(argv[1], "machine") == 0 ? morvex::NamedMutexScope::kMachine
                                                          : morvex::NamedMutexScope::kUser;
  morvex::NamedMutex lock(argv[2], scope);
  std::cout << (lock.isOpen() ? "open" : "closed") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "wait") {
      lock.Wait();
      std::cout << "ok" << std::endl;
    } else if (line == "try") {
      std::cout << (lock.tryWait() ? "ok" : "busy") << std::endl;
    } else if (line == "signal") {
      std::cout << (lock.Signal() ? "ok" : "fail") << std::endl;
    } else if (line == "exit") {
      return 0;
    } else {
      std::cout << "?" << std::endl;
    }
  }
  return 0;
}
