// The pure pieces of the command line: what each word of it is, and how an archive name
// becomes the path the run keeps.

#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "stage_values.h"

namespace {

// Runs tables of command-line words and archive names through the parsing functions and compares
// each result with the one its row expects. Single words go through classify_argument and
// parse_modify_window, whole command lines through parse_command_line, and names through
// normalise_archive_name. The helpers here turn kinds into text for readable failures, walk the
// tables and release the returned paths. The tests share no state, so they can run in any order.
const char* kind_name(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::Name:
      return "Name";
    case ArgumentKind::Quiet:
      return "Quiet";
    case ArgumentKind::Yes:
      return "Yes";
    case ArgumentKind::Test:
      return "Test";
    case ArgumentKind::Or:
      return "Or";
    case ArgumentKind::And:
      return "And";
    case ArgumentKind::Sub:
      return "Sub";
    case ArgumentKind::Help:
      return "Help";
    case ArgumentKind::Version:
      return "Version";
    case ArgumentKind::ModifyWindow:
      return "ModifyWindow";
    case ArgumentKind::Unknown:
      return "Unknown";
  }
  // Reached only by a value with no case above. Two such kinds would both read "?" and compare
  // equal in expect_kinds, so a new ArgumentKind needs its own case before a table can tell it
  // apart.
  return "?";
}

struct ClassifyCase {
  const char* word;
  ArgumentKind kind;
};

// Takes a half-open range, so tables of different lengths share one loop. The check does not stop
// at a mismatch, and one run reports every wrong row.
void expect_kinds(const ClassifyCase* begin, const ClassifyCase* end) {
  for (const ClassifyCase* c = begin; c != end; ++c) {
    // Comparing names rather than enumerators makes a failure read as "Quiet" against "Unknown".
    // The quotes around the word make an empty one or a trailing space visible.
    EXPECT_STREQ(kind_name(classify_argument(c->word)), kind_name(c->kind))
        << "word \"" << c->word << "\"";
  }
}

// The short switches take "/" or "-", while help, version and modify-window are matched with two
// dashes. Classification looks at the option's name alone: "--modify-window=x" is still
// ModifyWindow, which lets the value be refused later as a bad value instead of an unknown switch.
TEST(ClassifyArgument, KnownSwitchesInAnyLetterCaseWithEitherPrefix) {
  const ClassifyCase cases[] = {
      {"/q", ArgumentKind::Quiet},
      {"/Q", ArgumentKind::Quiet},
      {"-q", ArgumentKind::Quiet},
      {"-Q", ArgumentKind::Quiet},
      {"/y", ArgumentKind::Yes},
      {"-Y", ArgumentKind::Yes},
      {"/t", ArgumentKind::Test},
      {"/T", ArgumentKind::Test},
      {"-t", ArgumentKind::Test},
      {"-T", ArgumentKind::Test},
      {"/or", ArgumentKind::Or},
      {"/OR", ArgumentKind::Or},
      {"-oR", ArgumentKind::Or},
      {"/and", ArgumentKind::And},
      {"-AND", ArgumentKind::And},
      {"/aNd", ArgumentKind::And},
      {"/sub", ArgumentKind::Sub},
      {"-SUB", ArgumentKind::Sub},
      {"/Sub", ArgumentKind::Sub},
      {"--help", ArgumentKind::Help},
      {"--Help", ArgumentKind::Help},
      {"--version", ArgumentKind::Version},
      {"--VERSION", ArgumentKind::Version},
      // The option with or without its value, which parse_modify_window judges.
      {"--modify-window=2", ArgumentKind::ModifyWindow},
      {"--MODIFY-WINDOW=2", ArgumentKind::ModifyWindow},
      {"--Modify-Window=x", ArgumentKind::ModifyWindow},
      {"--modify-window=", ArgumentKind::ModifyWindow},
      {"--modify-window", ArgumentKind::ModifyWindow},
      {"--modify-window==2", ArgumentKind::ModifyWindow},
  };
  expect_kinds(std::begin(cases), std::end(cases));
}

