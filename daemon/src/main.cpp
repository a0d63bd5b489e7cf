#include <cstdio>

int main() {
  std::fputs("tavlod: not built yet\n", stderr);
  return 1;
}
