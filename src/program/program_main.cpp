// QuorlinCL: the program's entry point. Everything it does lives in the control library
// (control/main.cpp), where the tests reach it too.
#include <malloc.h>

#include "platform/machine.h"
#include "program/main.h"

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
  return QuorlinMain(argc, argv);
}
