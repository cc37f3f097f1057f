// The reverse DNS client's answer decoder, which reads datagrams from the network. The
// input is an answer message as it arrives on the lookup's socket; it is decoded as the
// answer to the query for 1.2.3.4 whose ID is the input's own first two bytes (so that
// mutations reach past the ID check), and every position of it is also decoded as a
// domain name. Besides never reading outside the message, each decoded name must keep
// what the decoder promises: 1 to 998 characters, only characters from 32 to 127, and a
// position after it inside the message.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/dns_client.h"

namespace {

void CheckName(const std::string& name, const char* where) {
  if (name.empty() || name.size() > 998) fuzz::Fail(std::string(where) + ": name length out of bounds", name);
  for (unsigned char c : name) {
    if (c < 32 || c > 127) fuzz::Fail(std::string(where) + ": character outside 32 to 127", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the input's size, so that any read past it is caught.
  std::vector<uint8_t> message(data, data + size);
  const int64_t length = static_cast<int64_t>(size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  const std::vector<uint8_t> query = BuildDNSQuery("1.2.3.4", id);
  const std::vector<uint8_t> question(query.begin() + 12, query.end());
  std::string name;
  if (DecodeDNSAnswer(nullptr, message.data(), length, id, question.data(), static_cast<int64_t>(question.size()),
                      &name))
    CheckName(name, "answer");
  const int64_t positions = length < 600 ? length : 600;
  for (int64_t start = 0; start <= positions; start++) {
    int64_t position = start;
    if (!DecodeDNSName(message.data(), length, &position, &name)) continue;
    CheckName(name, "name");
    if (position <= start || position > length) fuzz::Fail("position after the name out of bounds");
  }
  return 0;
}
