// The pure pieces of the command line: what each word of it is, and how an archive name
// becomes the path the run keeps.

#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "kiv.h"

namespace {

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
    case ArgumentKind::Unknown:
      return "Unknown";
  }
  return "?";
}

struct ClassifyCase {
  const char* word;
  ArgumentKind kind;
};

void expect_kinds(const ClassifyCase* begin, const ClassifyCase* end) {
  for (const ClassifyCase* c = begin; c != end; ++c) {
    EXPECT_STREQ(kind_name(classify_argument(c->word)), kind_name(c->kind))
        << "word \"" << c->word << "\"";
  }
}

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
  };
  expect_kinds(std::begin(cases), std::end(cases));
}

TEST(ClassifyArgument, OtherSwitchWordsAreUnknown) {
  const ClassifyCase cases[] = {
      {"/", ArgumentKind::Unknown},          {"-", ArgumentKind::Unknown},
      {"--q", ArgumentKind::Unknown},        {"--", ArgumentKind::Unknown},
      {"-x", ArgumentKind::Unknown},         {"-a.zip", ArgumentKind::Unknown},
      {"-qq", ArgumentKind::Unknown},        {"-q ", ArgumentKind::Unknown},
      {"-o", ArgumentKind::Unknown},         {"-ors", ArgumentKind::Unknown},
      {"-su", ArgumentKind::Unknown},        {"-yes", ArgumentKind::Unknown},
      {"-/q", ArgumentKind::Unknown},        {"-help", ArgumentKind::Unknown},
      {"--versions", ArgumentKind::Unknown}, {"---help", ArgumentKind::Unknown},
      {"-dir/a.zip", ArgumentKind::Unknown}, {"-/", ArgumentKind::Unknown},
  };
  expect_kinds(std::begin(cases), std::end(cases));
}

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
  };
  expect_kinds(std::begin(cases), std::end(cases));
}

// Normalises `text` the way the command line stores an archive name.
std::string normalised(const std::string& text) {
  char* path = normalise_archive_name(text.c_str());
  EXPECT_NE(path, nullptr);
  if (path == nullptr) return {};
  const std::string got = path;
  std::free(path);
  return got;
}

struct NameCase {
  std::string label;
  std::string text;
  std::string expected;
};

void expect_names(const std::vector<NameCase>& cases) {
  for (const NameCase& c : cases) {
    const std::string got = normalised(c.text);
    EXPECT_EQ(got.size(), c.expected.size()) << c.label;
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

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

TEST(NormaliseArchiveName, LongNamesAreKeptWholeAndGetTheWholeExtension) {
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
