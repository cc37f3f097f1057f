#include "net/local_ip_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

sstring GetLocalIPAddress(ThreadStruct* ts) {
  (void)ts;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return sstring("127.0.0.1");
  sstring result("127.0.0.1");
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
    result = text;
    break;
  }
  freeifaddrs(list);
  return result;
}
