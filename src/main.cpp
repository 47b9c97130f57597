// The process entry.
#include <malloc.h>

#include "app/app.h"

int main(int argc, char** argv) {
  // The proxy serves each connection on its own thread; with one malloc arena per thread the
  // memory of a burst of streams would stay held after they end.
  mallopt(M_ARENA_MAX, 2);
  orvane::run(argc, argv);
}
