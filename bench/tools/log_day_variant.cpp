// Another day of a generated combined log (the log generator's output for one day), made
// from a day already generated far faster than the generator makes one: the date of
// every line becomes the one given, and the values that a fresh generator run would draw
// anew change with the day number, the same way on every line of the day, so that visits,
// page links and search phrases still hang together:
//   - the addresses (IPv4 and the generator's IPv6 form) go through a bijection of their
//     random parts chosen by the day: the day's visitors are new, as many as before;
//   - the words of the page and asset names, and of the search phrases in search engine
//     referrers, go through a permutation of the generator's word list chosen by the day
//     (the fixed pages, sections, asset folders and extensions stay), and so do the page
//     links in internal referrers;
//   - the ids of view.php pages go through a bijection of their range.
// The agents, users, times, requests' other parts, statuses and sizes stay: a fresh run
// draws them from the same fixed lists and curves. Day 0 is the identity.
//   log_day_variant <day log> <day number> <DD/Mon/YYYY> [lines]
// writes the new day to standard output, at most the number of lines given. A line that
// is not in the generator's form ends it with exit status 1 and the line's number.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The generator's word list: page slugs, asset names and search phrases are made of these.
const char* const kWords[] = {
    "log",      "analysis", "apache",    "web",       "server",  "access",  "combined",  "format",   "report",
    "statistics", "visitor", "traffic",  "top",       "pages",   "referrer", "search",   "engine",   "spider",
    "robot",    "geoip",    "country",   "browser",   "operating", "system", "session",  "path",     "tutorial",
    "install",  "linux",    "configure", "nginx",     "parser",  "fast",    "free",      "open",     "source",
    "download", "price",    "pricing",   "review",    "compare", "best",    "how",       "to",       "example",
    "error",    "404",      "cache",     "proxy",     "squid",   "firewall", "database", "mysql",    "query",
    "export",   "csv",      "pdf",       "dashboard", "real",    "time"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// x -> (x * a + b) mod n, a bijection of [0, n) when a and n have no common factor.
struct Affine {
  uint64_t n = 1, a = 1, b = 0;
  Affine() = default;
  Affine(uint64_t range, uint64_t& state, bool identity) : n(range) {
    if (identity) return;
    do a = SplitMix(state) % n;
    while (a < 2 || std::gcd(a, n) != 1);
    b = SplitMix(state) % n;
  }
  uint64_t operator()(uint64_t x) const { return (x * a + b) % n; }  // n < 2^32: no overflow
};

struct DayMaps {
  std::unordered_map<std::string_view, std::string_view> words;
  Affine ipv4;  // over (second octet, third octet, fourth octet - 1): 256 * 256 * 254
  Affine ipv6;  // over (third group - 1, fourth group): 65534 * 65535
  Affine view_id;  // over id - 1: 99998
};

DayMaps MakeMaps(uint64_t day) {
  DayMaps maps;
  uint64_t state = day * 0x2545f4914f6cdd1dULL + 0x1234567;
  bool identity = day == 0;
  std::vector<size_t> order(kWordCount);
  std::iota(order.begin(), order.end(), 0);
  if (!identity)
    for (size_t i = kWordCount - 1; i > 0; i--) std::swap(order[i], order[SplitMix(state) % (i + 1)]);
  for (size_t i = 0; i < kWordCount; i++) maps.words.emplace(kWords[i], kWords[order[i]]);
  maps.ipv4 = Affine(256 * 256 * 254, state, identity);
  maps.ipv6 = Affine(65534ULL * 65535ULL, state, identity);
  maps.view_id = Affine(99998, state, identity);
  return maps;
}

bool IsTokenChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Appends value in the base given (10, or 16 in lower case), without leading zeros:
// snprintf costs a quarter of the whole rewrite.
void AppendNumber(uint64_t value, unsigned base, std::string& out) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  out.append(at, end);
}

// Appends text with each word of the list that stands alone (after one of the "starts"
// characters, or at the start when at_start) swapped for the day's word.
void SwapWords(std::string_view text, const DayMaps& maps, const char* starts, bool at_start, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    if (!IsTokenChar(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsTokenChar(text[end])) end++;
    std::string_view token = text.substr(i, end - i);
    bool alone = i == 0 ? at_start : strchr(starts, text[i - 1]) != nullptr;
    auto found = alone ? maps.words.find(token) : maps.words.end();
    if (found != maps.words.end()) out += found->second;
    else out += token;
    i = end;
  }
}

