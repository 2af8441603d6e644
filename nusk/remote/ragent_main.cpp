#include <cstdio>

int main()
{
  fputs("not yet built\n", stderr);
  return 1;
}
