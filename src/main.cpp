#include <cstdio>

int main() {
  std::printf("Quenvara v1.1.1: start-up is not built yet.\n");
  return 0;
}
