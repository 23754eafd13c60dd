#include <malloc.h>

#include "service/startup.h"

int main(int argc, char** argv) {
  // glibc gives each thread that allocates an arena of its own, up to eight per core, and each
  // keeps what it once held: with a pool of handler threads that is most of the idle memory.
  // Two arenas serve the I/O threads and the pool with little contention.
  mallopt(M_ARENA_MAX, 2);
  // Blocks of 128 KiB and more (large replies, result sets) come from mmap and go back to the
  // system when freed, instead of raising the threshold and staying in the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return service::Main(argc, argv);
}
