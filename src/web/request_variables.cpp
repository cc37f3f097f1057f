/*
 * Turns the form variables of a POST into configuration changes, and lists the places a file
 * browser can start from. ApplyRequestVariables checks the form token once for the whole request,
 * then hands the variables over one at a time. ApplyRequestVariable drops reserved names, asks
 * PageDeclares whether the shown page may set the path, and only then touches a node. It does not
 * look at the token itself, so a direct caller must have checked it. list_volumes stands apart and
 * shares no state with the rest.
 */
#include "web/request_variables.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <ostream>
#include <map>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "config/read_config_file.h"
#include "core/errors.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "platform/mount_points.h"
#include "web/request_headers.h"

namespace {

// Compared with the start of a name, so "browsefo" also covers "browsefolder". The command phrases
// stand twice because their blanks may arrive as blanks or as plus signs.
const char* const kDeniedPrefixes[] = {
    "delete this ", "delete+this+", "lower this ", "lower+this+", "duplicate this ", "duplicate+this+",
    "expand this ", "expand+this+", "collapse this ", "collapse+this+", "expand every ", "expand+every+",
    "collapse every ", "collapse+every+", "cgionly_", "browsefo", "viewinfo_", "treevar_", "toggleviewelement_"};

const char* const kDeniedNames[] = {
    "recompute", "read", "write", "savechanges", "saveas", "save", "writeover", "expand", "collapse", "kill",
    "moreinfo", "usedbdefaults", "applylimit", "applylimits", "entered_password_checksum", "password", "password1",
    "password2", "authpassword", "authusername", "entered_config_password", "check_password", "server_directory_url",
    "securitymode", "movevedivuzidarinfo", "startup", "vedivuzidarinfo_directory", "bringfront", "server_directory",
    "showmatches", "scheduling", "searchdocs", "searchdocstext", "lst_menu", "createdirname", "quickstart",
    "viewdocs"};

void TraceRequestVariables(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('a'))) *d << text << "\n";
}

// The page the request shows, as its option names it.
std::string ShownPage(ThreadStruct* ts) {
  ConfigNode* commandLine = ts->gs->commandLine;
  if (commandLine == nullptr) return std::string();
  ConfigNode* page = commandLine->GetSubnode(ts, "display_page", false, false, false, false);
  return page == nullptr ? std::string() : std::string(page->GetStringValue(ts));
}

// The page declares the dotted path (or "rfcf") in web_form_variables.
bool PageDeclares(ThreadStruct* ts, const std::string& path) {
  std::string page = ShownPage(ts);
  // With no shown page or no root node nothing counts as declared, so the variable is refused.
  if (page.empty() || ts->gs->root == nullptr) return false;
  ConfigNode* declarations = ts->gs->root->GetSubnode(ts, "web_form_variables", false, false, false, false);
  if (declarations == nullptr) return false;
  int64_t count = declarations->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* group = declarations->GetSubnodeByNumber(ts, i);
    ConfigNode* name = group->GetSubnode(ts, "page", false, false, false, false);
    if (name == nullptr) continue;
    std::string declared = name->GetStringValue(ts);
    // A group may name the page with or without "templates.": the shown page "status" matches both
    // "status" and "templates.status". A matching group that lacks the path does not end the
    // search, so several groups can serve one page.
    if (declared != page && declared != "templates." + page) continue;
    ConfigNode* variables = group->GetSubnode(ts, "variables", false, false, false, false);
    if (variables == nullptr) continue;
    int64_t n = variables->NumNodes(ts);
    for (int64_t j = 0; j < n; j++)
      if (path == variables->GetSubnodeByNumber(ts, j)->GetStringValue(ts)) return true;
  }
  return false;
}

std::string ReplaceDots(const std::string& name) {
  std::string path;
  size_t start = 0;
  // For "a_DOT_b_DOT_c" the first round adds "a." and moves start to 6, the second adds "b.", and
  // the remaining "c" is appended on return: "a.b.c".
  while (true) {
    size_t at = name.find("_DOT_", start);
    if (at == std::string::npos) break;
    path += name.substr(start, at - start) + ".";
    start = at + 5;
  }
  return path + name.substr(start);
}

}  // namespace

