/*
 * Each call goes to whatever object GetRuntimeServices returns at that moment; nothing is cached
 * here, so a newly installed object answers from the next call on. PreferenceSecret builds on the
 * same route: it looks up the stored text in the thread's preferences tree and passes it through
 * DecodeStoredSecret. The raise that the base-class services use is built here as well.
 */
#include "core/pending_services.h"

#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/runtime_services.h"
#include "core/thread_struct.h"

void RaiseServiceNotAvailable(ThreadStruct* ts, const char* service) {
  std::string message = std::string("Internal: ") + service + " is not available yet";
  RAISE_MESSAGE(ts, message.c_str());
}

sstring EvaluateExpressionWithValue(ThreadStruct* ts, const char* expression, const char* value) {
  return GetRuntimeServices().EvaluateExpressionWithValue(ts, expression, value);
}

ConfigNode* EvaluateCachedTemplate(ThreadStruct* ts, ConfigNode** code, const char* templateText,
                                   const char* sourceName) {
  return GetRuntimeServices().EvaluateCachedTemplate(ts, code, templateText, sourceName);
}


sstring TransformStoredSecret(ThreadStruct* ts, const char* text, const char* algorithm,
                              bool encode) {
  return GetRuntimeServices().TransformStoredSecret(ts, text, algorithm, encode);
}

sstring DecodeStoredSecret(ThreadStruct* ts, const char* text) {
  return GetRuntimeServices().DecodeStoredPassword(ts, text);
}

std::string PreferenceSecret(ThreadStruct* ts, const char* path) {
  ConfigNode* preferences = ts->gs->preferences;
  if (preferences == nullptr) return std::string();
  ConfigNode* node = preferences->GetSubnode(ts, path, false, false, false, true);
  if (node == nullptr) return std::string();
  sstring stored(node->GetStringValue(ts));
  // Returning here keeps an empty preference away from the decoder, whose base-class version
  // raises whatever its input.
  if (stored.IsEmpty()) return std::string();
  sstring secret = DecodeStoredSecret(ts, stored.text);
  // Built from pointer and length, so a zero byte in the decoded text does not cut the copy short.
  return std::string(secret.text, static_cast<size_t>(secret.length));
}
