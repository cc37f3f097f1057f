#include "core/pending_services.h"

#include <string>

#include "core/errors.h"
#include "core/thread_struct.h"

void RaiseServiceNotAvailable(ThreadStruct* ts, const char* service) {
  std::string message = std::string("Internal: ") + service + " is not available yet";
  RAISE_MESSAGE(ts, message.c_str());
}

// EvaluateExpressionWithValue and EvaluateCachedTemplate are the Tarvic interpreter's
// (tarvic/config_node_evaluate.cpp).


sstring TransformStoredSecret(ThreadStruct* ts, const char* text, const char* algorithm,
                              bool encode) {
  RaiseServiceNotAvailable(ts, "The stored-secret transform");
}

sstring DecodeStoredSecret(ThreadStruct* ts, const char* text) {
  RaiseServiceNotAvailable(ts, "The stored-secret transform");
}
