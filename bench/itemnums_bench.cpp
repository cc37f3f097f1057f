// Item-number dictionaries on the path of a database build: 10 million texts drawn
// Zipf-like from 1 million distinct URLs (and from 50,000 IP addresses for the host
// field's compact form) are turned into item numbers. Each case runs beside a baseline
// measured in the same run on the same texts: std::unordered_map<std::string, int64_t>.
//
//   *LookupOrAdd*  a fresh dictionary; every text is looked up and added when new
//   *Hit*          a dictionary that holds every text already; lookups only
//
// Reported: lookups per second (lookups/s) and the bytes each distinct item costs
// (bytes_per_item: the dictionary's files, or the baseline's nodes, buckets and
// string storage).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tables/itemnums.h"
#include "tables/itemnums_database.h"

namespace fs = std::filesystem;

namespace {

const int64_t kDraws = 10000000;
const int64_t kDistinctUrls = 1000000;
const int64_t kDistinctIps = 50000;

fs::path scratch;
ThreadStruct* context = nullptr;

struct TextSet {
  std::vector<std::string> texts;
  std::vector<uint32_t> draws;  // indexes into texts, Zipf-distributed (s = 1)
};

std::string UrlOf(std::mt19937_64& random, int64_t i) {
  static const char* const sections[] = {"news", "sport", "img", "static/js", "static/css",
                                         "blog", "products", "search", "user", "api/v2"};
  std::string url = "/";
  url += sections[random() % 10];
  url += "/";
  url += std::to_string(random() % 1000);
  url += "/item-";
  url += std::to_string(i);
  switch (random() % 4) {
    case 0:
      url += ".html";
      break;
    case 1:
      url += ".jpg";
      break;
    case 2:
      url += "?id=" + std::to_string(random() % 100000) + "&utm_source=newsletter&utm_medium=email";
      break;
    default:
      url += "/index.php?page=" + std::to_string(random() % 50);
  }
  return url;
}

// Draws ranks 0..n-1 with probability proportional to 1 / (rank + 1), then maps each
// rank to a text through a fixed shuffle, so that the popular texts are not simply the
// first ones added.
std::vector<uint32_t> ZipfDraws(int64_t n, int64_t count, uint64_t seed) {
  std::vector<double> cumulative(static_cast<size_t>(n));
  double sum = 0;
  for (int64_t r = 0; r < n; r++) cumulative[r] = sum += 1.0 / static_cast<double>(r + 1);
  std::vector<uint32_t> shuffle(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; r++) shuffle[r] = static_cast<uint32_t>(r);
  std::mt19937_64 random(seed);
  std::shuffle(shuffle.begin(), shuffle.end(), random);
  std::uniform_real_distribution<double> pick(0, sum);
  std::vector<uint32_t> draws(static_cast<size_t>(count));
  for (auto& d : draws) {
    size_t rank = std::lower_bound(cumulative.begin(), cumulative.end(), pick(random)) - cumulative.begin();
    d = shuffle[std::min(rank, static_cast<size_t>(n - 1))];
  }
  return draws;
}

const TextSet& Urls() {
  static TextSet* set = [] {
    auto* s = new TextSet();
    std::mt19937_64 random(20240601);
    s->texts.reserve(kDistinctUrls);
    for (int64_t i = 0; i < kDistinctUrls; i++) s->texts.push_back(UrlOf(random, i));
    s->draws = ZipfDraws(kDistinctUrls, kDraws, 7);
    return s;
  }();
  return *set;
}

const TextSet& Ips() {
  static TextSet* set = [] {
    auto* s = new TextSet();
    std::mt19937_64 random(99);
    std::unordered_map<uint32_t, bool> seen;
    while (static_cast<int64_t>(s->texts.size()) < kDistinctIps) {
      uint32_t a = static_cast<uint32_t>(random());
      if (!seen.emplace(a, true).second) continue;
      s->texts.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
    }
    s->draws = ZipfDraws(kDistinctIps, kDraws, 11);
    return s;
  }();
  return *set;
}

// The texts of draws [first, first + n) laid out one after the other, each ended by a
// NUL, as the log parser hands them over from the line it has just read (in cache).
// Staging is not timed, for the dictionary and the baseline alike.
const int64_t kBlock = 65536;
struct Staged {
  std::string bytes;
  std::vector<uint32_t> starts;
  std::vector<uint32_t> lengths;
  void Fill(const TextSet& set, int64_t first, int64_t n) {
    bytes.clear();
    starts.clear();
    lengths.clear();
    for (int64_t k = first; k < first + n; k++) {
      const std::string& t = set.texts[set.draws[k]];
      starts.push_back(static_cast<uint32_t>(bytes.size()));
      lengths.push_back(static_cast<uint32_t>(t.size()));
      bytes += t;
      bytes += '\0';
    }
  }
  const char* Text(int64_t i) const { return bytes.data() + starts[i]; }
  std::string_view View(int64_t i) const { return std::string_view(bytes.data() + starts[i], lengths[i]); }
};

// Runs body(staged, i) over every draw, staging block by block with the timer stopped.
template <typename Body>
void ForEachDraw(benchmark::State& state, const TextSet& set, Staged& staged, Body body) {
  int64_t total = static_cast<int64_t>(set.draws.size());
  for (int64_t first = 0; first < total; first += kBlock) {
    int64_t n = std::min(kBlock, total - first);
    state.PauseTiming();
    staged.Fill(set, first, n);
    state.ResumeTiming();
    for (int64_t i = 0; i < n; i++) body(staged, i);
  }
}

// One database field: the host field for the IP cases.
class BenchDatabase : public ItemnumsDatabase {
 public:
  explicit BenchDatabase(bool host) : host(host) {}
  sstring GetItemsDirectory(ThreadStruct*) override { return scratch.c_str(); }
  void GetItemnumsFieldInfo(ThreadStruct*, int64_t, ItemnumsFieldInfo& info) override {
    info.name = host ? "hostname" : "page";
    info.caseSensitive = !host;
    info.hostField = host;
  }
  Itemnums* GetItemnums(ThreadStruct*, int64_t) override { return nullptr; }
  void CloseItemnums(ThreadStruct*, int64_t) override {}
  bool host;
};

int64_t DirectoryBytes(const fs::path& dir) {
  int64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
  return total;
}

std::unique_ptr<Itemnums> NewDictionary(bool host, bool inMemory) {
  static BenchDatabase urlField(false), hostField(true);
  BenchDatabase* db = host ? &hostField : &urlField;
  fs::remove_all(scratch / (host ? "hostname" : "page"));
  return std::make_unique<Itemnums>(context, db, 0, "", 0, false, inMemory);
}

// A memory dictionary: its pool, its slots and the number-to-offset map (24 bytes a
// slot, at most half full, slot counts doubling from 1).
int64_t MemoryBytes(const Itemnums& items, int64_t n) {
  int64_t mapSlots = 1;
  while (mapSlots < 2 * n) mapSlots *= 2;
  return items.poolCapacity + items.slotCount * 8 + 24 * mapSlots;
}

void Report(benchmark::State& state, double bytesPerItem) {
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kDraws),
                                                   benchmark::Counter::kIsRate);
  state.counters["bytes_per_item"] = bytesPerItem;
}

