#include "core/shared_library.h"

#include "platform/machine.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/sstring.h"

namespace {

[[noreturn]] void LibraryUnavailable(const LazySharedLibrary& library, const sstring& detail) {
  sstring message = sstring("Internal: the ") + library.description + " " + library.soname +
                    " could not be used: " + EscapeExpressionMarkers(detail);
  ThreadStruct* ts = CurrentThreadStruct();
  if (ts == nullptr) {
    // No context to raise into (no thread has made one yet): nothing can report it.
    fprintf(stderr, "%s\n", message.text);
    abort();
  }
  RaiseMessage(ts, message.text, __FILE__, __LINE__);
}

// A sanitizer's runtime refuses RTLD_DEEPBIND: its interceptors must see every call of
// the libraries it loads (platform::kSanitizerRuntime).
using platform::kSanitizerRuntime;

// The loader binds every reference of a library opened RTLD_NOW at the opening, each by
// a look through the program and all its linked libraries before the library itself:
// for libcrypto's ~4,200 references (nearly all to its own functions) that came to
// 3.75 M instructions, a quarter of an update that finds nothing new. Its own
// symbols first (RTLD_DEEPBIND) takes 1.5 M of it away. The bindings are the same: such a
// library defines no name that the program or its linked libraries define (the program
// exports only the C library's variables it copies, and the one of them libcrypto uses,
// stderr, is the same stream either way: the program never assigns it).
int OpenFlags(const LazySharedLibrary& library) {
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (library.ownSymbolsFirst && !kSanitizerRuntime) flags |= RTLD_DEEPBIND;
  return flags;
}

}  // namespace

void* LazySharedLibrarySymbol(LazySharedLibrary& library, const char* name) {
  std::call_once(library.once, [&library] {
    library.handle = dlopen(library.soname, OpenFlags(library));
    if (library.handle == nullptr) {
      const char* error = dlerror();
      // dlerror's text lives only until the next dl call: keep a copy for later callers.
      snprintf(library.failure, sizeof(library.failure), "%s", error != nullptr ? error : "not found");
    }
  });
  if (library.handle == nullptr) LibraryUnavailable(library, library.failure);
  dlerror();
  void* symbol = dlsym(library.handle, name);
  if (symbol == nullptr) LibraryUnavailable(library, sstring("no function ") + name);
  return symbol;
}
