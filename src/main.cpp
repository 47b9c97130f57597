// The process entry.
#include <malloc.h>

#include "app/app.h"

int main(int argc, char** argv) {
  // The proxy serves each connection on its own thread. With one malloc arena per thread the
  // memory of a burst of connections stays held after they end; with two the threads wait on
  // each other's allocations. Four keeps both small.
  mallopt(M_ARENA_MAX, 4);
  // What a connection frees would otherwise often meet the top of its arena and be given back
  // at once, to be faulted in again by the next one: a call, a flush of every CPU's page tables
  // (costly on a virtual machine) and the faults, each time a few connections come and go on a
  // small heap. Fixed thresholds keep it for the next; the proxy gives it all back once quiet.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  orvane::run(argc, argv);
}
