#include <cstdio>

int main() {
  std::puts("vantrel: not yet assembled");
  return 0;
}
