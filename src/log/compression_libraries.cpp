// The bzip2 and zip libraries, loaded when a log of that kind is first read rather than
// at start-up.
//
// Linked, they were mapped and relocated at every start of the program (~70 k
// instructions and two more files opened and mapped), while only a run reading a .bz2 or
// .zip log calls them; every report page and every update is a process of its own. Each
// function that the log reader calls is defined here with the declaration of the
// library's own header (see core/shared_library.h) and forwards to the library's own; a
// library that cannot be loaded raises an error naming it at that first call.
#include <bzlib.h>
#include <minizip/unzip.h>

#include "core/shared_library.h"

namespace {

constinit LazySharedLibrary bzip2Library{"libbz2.so.1.0", "bzip2 library"};
constinit LazySharedLibrary zipLibrary{"libminizip.so.1", "zip library"};

}  // namespace

#define QUORLIN_BZIP2_FUNCTION(ret, name, params, args) QUORLIN_LAZY_FUNCTION(bzip2Library, ret, name, params, args)
#define QUORLIN_ZIP_FUNCTION(ret, name, params, args) QUORLIN_LAZY_FUNCTION(zipLibrary, ret, name, params, args)

QUORLIN_BZIP2_FUNCTION(BZFILE*, BZ2_bzReadOpen,
                       (int* bzerror, FILE* f, int verbosity, int small, void* unused, int nUnused),
                       (bzerror, f, verbosity, small, unused, nUnused))
QUORLIN_BZIP2_FUNCTION(void, BZ2_bzReadClose, (int* bzerror, BZFILE* b), (bzerror, b))
QUORLIN_BZIP2_FUNCTION(void, BZ2_bzReadGetUnused, (int* bzerror, BZFILE* b, void** unused, int* nUnused),
                       (bzerror, b, unused, nUnused))
QUORLIN_BZIP2_FUNCTION(int, BZ2_bzRead, (int* bzerror, BZFILE* b, void* buf, int len), (bzerror, b, buf, len))

QUORLIN_ZIP_FUNCTION(void, fill_fopen64_filefunc, (zlib_filefunc64_def * functions), (functions))
QUORLIN_ZIP_FUNCTION(unzFile, unzOpen2_64, (const void* path, zlib_filefunc64_def* functions), (path, functions))
QUORLIN_ZIP_FUNCTION(int, unzClose, (unzFile file), (file))
QUORLIN_ZIP_FUNCTION(int, unzGoToFirstFile, (unzFile file), (file))
QUORLIN_ZIP_FUNCTION(int, unzGoToNextFile, (unzFile file), (file))
QUORLIN_ZIP_FUNCTION(int, unzGetCurrentFileInfo64,
                     (unzFile file, unz_file_info64* info, char* name, uLong nameSize, void* extra, uLong extraSize,
                      char* comment, uLong commentSize),
                     (file, info, name, nameSize, extra, extraSize, comment, commentSize))
QUORLIN_ZIP_FUNCTION(int, unzOpenCurrentFile, (unzFile file), (file))
QUORLIN_ZIP_FUNCTION(int, unzCloseCurrentFile, (unzFile file), (file))
QUORLIN_ZIP_FUNCTION(int, unzReadCurrentFile, (unzFile file, voidp buf, unsigned len), (file, buf, len))
