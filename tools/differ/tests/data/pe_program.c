// Two releases of a small Windows program for the differ's executable tests:
// RELEASE 2 adds a function near the start and changes a few constants, so
// most of the code moves and every call, jump and pointer into it changes;
// it also changes how a helper every work function calls starts, so that
// no aligned stretch places the helper's start.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef RELEASE
#define RELEASE 1
#endif

static const char* names[8];

#if RELEASE >= 2
__attribute__((noinline)) unsigned added(unsigned x) {
  unsigned acc = x;
  for (int i = 0; i < 40; ++i) acc = acc * 2654435761u + (unsigned)i;
  return acc ^ (unsigned)strlen(names[x & 7]);
}
#define ADDED(x) added(x)
#else
#define ADDED(x) (x)
#endif

__attribute__((noinline)) unsigned helper(unsigned x) {
#if RELEASE >= 2
  x ^= x >> 11;
  x *= 0x9E3779B1u;
#endif
  return x * 33u + (unsigned)strlen(names[x & 7]);
}

#define WORK(n)                                                              \
  __attribute__((noinline)) unsigned work##n(unsigned x) {                  \
    unsigned acc = helper(x) * (n + 3u);                                     \
    for (unsigned i = 0; i < (x & 15u) + n; ++i) acc = (acc << 3) ^ (acc >> 5) ^ i; \
    if (acc % 7u == n % 7u) acc += (unsigned)strlen(names[n % 8]);           \
    return acc;                                                              \
  }

static const char* names[8] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};


WORK(0) WORK(1) WORK(2) WORK(3) WORK(4) WORK(5) WORK(6) WORK(7)
WORK(8) WORK(9) WORK(10) WORK(11) WORK(12) WORK(13) WORK(14) WORK(15)
WORK(16) WORK(17) WORK(18) WORK(19) WORK(20) WORK(21) WORK(22) WORK(23)

typedef unsigned (*work_fn)(unsigned);
// Pointers held in data: the relocation table names every entry.
work_fn table[] = {work0,  work1,  work2,  work3,  work4,  work5,  work6,  work7,
                   work8,  work9,  work10, work11, work12, work13, work14, work15,
                   work16, work17, work18, work19, work20, work21, work22, work23};

__attribute__((noinline)) unsigned chain(unsigned x) {
  x = work0(x) + work1(x) + work2(x) + work3(x) + work4(x) + work5(x);
  x = work6(x) ^ work7(x) ^ work8(x) ^ work9(x) ^ work10(x) ^ work11(x);
  x = work12(x) - work13(x) - work14(x) - work15(x) - work16(x) - work17(x);
  x = work18(x) | work19(x) | work20(x) | work21(x) | work22(x) | work23(x);
  return ADDED(x);
}

int main(int argc, char** argv) {
  unsigned x = argc > 1 ? (unsigned)atoi(argv[1]) : 7u + RELEASE;
  for (unsigned i = 0; i < sizeof table / sizeof table[0]; ++i) x += table[i](x);
  printf("%s %u\n", names[x % 8], chain(x));
  return 0;
}
