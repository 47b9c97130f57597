// The process entry.
#include <malloc.h>

#include "app/app.h"

int main(int argc, char** argv) {
  // The proxy serves each connection on its own thread. With one malloc arena per thread the
  // memory of a burst of connections stays held after they end; with two the threads wait on
  // each other's allocations. Four keeps both small.
  mallopt(M_ARENA_MAX, 4);
  orvane::run(argc, argv);
}
