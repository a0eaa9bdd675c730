// The manual page follows the command line: its synopsis and its list of commands name exactly
// the command words of the usage text and of the line that follows it on a terminal.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "cli/help.hpp"

namespace {

using Words = std::set<std::string>;

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> page_lines() {
  std::ifstream in(std::string(TROVIA_SOURCE_DIR) + "/docs/trovia-cli.1");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first word of each form of a usage line: "list | set <udid> <lat> <lon> | ..." gives list, set.
Words command_words(std::string_view forms) {
  Words words;
  while (!forms.empty()) {
    const std::size_t bar = forms.find(" | ");
    const std::string_view form = forms.substr(0, bar);
    words.emplace(form.substr(0, form.find(' ')));
    forms = bar == std::string_view::npos ? std::string_view{} : forms.substr(bar + 3);
  }
  return words;
}

Words usage_words() {
  std::string_view usage = trovia::cli::usage_text;
  const std::string more_line = trovia::cli::usage_more_line();
  std::string_view more = more_line;
  usage.remove_prefix(usage.find("trovia-cli ") + 11);
  more.remove_prefix(more.find(": ") + 2);
  more = more.substr(0, more.find("; "));
  Words words = command_words(usage);
  words.merge(command_words(more));
  return words;
}

// The command word that a line of the page sets in bold: ".B list", ".BI set \" udid\"",
// "\fBdoctor\fR [...]", with roff's \- read as a dash.
std::string bold_word(std::string line) {
  for (std::string_view macro : {".B ", ".BI ", ".BR "}) {
    if (line.starts_with(macro)) line.erase(0, macro.size());
  }
  if (line.starts_with("\\fB")) line.erase(0, 3);
  for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
  return line.substr(0, line.find_first_of(" \\\""));
}

// The bold words of the lines that follow `marker` between the section headings `from` and the
// next one.
Words entries(const std::vector<std::string>& lines, std::string_view from, std::string_view marker) {
  Words words;
  bool inside = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with(".SH ")) inside = lines[i] == from;
    if (inside && lines[i].starts_with(marker)) words.insert(bold_word(lines[i + 1]));
  }
  return words;
}

TEST(ManualPage, SynopsisHasOneEntryPerCommandWord) {
  const auto lines = page_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(entries(lines, ".SH SYNOPSIS", ".SY "), usage_words());
}

TEST(ManualPage, CommandsSectionDescribesEveryCommandWord) {
  const auto lines = page_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(entries(lines, ".SH COMMANDS", ".TP"), usage_words());
}

TEST(ManualPage, UsageWordsAreTheSixCommandsAndTheAddedOnes) {
  // Guards the reading of the usage lines above: a parse that found nothing would pass both tests.
  EXPECT_EQ(usage_words(), (Words{"list", "set", "clear", "reveal-developer-mode", "route", "wander", "play",
                                  "preview", "preview-wander", "hold", "joystick", "serve", "doctor", "help",
                                  "--version"}));
}

// Each name of the help's settings, in lower case: "https_proxy, http_proxy" gives two.
Words help_setting_names() {
  Words names;
  for (const auto& setting : trovia::cli::settings()) {
    std::string_view list = setting.names;
    while (!list.empty()) {
      const std::size_t comma = list.find(", ");
      names.insert(lower(std::string(list.substr(0, comma))));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 2);
    }
  }
  return names;
}

// The variables of the page's ENVIRONMENT section: ".B NO_COLOR", or two joined by roff's quoted
// ", " as in ".BR HTTPS_PROXY ", " https_proxy".
Words page_setting_names(const std::vector<std::string>& lines) {
  Words names;
  bool inside = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with(".SH ")) inside = lines[i] == ".SH ENVIRONMENT";
    if (!inside || lines[i] != ".TP") continue;
    std::string entry = lines[i + 1];
    for (std::string_view macro : {".BR ", ".B "}) {
      if (entry.starts_with(macro)) entry.erase(0, macro.size());
    }
    std::istringstream words(entry);
    for (std::string word; words >> word;) {
      std::erase_if(word, [](char c) { return c == '"' || c == ','; });
      if (!word.empty()) names.insert(lower(word));
    }
  }
  return names;
}

TEST(ManualPage, EnvironmentSectionNamesTheSettingsOfHelp) {
  const auto lines = page_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(page_setting_names(lines), help_setting_names());
}

}  // namespace
