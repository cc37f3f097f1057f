// QuorlinCL: the program's entry point. Everything it does lives in the control library
// (control/main.cpp), where the tests reach it too.
#include <malloc.h>

#include <cstring>

#include "platform/machine.h"
#include "program/main.h"
#include "web/http_server.h"

int main(int argc, char** argv) {
  platform::RunAgainWithHugePageHeap(argv);
  // Memory that is new to the process costs a page fault on each first touch, and on
  // this program's short runs (a report page) those faults weigh more than the
  // instructions. Buffers of up to a few megabytes are freed and allocated again many
  // times in a run (file reads, table pages, chart images): kept in the heap rather
  // than mapped and unmapped each time, and the heap's free top kept rather than given
  // back at once, they are reused without faulting again.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // The heap grows a megabyte at a time rather than by what each request lacks: a
  // report page grows it to a few megabytes, and each growth is a system call that
  // changes the process's memory map. Space taken and never touched costs nothing.
  mallopt(M_TOP_PAD, 1 << 20);
  // Every thread allocates from the one heap. A thread of its own arena would get memory
  // the allocator maps for it in 4 kB pages (the huge-page advice above reaches only
  // the main heap and large mapped blocks), and a threaded build's parsing threads grow
  // and regrow tens of megabytes of dictionaries and answer tables each: one fault a
  // page, ~40,000 in a 1 M-line build against ~2,000 on the shared heap, and a third
  // of the build's processor time. Small allocations still come from each thread's own
  // cache, without the heap's lock.
  //
  // The web server's serving process (started with the leading word kSubordinateWord, see
  // SubordinateArguments) keeps the allocator's own count: its connection threads send
  // static files tens of thousands a second, and on one heap each response buffer larger
  // than a thread's cache waits for the heap's lock. There one heap answered up to a
  // fifth fewer files a second and spent a tenth more processor time on each, for no
  // less memory. Report pages, builds and updates run in processes of their own, which
  // keep the one heap.
  const bool servingProcess = argc > 1 && strcmp(argv[1], kSubordinateWord) == 0;
  if (!servingProcess) mallopt(M_ARENA_MAX, 1);
  return QuorlinMain(argc, argv);
}
