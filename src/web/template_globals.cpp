/*
 * Fills the internal node with the values that templates and language texts read, then puts the
 * modified marks back as they were. set_template_globals notes the marks of root, the current
 * language and internal before its first write, because the writes may change them, and clears
 * afterwards only those that were clear. Texts of the product come from the current language
 * through LanguageTextOr, which works without a language too.
 */
#include "web/template_globals.h"

#include <cstdint>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

// A text of the current language, or the fallback when it has none.
sstring LanguageTextOr(ThreadStruct* ts, const char* path, const char* fallback) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentLanguage == nullptr) return sstring(fallback);
  ConfigNode* node = gs->currentLanguage->GetSubnode(ts, path, false, false, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring(fallback);
}

}  // namespace

void set_template_globals(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  // Without the internal node nothing is done at all; the traceback tag keeps its value too.
  if (gs == nullptr || gs->internal == nullptr) return;
  // Must be read before the first config_set call below. A missing root or language counts as not
  // modified, and the null tests at the end skip it.
  bool rootModified = gs->root != nullptr && gs->root->isModified;
  bool languageModified = gs->currentLanguage != nullptr && gs->currentLanguage->isModified;
  ConfigNode* internal = gs->internal;
  bool internalModified = internal->isModified;
  sstring version = get_version_string();

  config_set_sstring(ts, internal, "_VERSION", version);
  config_set_sstring(ts, internal, "VERSION", version);
  config_set_string(ts, internal, "_PLATFORM", "Linux");
  config_set_bool(ts, internal, "HAVE_MYSQL", true);
  config_set_bool(ts, internal, "HAVE_ODBC", true);
  // Written on every call, so outside CGI mode a host from an earlier request does not stay
  // behind.
  config_set_sstring(ts, internal, "HTTP_HOST", gs->cgiMode ? gs->requestHost : sstring());
  config_set_sstring(ts, internal, "VEDIVUZIDARINFO_DIRECTORY", get_log_analysis_info_directory());
  config_set_sstring(ts, internal, "START_DIRECTORY", gs->startFolder);
  config_set_bool(ts, internal, "CGI_MODE", gs->cgiMode);
  config_set_sstring(ts, internal, "RUNNING_USERNAME", RunningUserName());
  config_set_sstring(ts, internal, "HTTP_USER_AGENT", gs->userAgent);
  config_set_string(ts, internal, "PRODUCT", "Quorlin");
  config_set_string(ts, internal, "default_product_name", "Quorlin");
  // The fallback applies when the run has not recorded the name of its executable.
  config_set_sstring(ts, internal, "PRODUCT_EXECUTABLE", gs->executableName.IsEmpty() ? sstring("QuorlinCL") : gs->executableName);
  config_set_string(ts, internal, "PRODUCT_EXECUTABLE_DOCS", "QuorlinCL");
  config_set_string(ts, internal, "PRODUCT_EXECUTABLE_DOCS_WIN32", "QuorlinCL");
  config_set_string(ts, internal, "SUPPORT_EMAIL", "");
  config_set_string(ts, internal, "PRODUCT_URL", "");
  config_set_string(ts, internal, "COPYRIGHT_HOLDER", "The Quorlin developers");
  // These two come after the plain settings of the same names above, so the language's text is the
  // value that remains.
  config_set_sstring(ts, internal, "SUPPORT_EMAIL", LanguageTextOr(ts, "lang_stats.SUPPORT_EMAIL", ""));
  config_set_sstring(ts, internal, "PRODUCT_URL", LanguageTextOr(ts, "lang_stats.PRODUCT_URL", ""));
  config_set_string(ts, internal, "directory_divider", "/");
  config_set_sstring(ts, internal, "VERSION", version);
  config_set_sstring(ts, internal, "ARCH", get_platform_name());
  config_set_integer(ts, internal, "SQL_INT_NULL", INT64_MAX);
  // Leaves out the first character of the category letters.
  config_set_string(ts, internal, "OUTPUT_MAP_CHARS", kDebugCategoryLetters + 1);

  // The globals are never saved.
  for (const char* name : {"VERSION", "PRODUCTEXE", "RUNNING_USERNAME", "ARCH", "PRODUCT_URL",
                           "PRODUCT_COPYRIGHT_HOLDER", "PRODUCT_EXECUTABLE", "PRODUCT_EXECUTABLE_DOCS",
                           "INFO_BAR_COPYRIGHT", "COPYRIGHT_BANNER", "COPYRIGHT_HOLDER", "SUPPORT_EMAIL",
                           "VEDIVUZIDARINFO_DIRECTORY", "START_DIRECTORY", "HTTP_USER_AGENT"}) {
    // The list also holds names that are not set above, such as INFO_BAR_COPYRIGHT. The look-up
    // may therefore find nothing, and such a name is skipped.
    if (ConfigNode* node = internal->GetSubnode(ts, name, false, false, false, false)) node->ClearModified(ts, false);
  }
  // Cleared only if it was clear at the start. Clearing a mark that was already set would hide a
  // real change that still has to be saved.
  if (!internalModified) internal->ClearModified(ts, false);
  if (gs->root != nullptr && !rootModified) gs->root->ClearModified(ts, false);
  if (gs->currentLanguage != nullptr && !languageModified) gs->currentLanguage->ClearModified(ts, false);

  sstring tag = LanguageTextOr(ts, "lang_messages.STACK_TRACE_ERROR_OCCURRED_AT", "");
  // When the language has no such text, the tag set earlier stays in use.
  if (!tag.IsEmpty()) set_traceback_tag(tag);
}
