#include <cstdio>

int main() {
  std::fputs("sign-worker: not built yet\n", stderr);
  return 1;
}
