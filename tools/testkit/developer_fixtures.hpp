// Where the real developer disk image files live for tests and benchmarks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testkit {

// The real developer disk image files kept in the repository (tests/fixtures/developer-disk-image),
// or the folder TROVIA_DDI_FIXTURES names. Nothing outside the repository is searched, so a clone
// alone runs every test. `source_dir` is the repository's top folder.
inline std::filesystem::path developer_fixtures(const std::filesystem::path& source_dir) {
  std::filesystem::path dir = source_dir / "tests" / "fixtures" / "developer-disk-image";
  if (const char* named = std::getenv("TROVIA_DDI_FIXTURES"); named && *named) dir = named;
  if (!std::filesystem::exists(dir / "BuildManifest.plist")) {
    throw std::runtime_error("no developer disk image fixtures in " + dir.string());
  }
  return dir;
}

}  // namespace testkit