// A word that begins with "-" is never taken for a name, so "-a.zip" is Unknown and not an
// archive. A switch must match as a whole word: "-qq", "-q " and "-o" all fail. The lone "/" is
// the one slash word that lands here, as it names no file.
TEST(ClassifyArgument, OtherSwitchWordsAreUnknown) {
  const ClassifyCase cases[] = {
      {"/", ArgumentKind::Unknown},
      {"-", ArgumentKind::Unknown},
      {"--q", ArgumentKind::Unknown},
      {"--", ArgumentKind::Unknown},
      {"-x", ArgumentKind::Unknown},
      {"-a.zip", ArgumentKind::Unknown},
      {"-qq", ArgumentKind::Unknown},
      {"-q ", ArgumentKind::Unknown},
      {"-o", ArgumentKind::Unknown},
      {"-ors", ArgumentKind::Unknown},
      {"-su", ArgumentKind::Unknown},
      {"-yes", ArgumentKind::Unknown},
      {"-/q", ArgumentKind::Unknown},
      {"-help", ArgumentKind::Unknown},
      {"--versions", ArgumentKind::Unknown},
      {"---help", ArgumentKind::Unknown},
      {"-dir/a.zip", ArgumentKind::Unknown},
      {"-/", ArgumentKind::Unknown},
      // Other words that begin like the option are other switches.
      {"--modify-window2", ArgumentKind::Unknown},
      {"--modify-windows=2", ArgumentKind::Unknown},
      {"-modify-window=2", ArgumentKind::Unknown},
      {"--modify", ArgumentKind::Unknown},
      {"--modify-window 2", ArgumentKind::Unknown},
  };
  expect_kinds(std::begin(cases), std::end(cases));
}

// The same tail is judged differently by its prefix: "-qq" is Unknown but "/qq" is a Name. A
// further slash also makes a path of a switch, so "/q" is Quiet while "/q/" is a Name. The empty
// word counts as a Name too.
TEST(ClassifyArgument, NamesIncludingPathsFromTheRootDirectory) {
  const ClassifyCase cases[] = {
      {"a.zip", ArgumentKind::Name},
      {"a", ArgumentKind::Name},
      {"", ArgumentKind::Name},
      {"q", ArgumentKind::Name},
      {"sub", ArgumentKind::Name},
      {"./a.zip", ArgumentKind::Name},
      {"dir/a.zip", ArgumentKind::Name},
      {"a-b.zip", ArgumentKind::Name},
      {"/home/u/out.zip", ArgumentKind::Name},
      {"/tmp/x", ArgumentKind::Name},
      {"/q/", ArgumentKind::Name},
      {"//", ArgumentKind::Name},
      {"/sub/a.zip", ArgumentKind::Name},
      // A word that begins with "/" and is none of the six switches names a file in the
      // root directory.
      {"/out.zip", ArgumentKind::Name},
      {"/out", ArgumentKind::Name},
      {"/x", ArgumentKind::Name},
      {"/a.zip", ArgumentKind::Name},
      {"/qq", ArgumentKind::Name},
      {"/q ", ArgumentKind::Name},
      {"/o", ArgumentKind::Name},
      {"/ors", ArgumentKind::Name},
      {"/su", ArgumentKind::Name},
      {"/yes", ArgumentKind::Name},
      {"/tt", ArgumentKind::Name},
      {"/test", ArgumentKind::Name},
      {"/t/a.zip", ArgumentKind::Name},
      {"/help", ArgumentKind::Name},
      {"/--help", ArgumentKind::Name},
      {"/-q", ArgumentKind::Name},
      {"/subs.zip", ArgumentKind::Name},
      {"/modify-window=2", ArgumentKind::Name},
  };
  expect_kinds(std::begin(cases), std::end(cases));
}

