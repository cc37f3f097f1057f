// Where the tests find the source tree, the shared sample logs and the built programs.
//
// Every test source gets this header ahead of its own text (tests/CMakeLists.txt passes it
// with -include), so the folders reach the tests as calls into a small library that the
// build generates with this tree's absolute paths, not as compile definitions: a test
// object's command line and contents then hold no path of one checkout, and a compiler
// cache shares it between every checkout and build tree.
#pragma once

namespace quorlin_test_paths {
// The source tree's top folder.
const char* SourceDir();
// The shared sample logs, beside the source tree.
const char* SharedLogsDir();
// The built QuorlinCL and QuorlinService.
const char* ProgramPath();
const char* ServicePath();
}  // namespace quorlin_test_paths

#define QUORLIN_SOURCE_DIR (::quorlin_test_paths::SourceDir())
#define QUORLIN_SHARED_LOGS_DIR (::quorlin_test_paths::SharedLogsDir())
#define QUORLIN_CL_PATH (::quorlin_test_paths::ProgramPath())
#define QUORLIN_SERVICE_PATH (::quorlin_test_paths::ServicePath())