// Appends the page or asset path (with its query) as the day has it.
void MapUrl(std::string_view url, const DayMaps& maps, std::string& out) {
  size_t query = url.find('?');
  std::string_view path = url.substr(0, query);
  // The first folder (a section, "admin", "static" or a fixed page) stays; so does the
  // folder of an asset's kind.
  size_t keep = path.size() > 1 ? path.find('/', 1) : std::string_view::npos;
  if (keep != std::string_view::npos && path.substr(0, keep) == "/static") keep = path.find('/', keep + 1);
  if (keep == std::string_view::npos) {
    out += path;
  } else {
    out += path.substr(0, keep);
    SwapWords(path.substr(keep), maps, "/-", false, out);
  }
  if (query == std::string_view::npos) return;
  std::string_view rest = url.substr(query);
  if (rest.substr(0, 4) == "?id=" && rest.size() > 4 && rest[4] >= '0' && rest[4] <= '9') {
    size_t end = 4;
    uint64_t id = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9' && end < 12) id = id * 10 + (rest[end++] - '0');
    out += "?id=";
    if (id >= 1 && id <= 99998) AppendNumber(maps.view_id(id - 1) + 1, 10, out);
    else out += rest.substr(4, end - 4);
    out += rest.substr(end);
  } else {
    out += rest;
  }
}

// Appends the referrer as the day has it: the site's own pages mapped as pages are, the
// phrase of a search engine's query (q, p, text or wd, its first parameter) word by word.
void MapReferrer(std::string_view referrer, const DayMaps& maps, std::string& out) {
  constexpr std::string_view kSite = "https://www.example.com/";
  if (referrer.substr(0, kSite.size()) == kSite) {
    out += kSite.substr(0, kSite.size() - 1);
    MapUrl(referrer.substr(kSite.size() - 1), maps, out);
    return;
  }
  size_t query = referrer.find('?');
  size_t equals = query == std::string_view::npos ? query : referrer.find('=', query);
  if (equals != std::string_view::npos) {
    std::string_view key = referrer.substr(query + 1, equals - query - 1);
    if (key == "q" || key == "p" || key == "text" || key == "wd") {
      size_t end = referrer.find('&', equals);
      if (end == std::string_view::npos) end = referrer.size();
      out += referrer.substr(0, equals + 1);
      SwapWords(referrer.substr(equals + 1, end - equals - 1), maps, "+", true, out);
      out += referrer.substr(end);
      return;
    }
  }
  out += referrer;
}

// Reads a decimal or hexadecimal number of at most six digits at text[i], moving i past
// it; false when there is none.
bool ReadNumber(std::string_view text, size_t& i, int base, uint64_t& value) {
  size_t start = i;
  value = 0;
  for (; i < text.size() && i - start < 6; i++) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value * base + digit;
  }
  return i > start;
}

// Appends the address as the day has it; false when it is in neither of the generator's forms.
bool MapAddress(std::string_view ip, const DayMaps& maps, std::string& out) {
  constexpr std::string_view kIpv6 = "2001:db8:";
  size_t i = 0;
  uint64_t v[4];
  if (ip.substr(0, kIpv6.size()) == kIpv6) {
    i = kIpv6.size();
    if (!ReadNumber(ip, i, 16, v[0]) || i >= ip.size() || ip[i++] != ':' || !ReadNumber(ip, i, 16, v[1]) ||
        ip.substr(i, 2) != "::" || (i += 2, !ReadNumber(ip, i, 16, v[2])) || i != ip.size() || v[0] < 1 ||
        v[0] > 0xfffe || v[1] > 0xfffe)
      return false;
    uint64_t mapped = maps.ipv6((v[0] - 1) * 65535 + v[1]);
    out += kIpv6;
    AppendNumber(mapped / 65535 + 1, 16, out);
    out += ':';
    AppendNumber(mapped % 65535, 16, out);
    out += "::";
    AppendNumber(v[2], 16, out);
    return true;
  }
  for (int part = 0; part < 4; part++) {
    if (part > 0 && (i >= ip.size() || ip[i++] != '.')) return false;
    if (!ReadNumber(ip, i, 10, v[part]) || v[part] > 255) return false;
  }
  if (i != ip.size() || v[3] < 1 || v[3] > 254) return false;
  uint64_t mapped = maps.ipv4((v[1] * 256 + v[2]) * 254 + v[3] - 1);
  AppendNumber(v[0], 10, out);
  out += '.';
  AppendNumber(mapped / 254 / 256, 10, out);
  out += '.';
  AppendNumber(mapped / 254 % 256, 10, out);
  out += '.';
  AppendNumber(mapped % 254 + 1, 10, out);
  return true;
}