// ---- Dictionary cases ----

void LookupOrAdd(benchmark::State& state, const TextSet& (*texts)(), bool host, bool inMemory) {
  const TextSet& set = texts();
  double bytesPerItem = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Itemnums> items = NewDictionary(host, inMemory);
    state.ResumeTiming();
    Staged staged;
    ForEachDraw(state, set, staged, [&](const Staged& st, int64_t i) {
      benchmark::DoNotOptimize(items->GetNumFromItem(context, st.Text(i), true));
    });
    state.PauseTiming();
    int64_t n = items->GetNumItems(context);
    int64_t bytes = inMemory ? MemoryBytes(*items, n) : 0;
    items.reset();
    if (!inMemory) bytes = DirectoryBytes(scratch / (host ? "hostname" : "page"));
    bytesPerItem = static_cast<double>(bytes) / static_cast<double>(n);
    state.ResumeTiming();
  }
  Report(state, bytesPerItem);
}

void Hits(benchmark::State& state, const TextSet& (*texts)(), bool host, bool inMemory) {
  const TextSet& set = texts();
  std::unique_ptr<Itemnums> items = NewDictionary(host, inMemory);
  for (const std::string& t : set.texts) items->GetNumFromItem(context, t.c_str(), true);
  int64_t n = items->GetNumItems(context);
  for (auto _ : state) {
    Staged staged;
    ForEachDraw(state, set, staged, [&](const Staged& st, int64_t i) {
      int64_t found = items->GetNumFromItem(context, st.Text(i), false);
      if (found == 0) state.SkipWithError("a text was not found");
      benchmark::DoNotOptimize(found);
    });
  }
  int64_t bytes = inMemory ? MemoryBytes(*items, n) : 0;
  items.reset();
  if (!inMemory) bytes = DirectoryBytes(scratch / (host ? "hostname" : "page"));
  Report(state, static_cast<double>(bytes) / static_cast<double>(n));
}

