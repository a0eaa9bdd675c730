// Where the real developer disk image files live for tests and benchmarks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testkit {

// The real developer disk image files, kept in shared/ beside the repository (or beside a folder
// above it, for a worktree); TROVIA_DDI_FIXTURES names another place. `source_dir` is the
// repository's top folder.
inline std::filesystem::path developer_fixtures(const std::filesystem::path& source_dir) {
  if (const char* dir = std::getenv("TROVIA_DDI_FIXTURES")) return dir;
  for (auto dir = source_dir.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    auto candidate = dir / "shared" / "fixtures" / "developer-disk-image";
    if (std::filesystem::exists(candidate / "BuildManifest.plist")) return candidate;
    if (dir == dir.root_path()) break;
  }
  throw std::runtime_error("no developer disk image fixtures: set TROVIA_DDI_FIXTURES");
}

}  // namespace testkit