// Leading zeros are accepted at any length, so a count of digits cannot stand in for the range
// check. Nor can a check made after 32-bit arithmetic has wrapped: 4294967298 would come out as 2
// and pass.
TEST(ParseModifyWindow, DecimalSecondsFromZeroToADayAndNothingElse) {
  struct Case {
    const char* word;
    bool valid;
    std::uint32_t seconds;  // when valid
  };
  const Case cases[] = {
      {"--modify-window=0", true, 0},
      {"--modify-window=1", true, 1},
      {"--modify-window=2", true, 2},
      {"--MODIFY-WINDOW=3600", true, 3600},
      {"--modify-window=86400", true, 86400},
      {"--modify-window=007", true, 7},
      {"--modify-window=000000000000000000000086400", true, 86400},
      {"--modify-window=86401", false, 0},
      {"--modify-window=100000", false, 0},
      {"--modify-window=4294967298", false, 0},  // 2 past 32 bits
      {"--modify-window=99999999999999999999999", false, 0},
      {"--modify-window=-1", false, 0},
      {"--modify-window=-0", false, 0},
      {"--modify-window=+2", false, 0},
      {"--modify-window=2.0", false, 0},
      {"--modify-window=2s", false, 0},
      {"--modify-window= 2", false, 0},
      {"--modify-window=2 ", false, 0},
      {"--modify-window=0x10", false, 0},
      {"--modify-window=two", false, 0},
      {"--modify-window==2", false, 0},
      {"--modify-window=", false, 0},
      {"--modify-window", false, 0},
  };
  for (const Case& c : cases) {
    // A value no row expects, so that a write to the output shows up even when the word is
    // refused.
    std::uint32_t seconds = 12345;
    EXPECT_EQ(parse_modify_window(c.word, &seconds), c.valid) << c.word;
    // A refused word must leave the output as it was: "--modify-window=86401" returns false and
    // seconds is still 12345.
    EXPECT_EQ(seconds, c.valid ? c.seconds : 12345u) << c.word;
  }
}

