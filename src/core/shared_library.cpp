#include "core/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

void* LazySharedLibrarySymbol(LazySharedLibrary& library, const char* name) {
  std::call_once(library.once, [&library] {
    library.handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
      const char* error = dlerror();
      // dlerror's text lives only until the next dl call: keep a copy for later callers.
      library.failure = strdup(error != nullptr ? error : "not found");
    }
  });
  if (library.handle == nullptr) LibraryUnavailable(library, library.failure);
  dlerror();
  void* symbol = dlsym(library.handle, name);
  if (symbol == nullptr) LibraryUnavailable(library, sstring("no function ") + name);
  return symbol;
}
