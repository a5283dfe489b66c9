#include <unistd.h>

#include <cstdio>

#include "app/run.hpp"

int main() {
  veltrok::run();
  // Closing the window ends the process at once: role tasks and blocking
  // work are not waited for, and nothing is written at exit.
  std::fflush(stdout);
  _exit(0);
}
