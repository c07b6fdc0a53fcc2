// The owner's file view over a large cached manifest: filtered pages against
// `grep -c -i -F` over the same paths, and the memory three cached lists take
// against their JSON text. See README.md.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/manifests.h"
#include "pkg/manifest/manifest.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* const kDirs[] = {"Текстуры", "Модели", "Звуки", "Интерфейс", "Карты", "Скрипты", "Анимации", "Эффекты"};
const char* const kKinds[] = {"Персонажи", "Оружие", "Доспехи", "Окружение", "Монстры", "Питомцы"};

// `n` entries of long Cyrillic paths with capitals in every segment.
manifest::Manifest generate(size_t n, unsigned seed) {
  manifest::Manifest m;
  m.Version = 1;
  m.Files.reserve(n);
  // The same seed gives the same manifest again, so runs with equal options work on equal data;
  // unsigned overflow simply wraps here.
  unsigned x = seed * 2654435761u + 1;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    return x >> 16;  // the low bits of this generator repeat quickly
  };
  char buf[512];
  // The index i goes into the file name, so paths stay unique even when the folders repeat: i = 7
  // ends in "_000007" plus the extension.
  for (size_t i = 0; i < n; i++) {
    const char* d = kDirs[next() % 8];
    const char* k = kKinds[next() % 6];
    bool exec = next() % 50 == 0;
    std::snprintf(buf, sizeof buf, "Игровой_Клиент/%s/%s/Набор_%04u/Подробная_Модель_Высокого_Качества_%06zu.%s", d, k,
                  next() % 5000, i, exec ? "exe" : "dds");
    manifest::Entry e;
    e.Path = buf;
    e.Size = static_cast<int64_t>(next() % 4000000);
    char h[65];
    for (int j = 0; j < 64; j++) h[j] = "0123456789abcdef"[next() % 16];
    h[64] = 0;
    e.SHA256 = h;
    e.Exec = exec;
    m.Files.push_back(std::move(e));
  }
  return m;
}

// Counts bytes handed out and not yet freed, so memory the allocator merely holds on to stays out
// of the figure, unlike with resident size.
size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  size_t n = 200000;
  int rounds = 20;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option given last without its value is ignored, as is an unknown one.
    if (a == "--files" && i + 1 < argc) n = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }

  manifest::Manifest m = generate(n, 1);
  std::string text;
  if (m.Canonical(&text)) return 1;
  const std::string pathsFile = (std::filesystem::temp_directory_path() / "tavrin-consoles-bench.txt").string();
  {
    // One path per line makes grep's line count a count of paths. The block closes the file, which
    // flushes it before grep reads it.
    std::ofstream f(pathsFile, std::ios::binary);
    for (const auto& e : m.Files) f << e.Path << '\n';
  }
  // Generating the manifest and its JSON is already done, so the time covers parsing and building
  // the list alone.
  auto t0 = Clock::now();
  manifest::Manifest parsed;
  if (manifest::Parse(text, &parsed)) return 1;
  std::shared_ptr<const app::fileList> list;
  if (app::makeFileList(std::move(parsed), &list)) return 1;
  std::printf("%zu files, manifest JSON %.1f MiB, parse and build %.3f s\n", n, text.size() / 1048576.0,
              seconds(Clock::now() - t0));

  // The matching filters differ in case from the generated paths. With 200000 entries
  // "качества_1999" matches indexes 199900 to 199999, 100 paths; "подробная" matches every path
  // and "несуществующий путь" none.
  struct Query {
    const char* filter;  // as the page sends it
    const char* grep;    // the same for grep
  } queries[] = {
      {"набор_0042", "набор_0042"},
      {"ТЕКСТУРЫ/ПЕРСОНАЖИ", "ТЕКСТУРЫ/ПЕРСОНАЖИ"},
      {"качества_1999", "качества_1999"},
      {"несуществующий путь", "несуществующий путь"},
      {"подробная", "подробная"},
  };
  std::printf("%-36s %8s %8s %12s %12s %7s\n", "filter", "matches", "grep's", "ours paths/s", "grep paths/s", "ratio");
  double worst = 1e9;
  for (const Query& q : queries) {
    app::VersionFiles page;
    auto a = Clock::now();
    for (int r = 0; r < rounds; r++) page = list->Page(q.filter, false, 0, 200);
    // Paths scanned per second over all rounds: 200000 files times 20 rounds in 2 s would give
    // 2e6.
    double ours = static_cast<double>(n) * rounds / seconds(Clock::now() - a);
    // The UTF-8 locale lets -i fold Cyrillic letters. The filter sits between single quotes, so a
    // new query must not contain one.
    std::string cmd = std::string("LC_ALL=C.UTF-8 grep -c -i -F -- '") + q.grep + "' " + pathsFile + " > /dev/null";
    long long grepCount = -1;
    // This run only fetches the count for the table and stays outside the timed stretch; -1 is
    // shown when no number can be read.
    if (FILE* p = ::popen((std::string("LC_ALL=C.UTF-8 grep -c -i -F -- '") + q.grep + "' " + pathsFile).c_str(), "r")) {
      if (std::fscanf(p, "%lld", &grepCount) != 1) grepCount = -1;
      ::pclose(p);
    }
    auto b = Clock::now();
    // grep exits with 1 when nothing matches, which the fourth query expects, so only a negative
    // result stops the run. The time includes starting a shell and grep each round.
    for (int r = 0; r < rounds; r++)
      if (std::system(cmd.c_str()) < 0) return 1;
    double grep = static_cast<double>(n) * rounds / seconds(Clock::now() - b);
    std::printf("%-36s %8lld %8lld %12.3g %12.3g %7.2f\n", q.filter, static_cast<long long>(page.Total), grepCount,
                ours, grep, ours / grep);
    // Above 1 the list is faster than grep; the slowest query decides the final figure.
    worst = std::min(worst, ours / grep);
  }
  std::printf("lowest ratio against grep: %.2f (goal: at least 0.8)\n", worst);

  // Three cached lists against their JSON text.
  list.reset();
  malloc_trim(0);
  size_t jsonBytes = 0, counted = 0;
  std::vector<std::shared_ptr<const app::fileList>> cached;
  // The first manifest and its text are still held, but they count in both readings and cancel out
  // in the difference.
  size_t before = heapInUse();
  for (unsigned s = 1; s <= 3; s++) {
    manifest::Manifest g = generate(n, s);
    // The locals of each round are gone when it ends, so what the second heap reading adds is
    // mainly the lists kept in `cached`.
    std::string t;
    if (g.Canonical(&t)) return 1;
    jsonBytes += t.size();
    std::shared_ptr<const app::fileList> l;
    manifest::Manifest p;
    if (manifest::Parse(t, &p)) return 1;
    g = manifest::Manifest();
    t = std::string();
    if (app::makeFileList(std::move(p), &l)) return 1;
    counted += l->MemoryBytes();
    cached.push_back(std::move(l));
  }
  size_t heap = heapInUse() - before;
  std::printf("three cached lists: heap %.1f MiB (counted %.1f MiB), their JSON %.1f MiB, ratio %.2f (goal: below 1)\n",
              heap / 1048576.0, counted / 1048576.0, jsonBytes / 1048576.0, static_cast<double>(heap) / jsonBytes);
  std::filesystem::remove(pathsFile);
  return 0;
}
