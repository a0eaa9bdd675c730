// `help` lists every command that the grammar accepts. The grammar is the table of forms that
// parse_command dispatches through; each form's arguments, filled with sample values, must parse,
// and together the forms must reach every kind of command, so that a command parsed beside the
// table, or added to it without a line, fails here.
#include "cli/help.hpp"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command.hpp"

namespace trovia::cli {
namespace {

// The lines of one section of the help: those after its heading, up to the next empty line.
std::vector<std::string> section_lines(const std::string& help, std::string_view heading) {
  std::vector<std::string> section;
  std::istringstream lines(help);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      inside = false;
    } else if (line == heading) {
      inside = true;
    } else if (inside) {
      section.push_back(line);
    }
  }
  return section;
}

// The rows of a section: the text before the gap of two spaces, and the text after (or, for a
// form longer than the column, the next line).
std::map<std::string, std::string> section_rows(const std::string& help, std::string_view heading) {
  std::map<std::string, std::string> rows;
  std::string alone;  // a form too long for the column, whose summary is on the next line
  for (const std::string& line : section_lines(help, heading)) {
    if (!line.starts_with("  ")) continue;
    if (!alone.empty()) {
      rows[alone] = line.substr(line.find_first_not_of(' '));
      alone.clear();
      continue;
    }
    if (line[2] != ' ' && line.find("  ", 2) == std::string::npos) {
      alone = line.substr(2);
      continue;
    }
    const std::size_t gap = line.find("  ", 2);
    const std::size_t summary = line.find_first_not_of(' ', gap);
    if (gap == std::string::npos || summary == std::string::npos) {
      ADD_FAILURE() << "a row without a summary: " << line;
      continue;
    }
    rows[line.substr(2, gap - 2)] = line.substr(summary);
  }
  return rows;
}

// The command lines that a form's arguments describe, with sample values; an optional part in
// brackets ("[--json]", "[--every <seconds>]") both left out and given. A placeholder without a
// sample takes a number, which most arguments are.
std::vector<std::vector<std::string>> sample_lines(const CommandForm& form) {
  static const std::map<std::string, std::vector<std::string>> samples = {
      {"<udid>", {"00008030-001A2B3C4D5E6F70"}}, {"<lat>", {"48.8584"}},       {"<lon>", {"2.2945"}},
      {"<speed>", {"1.4"}},                      {"<file>", {"route.gpx"}},    {"<lat,lon>...", {"1,2", "3,4"}},
      {"<host>:<port>", {"127.0.0.1:7175"}},
  };
  const auto fill = [&](const std::string& word) {
    const auto sample = samples.find(word);
    return sample == samples.end() ? std::vector<std::string>{"1"} : sample->second;
  };
  std::vector<std::vector<std::string>> lines = {{std::string(form.word)}};
  std::istringstream words{std::string(form.arguments)};
  for (std::string word; words >> word;) {
    std::vector<std::string> part;
    const bool optional = word.starts_with('[');
    if (optional) {
      word.erase(0, 1);
      for (bool last = false; !last;) {
        last = word.ends_with(']');
        if (last) word.pop_back();
        for (auto& filled : word.starts_with('<') ? fill(word) : std::vector<std::string>{word}) part.push_back(filled);
        if (!last && !(words >> word)) ADD_FAILURE() << "an unclosed [ in " << form.arguments;
      }
    } else {
      part = word.starts_with('<') ? fill(word) : std::vector<std::string>{word};
    }
    auto with = lines;
    for (auto& line : with) line.insert(line.end(), part.begin(), part.end());
    if (optional) {
      lines.insert(lines.end(), with.begin(), with.end());
    } else {
      lines = std::move(with);
    }
  }
  return lines;
}

