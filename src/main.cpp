// Program start.
#include <cstdio>

int main() {
  std::puts("servidor-vendas");
  return 0;
}
