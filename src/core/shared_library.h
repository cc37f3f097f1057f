// Outside shared libraries loaded on first use rather than at start-up.
//
// Linking a library makes the dynamic loader map and relocate it, and everything it
// depends on, at every start of the program, and run their initialisers; for the client
// libraries of the SQL servers, LDAP, SSH or GeoIP that costs more than a short action
// such as an update that finds nothing new takes as a whole, and most runs never call
// them. Such a library is not linked: each of its functions that the program calls is
// defined under its own name, with the declaration of the library's own header (a
// signature that drifts from the library's is a compile error), and forwards to the
// library's function, looked up once on first use. Callers use the library exactly as if
// it were linked. A library that cannot be loaded raises an error naming it when one of
// its functions is first called.
#pragma once

#include <mutex>

// Declared at namespace scope as `constinit LazySharedLibrary name{soname, description};`:
// the forwarders may run before main (from other files' static initialisers), so the
// object must be ready without any initialiser of its own having run.
struct LazySharedLibrary {
  constexpr LazySharedLibrary(const char* soname, const char* description)
      : soname(soname), description(description) {}
  // ownSymbolsFirst: the library's references to names it defines itself are bound to its
  // own definitions without a look through every object of the program first (see
  // LazySharedLibrarySymbol). Only for a library that shares no name with the program or
  // its linked libraries, so that the bindings come out the same either way.
  constexpr LazySharedLibrary(const char* soname, const char* description, bool ownSymbolsFirst)
      : soname(soname), description(description), ownSymbolsFirst(ownSymbolsFirst) {}
  LazySharedLibrary(const LazySharedLibrary&) = delete;
  LazySharedLibrary& operator=(const LazySharedLibrary&) = delete;

  const char* soname;       // the file name the Debian package installs, for dlopen
  const char* description;  // what the library is for, in the error text
  bool ownSymbolsFirst = false;
  void* handle = nullptr;
  // Why the library could not be opened, for every later use: held in the object itself,
  // so that nothing is left to free when the object's life ends.
  char failure[512] = {};
  std::once_flag once;
};

// Opens the library (once) and returns the address of its function `name`; raises an
// error (or, with no thread context to raise into, prints it and aborts) when the library
// or the function is missing.
void* LazySharedLibrarySymbol(LazySharedLibrary& library, const char* name);

// Defines the function `name` of `library`; `params` is its parameter list with names,
// `args` the names alone. The address is looked up once (a function-local static is set
// exactly once, also when threads race for it).
#define QUORLIN_LAZY_FUNCTION(library, ret, name, params, args)                                        \
  extern "C" ret name params {                                                                         \
    static const auto real = reinterpret_cast<ret(*) params>(LazySharedLibrarySymbol(library, #name)); \
    return real args;                                                                                  \
  }