bool IsInterfaceRequestWord(const char* name) {
  for (const char* prefix : kDeniedPrefixes)
    if (strncmp(name, prefix, strlen(prefix)) == 0) return true;
  // These must match as a whole: "read" is kept out, "reader" is not.
  for (const char* word : kDeniedNames)
    if (strcmp(name, word) == 0) return true;
  return false;
}

void ApplyRequestVariable(ThreadStruct* ts, const sstring& name, const sstring& value) {
  GlobalsStruct* gs = ts->gs;
  if (IsInterfaceRequestWord(name.text)) return;
  if (name == "rfcf") {
    if (!PageDeclares(ts, "rfcf")) {
      TraceRequestVariables(ts, "Request variable rfcf is not declared by the page; ignored");
      return;
    }
    // The value is a file name chosen by the request, so this check has to stay ahead of the read
    // below.
    CheckRequestedConfigPath(ts, value);
    if (gs->currentProfile == nullptr) return;
    ReadConfigFile(ts, gs->currentProfile, value.text, 2);
    return;
  }
  std::string path = ReplaceDots(name.text);
  if (!PageDeclares(ts, path)) {
    TraceRequestVariables(ts, "Request variable " + path + " is not declared by the page; ignored");
    return;
  }
  // Unlike the lookups in PageDeclares this one may create the node, so it has to follow the
  // declaration check; otherwise a refused name could leave a new node behind.
  ConfigNode* node = gs->root->GetSubnode(ts, path.c_str(), false, true, true, true);
  // An unchanged value ends here, so a form sent back untouched marks nothing as modified.
  if (node == nullptr || strcmp(node->GetStringValue(ts), value.text) == 0) return;
  if (node->GetName()[0] != '_') node->MarkModified(ts, true, false);
  node->AssignString(ts, value.text);
}

bool RequestCarriesFormToken(ThreadStruct* ts) {
  // The empty token is ruled out first: a missing variable reads as "" and would otherwise equal
  // it.
  if (ts->requestMethod != "POST" || ts->csrfToken.IsEmpty()) return false;
  sstring token = get_post_variable(ts, "cgionly_csrf_token");
  // CRYPTO_memcmp takes one length for both buffers, so the lengths must agree before it may run.
  return strlen(token.text) == strlen(ts->csrfToken.text) &&
         CRYPTO_memcmp(token.text, ts->csrfToken.text, strlen(token.text)) == 0;
}

void ApplyRequestVariables(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs->requestVariableCount == 0 || gs->postVariables.empty()) return;
  if (!RequestCarriesFormToken(ts)) {
    TraceRequestVariables(ts, "The request's form variables carry no valid form token; none is applied");
    return;
  }
  // A copy: applying a variable may read more of the request.
  std::map<std::string, std::string> variables = gs->postVariables;
  // The token variable passes through this loop too; its prefix "cgionly_" keeps it out of the
  // configuration.
  for (const auto& [name, value] : variables) ApplyRequestVariable(ts, sstring(name.c_str()), sstring(value.c_str()));
}

std::vector<VolumeEntry> list_volumes(ThreadStruct* ts) {
  (void)ts;
  std::vector<VolumeEntry> entries;
  for (const platform::MountPoint& point : platform::RealFileSystemMountPoints())
    entries.push_back({point.type.empty() ? point.path : point.path + " (" + point.type + ")", point.path, 2});
  const char* home = getenv("HOME");
  if (home == nullptr || *home == 0) return entries;
  std::string folder = home;
  if (folder.back() != '/') folder += "/";
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return entries;
  while (struct dirent* item = readdir(listing)) {
    if (item->d_name[0] == '.') continue;
    std::string full = folder + item->d_name;
    struct stat info;
    // stat follows symbolic links, so a link to a folder is listed as a folder and a link to
    // nothing is left out.
    if (stat(full.c_str(), &info) != 0) continue;
    entries.push_back({item->d_name, full, S_ISDIR(info.st_mode) ? 1 : 0});
  }
  closedir(listing);
  return entries;
}