// ---- Baseline: std::unordered_map<std::string, int64_t>, looked up without copies ----

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using BaselineMap = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;

double BaselineBytesPerItem(const BaselineMap& map) {
  // A node holds the next pointer, the pair and the cached hash; a string longer than
  // its inline buffer has a block of its own.
  double bytes = static_cast<double>(map.bucket_count() * sizeof(void*));
  for (const auto& entry : map) {
    bytes += sizeof(void*) + sizeof(std::pair<const std::string, int64_t>) + sizeof(size_t);
    if (entry.first.size() > 15) bytes += static_cast<double>(entry.first.capacity() + 1);
  }
  return bytes / static_cast<double>(map.size());
}

void BaselineLookupOrAdd(benchmark::State& state, const TextSet& (*texts)()) {
  const TextSet& set = texts();
  double bytesPerItem = 0;
  for (auto _ : state) {
    BaselineMap map;
    int64_t next = 1;
    Staged staged;
    ForEachDraw(state, set, staged, [&](const Staged& st, int64_t i) {
      std::string_view text = st.View(i);
      auto it = map.find(text);
      if (it == map.end()) it = map.emplace(std::string(text), ++next).first;
      benchmark::DoNotOptimize(it->second);
    });
    state.PauseTiming();
    bytesPerItem = BaselineBytesPerItem(map);
    map = BaselineMap();
    state.ResumeTiming();
  }
  Report(state, bytesPerItem);
}

void BaselineHits(benchmark::State& state, const TextSet& (*texts)()) {
  const TextSet& set = texts();
  BaselineMap map;
  int64_t next = 1;
  for (const std::string& t : set.texts) map.emplace(t, ++next);
  for (auto _ : state) {
    Staged staged;
    ForEachDraw(state, set, staged, [&](const Staged& st, int64_t i) {
      auto it = map.find(st.View(i));
      benchmark::DoNotOptimize(it->second);
    });
  }
  Report(state, BaselineBytesPerItem(map));
}

void RemoveScratch() {
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

BENCHMARK_CAPTURE(BaselineLookupOrAdd, Url, &Urls)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(LookupOrAdd, UrlOnDisk, &Urls, false, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(LookupOrAdd, UrlInMemory, &Urls, false, true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BaselineHits, Url, &Urls)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(Hits, UrlOnDisk, &Urls, false, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(Hits, UrlInMemory, &Urls, false, true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BaselineLookupOrAdd, Ip, &Ips)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(LookupOrAdd, IpHostFieldOnDisk, &Ips, true, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BaselineHits, Ip, &Ips)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(Hits, IpHostFieldOnDisk, &Ips, true, false)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
  std::string templ = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  scratch = templ;
  atexit(RemoveScratch);
  GlobalsStruct* globals = new GlobalsStruct();
  context = new ThreadStruct(globals);
  globals->firstThreadStruct = context;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const sstring& error) {
    fprintf(stderr, "%s\n", error.text);
    return 1;
  }
  benchmark::Shutdown();
  delete context;
  delete globals;
  return 0;
}
