#include "core/config_lookup.h"

bool LookupConfigValue(ThreadStruct* ts, const char* dottedPath, sstring& value) {
  (void)ts;
  (void)dottedPath;
  (void)value;
  return false;
}

bool LookupCurrentProfileName(ThreadStruct* ts, sstring& name) {
  (void)ts;
  (void)name;
  return false;
}