// The window the command line settles on: the last value given counts, wherever it stands
// among names and switches, and a bad one refuses the run however many good ones stand
// around it.
TEST(ParseCommandLine, TheLastModifyWindowCountsAndABadOneRefuses) {
  struct Case {
    std::vector<std::string> words;
    CommandLineRequest request;
    std::uint32_t window;  // when Run
  };
  // The first row fixes the default window at 0. In the last row --help wins over the bad value
  // standing before it, so the result is Help and not Refused.
  const Case cases[] = {
      {{"a", "b"}, CommandLineRequest::Run, 0},
      {{"--modify-window=2", "a", "b"}, CommandLineRequest::Run, 2},
      {{"a", "--modify-window=2", "b"}, CommandLineRequest::Run, 2},
      {{"a", "b", "out", "/q", "--Modify-Window=10"}, CommandLineRequest::Run, 10},
      {{"--modify-window=9", "a", "/or", "b", "--modify-window=2"}, CommandLineRequest::Run, 2},
      {{"--modify-window=2", "a", "b", "--modify-window=0"}, CommandLineRequest::Run, 0},
      {{"--modify-window=2", "a", "b", "--modify-window=x"}, CommandLineRequest::Refused, 0},
      {{"--modify-window", "a", "b", "--modify-window=2"}, CommandLineRequest::Refused, 0},
      {{"a", "b", "--modify-window=86401"}, CommandLineRequest::Refused, 0},
      {{"--modify-window=", "a"}, CommandLineRequest::Refused, 0},
      {{"a", "b", "--modify-window=-2", "--help"}, CommandLineRequest::Help, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // The row is const but argv needs writable characters, hence the copy. The pointers taken from
    // it hold as long as words is neither resized nor destroyed, which covers the call.
    std::vector<std::string> words = c.words;
    std::vector<char*> argv = {const_cast<char*>("kiv")};
    for (std::string& w : words) argv.push_back(w.data());
    // Made anew for each row; otherwise a window left by an earlier row could satisfy a later one.
    ProgramOptions options;
    ArchiveNames names;
    ::testing::internal::CaptureStderr();
    const CommandLineRequest request =
        parse_command_line(static_cast<int>(argv.size()), argv.data(), &options, &names);
    // Ends the capture before any check runs. GoogleTest allows one stderr capture at a time, so
    // it must be closed before the next row opens its own.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(request, c.request);
    // An accepted command line must also print nothing to stderr. For Help and Refused only the
    // request is compared, not the window or the message.
    if (c.request == CommandLineRequest::Run) {
      EXPECT_EQ(options.modify_window, c.window);
      EXPECT_EQ(err, "");
    }
  }
}

// Normalises `text` the way the command line stores an archive name.
std::string normalised(const std::string& text) {
  // The returned string belongs to the caller and is released with free, so it is copied into a
  // std::string first.
  char* path = normalise_archive_name(text.c_str());
  EXPECT_NE(path, nullptr);
  // EXPECT_NE carries on after a failure, and building a string from null is undefined. The empty
  // result matches no expected name, so the row fails as well.
  if (path == nullptr) return {};
  const std::string got = path;
  std::free(path);
  return got;
}

// The label identifies a row in failures, where the text itself may run to thousands of bytes.
struct NameCase {
  std::string label;
  std::string text;
  std::string expected;
};

void expect_names(const std::vector<NameCase>& cases) {
  for (const NameCase& c : cases) {
    const std::string got = normalised(c.text);
    // Checked apart from the content so that a cut or doubled extension in a long name shows as a
    // plain difference in length.
    EXPECT_EQ(got.size(), c.expected.size()) << c.label;
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

// Only what follows the last slash is searched for a dot: "dir.v2/a" gains ".zip" although its
// directory has one. A dot in any position counts, so "a." and ".hidden" stay as they are. After
// "x.d/" the last component is empty, which gives "x.d/.zip".
TEST(NormaliseArchiveName, ExtensionAddedOnlyWhenTheLastComponentHasNoDot) {
  expect_names({
      {"bare name", "a", "a.zip"},
      {"bare output name", "out", "out.zip"},
      {"has .zip", "a.zip", "a.zip"},
      {"upper case kept", "A.ZIP", "A.ZIP"},
      {"other extension", "a.tar", "a.tar"},
      {"trailing dot", "a.", "a."},
      {"leading dot", ".hidden", ".hidden"},
      {"dot only in a directory", "dir.v2/a", "dir.v2/a.zip"},
      {"dots in both", "dir.v2/a.b", "dir.v2/a.b"},
      {"plain directory", "dir/a", "dir/a.zip"},
      {"dot directory", "./a", "./a.zip"},
      {"parent directory", "../a", "../a.zip"},
      {"trailing slash", "x.d/", "x.d/.zip"},
      {"empty name", "", ".zip"},
      {"absolute without dot", "/home/u/out", "/home/u/out.zip"},
      {"absolute with dot", "/home/u/out.zip", "/home/u/out.zip"},
  });
}

// The lengths straddle 1024 bytes. With ".zip" and the terminator, 1019 bytes fill exactly 1024
// and 1020 need 1025. In the row with its dot at index 1023, a search limited to the first 1023
// bytes would miss it and add a second extension.
TEST(NormaliseArchiveName, LongNamesAreKeptWholeAndGetTheWholeExtension) {
  // At 1501 bytes its closing slash lies past 1024 too, so the last component has to be found
  // beyond that point. In the final row the dot of "v.2/" must not count for the 2000 bytes after
  // it.
  const std::string long_dir = std::string(1500, 'd') + "/";
  expect_names({
      {"1019 bytes", std::string(1019, 'a'), std::string(1019, 'a') + ".zip"},
      {"1020 bytes", std::string(1020, 'a'), std::string(1020, 'a') + ".zip"},
      {"1023 bytes", std::string(1023, 'a'), std::string(1023, 'a') + ".zip"},
      {"1024 bytes", std::string(1024, 'a'), std::string(1024, 'a') + ".zip"},
      {"5000 bytes", std::string(5000, 'a'), std::string(5000, 'a') + ".zip"},
      {"a dot past 1023 bytes", std::string(1023, 'a') + ".zip", std::string(1023, 'a') + ".zip"},
      {"an extension past 1020 bytes", std::string(1020, 'a') + ".tar",
       std::string(1020, 'a') + ".tar"},
      {"a dot only in a long directory", "x.y/" + std::string(1030, 'a'),
       "x.y/" + std::string(1030, 'a') + ".zip"},
      {"a long directory, a dotted name", long_dir + "a.b", long_dir + "a.b"},
      {"a long dotted directory, no dot after", long_dir + "v.2/" + std::string(2000, 'n'),
       long_dir + "v.2/" + std::string(2000, 'n') + ".zip"},
  });
}

}  // namespace
