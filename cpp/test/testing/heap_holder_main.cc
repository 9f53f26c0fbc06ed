// norvane-heap-holder: a process that holds heap memory on command, for the tests of the heap
// figures that libnorvane_heap_profile.so, preloaded, gives of a process with a sanitizer
// runtime. One command a line on standard input, each answered with one line:
//
//   hold <n>         allocates n blocks of 1 MiB, writes to every page, keeps them: "held <n>"
//   free             frees every block it keeps: "freed <n>"
//   environment <v>  whether the variable v is in its environment: "set" or "unset"
//
// Its standard error goes to the file its only argument names (where the library prints); it says
// "ready" once it does (the library's thread may answer before: from then on it answers there).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: norvane-heap-holder <standard error file>\n");
    return 2;
  }
  const int errors = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (errors < 0 || dup2(errors, STDERR_FILENO) < 0) return 1;
  close(errors);
  std::cout << "ready" << std::endl;
  constexpr size_t kBlock = size_t{1} << 20;
  std::vector<char*> blocks;
  std::string command;
  while (std::cin >> command) {
    if (command == "hold") {
      size_t count = 0;
      std::cin >> count;
      for (size_t i = 0; i < count; ++i) {
        char* block = static_cast<char*>(malloc(kBlock));
        memset(block, 1, kBlock);
        blocks.push_back(block);
      }
      std::cout << "held " << count << std::endl;
    } else if (command == "free") {
      for (char* block : blocks) free(block);
      std::cout << "freed " << blocks.size() << std::endl;
      blocks.clear();
    } else if (command == "environment") {
      std::string name;
      std::cin >> name;
      std::cout << (getenv(name.c_str()) != nullptr ? "set" : "unset") << std::endl;
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  for (char* block : blocks) free(block);
  return 0;
}
