// curl as the client of the built program's web server: one request to a loopback
// port, and the reply's status line, header lines and body.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "net/net_test_support.h"
#include "test_support.h"

namespace {

struct CurlReply {
  int exitStatus = -1;
  std::string statusLine;
  std::string headers;  // the header lines of the reply, CR LF removed
  std::string body;

  std::string Header(const std::string& name) const {
    std::regex line("(^|\n)" + name + ": ([^\n]*)", std::regex::icase);
    std::smatch found;
    return std::regex_search(headers, found, line) ? found[2].str() : std::string("<none>");
  }
  // Every value of a header that may come more than once, in order.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> values;
    std::regex line("(^|\n)" + name + ": ([^\n]*)", std::regex::icase);
    for (auto it = std::sregex_iterator(headers.begin(), headers.end(), line); it != std::sregex_iterator(); ++it)
      values.push_back((*it)[2].str());
    return values;
  }
};

CurlReply Curl(const std::filesystem::path& scratch, uint16_t port, const std::string& target,
               const std::vector<std::string>& options = {}, const std::string& tag = "curl") {
  std::string headerFile = (scratch / (tag + "-headers")).string();
  std::string bodyFile = (scratch / (tag + "-body")).string();
  std::filesystem::remove(headerFile);
  std::filesystem::remove(bodyFile);
  // Longer than the server's own 60 seconds for a page's handler: a handler that is late
  // shows as the server's 504, not as a reply that never came.
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "90", "-D", headerFile, "-o", bodyFile};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  CurlReply reply;
  reply.exitStatus = RunProgram(argv);
  std::string text;
  for (char c : ReadFileText(headerFile))
    if (c != '\r') text += c;
  size_t lineEnd = text.find('\n');
  reply.statusLine = text.substr(0, lineEnd);
  reply.headers = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);
  reply.body = std::filesystem::exists(bodyFile) ? ReadFileText(bodyFile) : std::string();
  return reply;
}

}  // namespace