// The reading of arguments that the next tests rely on, on forms such as later commands may have.
TEST(Help, SampleLinesFillPlaceholdersAndTakeOptionalPartsBothWays) {
  using Lines = std::vector<std::vector<std::string>>;
  EXPECT_EQ(sample_lines({"list", "--json", "", nullptr}), (Lines{{"list", "--json"}}));
  EXPECT_EQ(sample_lines({"hold", "<udid> <lat> <lon> [--every <seconds>]", "", nullptr}),
            (Lines{{"hold", "00008030-001A2B3C4D5E6F70", "48.8584", "2.2945"},
                   {"hold", "00008030-001A2B3C4D5E6F70", "48.8584", "2.2945", "--every", "1"}}));
  EXPECT_EQ(sample_lines({"route", "<udid> <speed> <lat,lon>...", "", nullptr}),
            (Lines{{"route", "00008030-001A2B3C4D5E6F70", "1.4", "1,2", "3,4"}}));
}

TEST(Help, ListsEveryFormOfTheGrammarWithItsLine) {
  const auto rows = section_rows(help_text(), "Commands:");
  std::set<std::string> expected;
  for (const CommandForm& form : command_forms()) {
    SCOPED_TRACE(std::string(form.word));
    EXPECT_FALSE(form.summary.empty());
    expected.insert(form_text(form));
    const auto row = rows.find(form_text(form));
    ASSERT_NE(row, rows.end()) << "no line in help";
    EXPECT_EQ(row->second, form.summary);
  }
  std::set<std::string> listed;
  for (const auto& [form, summary] : rows) listed.insert(form);
  EXPECT_EQ(listed, expected);
}

TEST(Help, EveryFormParsesAndTogetherTheyReachEveryCommand) {
  std::set<std::size_t> reached;
  std::set<std::string> texts;
  for (const CommandForm& form : command_forms()) {
    EXPECT_TRUE(texts.insert(form_text(form)).second) << "two forms " << form_text(form);
    for (const auto& line : sample_lines(form)) {
      SCOPED_TRACE(::testing::PrintToString(line));
      const auto command = parse_command(line);
      ASSERT_TRUE(command.has_value()) << "the form's own arguments do not parse";
      reached.insert(command->index());
    }
  }
  EXPECT_EQ(reached.size(), std::variant_size_v<Command>) << "a kind of command that no form of the table gives";
}

TEST(Help, RowsFitEightyColumns) {
  for (const char* heading : {"Commands:", "Settings (environment variables):"}) {
    for (const std::string& line : section_lines(help_text(), heading)) EXPECT_LE(line.size(), 80u) << line;
  }
}

TEST(Help, ShowsTheSixFormsAsTheUsageTextDoes) {
  const auto rows = section_rows(help_text(), "Commands:");
  const auto forms = usage_forms();
  ASSERT_EQ(forms.size(), 6u);
  for (const std::string& form : forms) EXPECT_TRUE(rows.contains(form)) << form;
}

TEST(Help, UsageMoreLineNamesTheFormsTheUsageTextLeavesOut) {
  EXPECT_EQ(usage_more_line(),
            "also: play <udid> <speed> <file> | preview <speed> <file> | preview-wander <lat> <lon> | "
            "list --json | hold <udid> <lat> <lon> [--every <seconds>] | joystick <udid> <lat> <lon> [<speed>] | "
            "serve [--listen <host>:<port>] | doctor [--json] <udid> | help | --version; see man trovia-cli");
}

TEST(Help, NamesTheSettingsAndTheManualPage) {
  const std::string help = help_text();
  const auto rows = section_rows(help, "Settings (environment variables):");
  ASSERT_EQ(rows.size(), settings().size());
  for (const Setting& setting : settings()) {
    SCOPED_TRACE(std::string(setting.names));
    ASSERT_TRUE(rows.contains(std::string(setting.names)));
    EXPECT_EQ(rows.at(std::string(setting.names)), setting.meaning);
  }
  EXPECT_NE(help.find("\nThe manual page: man trovia-cli (" TROVIA_MAN_PAGE ").\n"), std::string::npos);
}

}  // namespace
}  // namespace trovia::cli