// Appends the line as the day has it; false when it is not in the generator's form:
//   ADDRESS - USER [DD/Mon/YYYY:HH:MM:SS ZONE] "METHOD URL PROTOCOL" STATUS SIZE "REFERRER" "AGENT"
bool MapLine(std::string_view line, const DayMaps& maps, std::string_view date, std::string& out) {
  size_t space = line.find(' ');
  size_t open = line.find(" [");
  if (space == std::string_view::npos || open == std::string_view::npos || open + 2 + 12 > line.size() ||
      line[open + 2 + 11] != ':')
    return false;
  if (!MapAddress(line.substr(0, space), maps, out)) return false;
  out += line.substr(space, open + 2 - space);
  out += date;
  size_t quote = line.find('"', open);
  if (quote == std::string_view::npos) return false;
  out += line.substr(open + 2 + 11, quote + 1 - (open + 2 + 11));
  size_t url = line.find(' ', quote);
  size_t url_end = url == std::string_view::npos ? url : line.find(' ', url + 1);
  size_t request_end = url_end == std::string_view::npos ? url_end : line.find('"', url_end);
  if (request_end == std::string_view::npos) return false;
  out += line.substr(quote + 1, url + 1 - (quote + 1));
  MapUrl(line.substr(url + 1, url_end - url - 1), maps, out);
  size_t referrer = line.find('"', request_end + 1);
  size_t referrer_end = referrer == std::string_view::npos ? referrer : line.find('"', referrer + 1);
  if (referrer_end == std::string_view::npos) return false;
  out += line.substr(url_end, referrer + 1 - url_end);
  MapReferrer(line.substr(referrer + 1, referrer_end - referrer - 1), maps, out);
  out += line.substr(referrer_end);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || strlen(argv[3]) != 11) {
    fprintf(stderr, "usage: log_day_variant <day log> <day number> <DD/Mon/YYYY> [lines]\n");
    return 2;
  }
  char* end = nullptr;
  uint64_t day = strtoull(argv[2], &end, 10);
  uint64_t limit = argc == 5 ? strtoull(argv[4], nullptr, 10) : UINT64_MAX;
  if (*end != '\0') {
    fprintf(stderr, "log_day_variant: not a day number: %s\n", argv[2]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == nullptr) {
    perror(argv[1]);
    return 2;
  }
  DayMaps maps = MakeMaps(day);
  std::string_view date = argv[3];
  std::vector<char> buffer(1 << 22);
  size_t held = 0;
  std::string out;
  out.reserve(1 << 23);
  uint64_t line_number = 0;
  bool at_end = false;
  while (!at_end && line_number < limit) {
    size_t got = fread(buffer.data() + held, 1, buffer.size() - held, in);
    at_end = got == 0;
    held += got;
    size_t start = 0;
    while (line_number < limit) {
      const char* newline = static_cast<const char*>(memchr(buffer.data() + start, '\n', held - start));
      if (newline == nullptr) {
        if (!at_end || start == held) break;  // a last line without its end of line
        newline = buffer.data() + held;
      }
      std::string_view line(buffer.data() + start, newline - (buffer.data() + start));
      line_number++;
      if (!MapLine(line, maps, date, out)) {
        fprintf(stderr, "log_day_variant: %s line %llu is not a generated combined log line\n", argv[1],
                static_cast<unsigned long long>(line_number));
        return 1;
      }
      out += '\n';
      start = newline - buffer.data() + (newline < buffer.data() + held ? 1 : 0);
      if (out.size() > (1 << 22)) {
        if (fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
        out.clear();
      }
    }
    if (start == 0 && held == buffer.size()) {
      fprintf(stderr, "log_day_variant: %s line %llu is too long\n", argv[1],
              static_cast<unsigned long long>(line_number + 1));
      return 1;
    }
    memmove(buffer.data(), buffer.data() + start, held - start);
    held -= start;
  }
  if (ferror(in) || fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
    fprintf(stderr, "log_day_variant: read or write failed\n");
    return 1;
  }
  return 0;
}
