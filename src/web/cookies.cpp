#include "web/cookies.h"

#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

void parse_cookies(ThreadStruct* ts, const char* header) {
  GlobalsStruct* gs = ts->gs;
  if (header == nullptr) return;
  ConfigNode* cookies = nullptr;
  if (gs != nullptr && gs->volatileRoot != nullptr)
    cookies = gs->volatileRoot->GetSubnode(ts, "cookies", false, false, true, false);
  std::string text(header);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("; ", start);
    std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = piece.find('=');
    if (equals != std::string::npos) {
      std::string name = piece.substr(0, equals);
      std::string value = piece.substr(equals + 1);
      ts->requestCookies[name] = value;
      // A cookie name becomes one node name: no dots, no path characters, no NUL.
      bool usable = cookies != nullptr && !name.empty() &&
                    name.find_first_of(std::string("./\\ \t\r\n\0", 9)) == std::string::npos;
      if (usable) {
        ConfigNode* node = cookies->FindDirectSubnode(ts, name.c_str(), name.size());
        if (node == nullptr) {
          node = new_ConfigNode_named(ts, cookies, name.c_str());
          cookies->AddSubnode(ts, node, nullptr, nullptr, false);
        }
        node->AssignString(ts, value.c_str());
      }
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
}
