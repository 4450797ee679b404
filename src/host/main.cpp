#include <cstdio>

int main() {
  std::puts("kovatornixrc");
  return 0;
}
