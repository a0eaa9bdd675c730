// What reading a 100 MB GPX track and thinning it costs next to a bare pass of the same expat
// parser over the same file with handlers that do nothing, and how much memory it takes beyond
// the points themselves.
#include <expat.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/route.hpp"
#include "core/route_file/route_file.hpp"

namespace {

constexpr std::uintmax_t file_size = 100u * 1024 * 1024;

// A watch's export: elevation, time and a heart-rate extension on every point, about 1 m apart
// so that thin has work to do.
const std::string& gpx_path() {
  static const std::string path = [] {
    const std::string p = std::string(TROVIA_BINARY_DIR) + "/route_file_bench.gpx";
    // A missing file reports the largest size with its error: the error decides.
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (!ec && size >= file_size) return p;
    std::ofstream out(p, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
           "xmlns:ns3=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v1\">\n<trk><name>Bench</name><trkseg>\n";
    std::uintmax_t written = 0;
    for (long i = 0; written < file_size; ++i) {
      const std::string point = fmt::format(
          "<trkpt lat=\"{:.7f}\" lon=\"{:.7f}\"><ele>{:.1f}</ele><time>2026-06-01T{:02}:{:02}:{:02}Z</time>"
          "<extensions><ns3:TrackPointExtension><ns3:hr>{}</ns3:hr></ns3:TrackPointExtension></extensions></trkpt>\n",
          45.0 + 0.00001 * static_cast<double>(i % 100000), -75.0 + 0.000003 * static_cast<double>(i), 100.0 + (i % 50),
          (i / 3600) % 24, (i / 60) % 60, i % 60, 100 + i % 60);
      out << point;
      written += point.size();
    }
    out << "</trkseg></trk>\n</gpx>\n";
    return p;
  }();
  return path;
}

double max_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // The same field counts kilobytes on Linux and bytes on macOS.
#if defined(__APPLE__)
  return static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);
#else
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
#endif
}

void XMLCALL no_start(void*, const char*, const char**) {}
void XMLCALL no_end(void*, const char*) {}
void XMLCALL no_text(void*, const char*, int) {}

// Registered first, so the peak it reports starts from the program's own footprint.
void BM_ReadGpxAndThin(benchmark::State& state) {
  const std::string& path = gpx_path();
  // Taken once: the library calls this function more than once, and a later call would start
  // from the peak of an earlier one.
  static const double before = max_rss_mib();
  std::size_t points = 0, sent = 0;
  for (auto _ : state) {
    auto file = trovia::route_file::read_route_file(path);
    if (!file) {
      state.SkipWithError(trovia::route_file::describe(file.error(), path).c_str());
      return;
    }
    auto thinned = trovia::thin(file->points);
    points = file->points.size();
    sent = thinned.size();
    benchmark::DoNotOptimize(thinned.data());
  }
  const double points_mib = static_cast<double>(points) * sizeof(trovia::Point) / (1024.0 * 1024.0);
  state.counters["points"] = static_cast<double>(points);
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["points_MiB"] = points_mib;
  state.counters["peak_above_points_MiB"] = max_rss_mib() - before - points_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadGpxAndThin)->Unit(benchmark::kMillisecond);

// The floor: the same parser, the same chunks, the same handlers registered, none doing anything.
void BM_BareExpatPass(benchmark::State& state) {
  const std::string& path = gpx_path();
  std::vector<char> buffer(trovia::route_file::DescriptorSource::chunk_size);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(parser, no_start, no_end);
    XML_SetCharacterDataHandler(parser, no_text);
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) break;
      if (XML_Parse(parser, buffer.data(), static_cast<int>(got), got == 0) == XML_STATUS_ERROR) {
        state.SkipWithError(XML_ErrorString(XML_GetErrorCode(parser)));
        break;
      }
      if (got == 0) break;
    }
    XML_ParserFree(parser);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_BareExpatPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
