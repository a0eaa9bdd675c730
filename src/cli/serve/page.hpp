#pragma once
// The files of the page that serve answers at / and under /assets/: its own HTML, CSS and
// JavaScript modules and Leaflet's, built into the binary by cmake/embed_page.cmake.
#include <optional>
#include <string_view>

namespace trovia::cli::serve {

struct PageFile {
  std::string_view path;  // "/" or "/assets/..."
  std::string_view type;  // the Content-Type
  std::string_view bytes;
};

std::optional<PageFile> page_file(std::string_view path);

}  // namespace trovia::cli::serve
