// The merge seen from outside: kiv runs in a fresh directory on archives built here, and its
// standard output, standard error, exit status and output archive are compared byte for byte
// with what the chosen copies predict. Every output that kiv reports as done is also opened by
// the real ZIP readers that are installed, and the files they extract must be the originals.
//
// Most entries are deflate streams made of stored blocks: five bytes of block header per block
// around the content, so that the same file can be given any compressed size (content length
// plus a multiple of five) and two copies of equal size can still differ in their bytes. Every
// copy is a valid deflate stream, so real readers can check whichever one kiv picks.

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

const std::string k_left = "\xE2\x86\x90";   // ←
const std::string k_right = "\xE2\x86\x92";  // →

// ---------------------------------------------------------------------------------------------
// Entries

// A deflated entry of `content` whose data is stored blocks: the first holds `split` bytes,
// the last the rest, and empty blocks between them bring the compressed size to `size`.
ZipEntry sized_copy(const std::string& name, const std::string& content, std::uint32_t size,
                    std::size_t split = 0) {
  const std::size_t length = content.size();
  EXPECT_GE(size, length + 5) << name;
  EXPECT_EQ((size - length) % 5, 0u) << name;
  const std::size_t blocks = (size - length) / 5;
  std::vector<std::size_t> lengths(blocks, 0);
  if (blocks == 1) {
    lengths[0] = length;
  } else {
    lengths.front() = std::min(split, length);
    lengths.back() = length - lengths.front();
  }
  ZipEntry e = stored_entry(name, content);
  e.version_needed = 20;
  e.method = 8;
  e.data.clear();
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    e.data.push_back(b + 1 == blocks ? '\x01' : '\x00');  // BFINAL, stored block type
    put_u16(&e.data, static_cast<std::uint16_t>(lengths[b]));
    put_u16(&e.data, static_cast<std::uint16_t>(~lengths[b]));
    e.data.append(content, at, lengths[b]);
    at += lengths[b];
  }
  e.compressed_size = static_cast<std::uint32_t>(e.data.size());
  EXPECT_EQ(e.compressed_size, size) << name;
  return e;
}

// Sixty bytes that belong to `name` alone.
std::string content_of(const std::string& name) {
  std::string text = name + ": ";
  while (text.size() < 60) text += static_cast<char>('a' + text.size() % 26);
  text.resize(60);
  return text;
}

ZipEntry sized(const std::string& name, std::uint32_t size, std::size_t split = 0) {
  return sized_copy(name, content_of(name), size, split);
}

ZipEntry renamed(ZipEntry e, const std::string& name) {
  e.name = name;
  return e;
}

// Four bytes that, appended to `content`, bring its CRC-32 back to `content`'s own: a file
// of another size with the same CRC. The CRC register after four more bytes w is Z^4(r ^ w),
// where Z shifts in one zero byte, so w = Z^-4(target) ^ r.
std::string with_same_crc(const std::string& content) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  const std::uint32_t r = ~crc32_of(content);
  std::uint32_t t = ~crc32_of(content);
  for (int k = 0; k < 4; ++k) {
    // The top byte of table[i] differs for every i, which is what makes Z invertible.
    std::uint32_t i = 0;
    while ((table[i] >> 24) != (t >> 24)) ++i;
    t = ((t ^ table[i]) << 8) | i;
  }
  const std::uint32_t w = t ^ r;
  std::string forged = content;
  for (int k = 0; k < 4; ++k) forged.push_back(static_cast<char>(w >> (8 * k)));
  EXPECT_EQ(crc32_of(forged), crc32_of(content));
  return forged;
}

// ---------------------------------------------------------------------------------------------
// Expected text

std::string pad40(const std::string& text) {
  return text.size() >= 40 ? text : text + std::string(40 - text.size(), ' ');
}

std::string field10(std::uint32_t value) {
  const std::string digits = std::to_string(value);
  return std::string(10 - std::min<std::size_t>(10, digits.size()), ' ') + digits;
}

std::string shown(const std::string& name) { return name.substr(0, name.find('\0')); }

std::string header_line(const std::string& a, const std::string& b) {
  return pad40(a) + "  " + b + "\n";
}
// A's copy written, B holds a match (tie or A better).
std::string kept_line(const std::string& name, std::uint32_t a_size) {
  return pad40(shown(name)) + "  " + field10(a_size) + "  " + k_left + "\n";
}
std::string b_better_line(const std::string& name, std::uint32_t b_size, std::uint32_t by) {
  return pad40(shown(name)) + "           " + field10(b_size) + "  " + k_left + " better by " +
         std::to_string(by) + "\n";
}
std::string only_a_line(const std::string& name, std::uint32_t a_size) {
  return pad40(shown(name)) + "  " + field10(a_size) + "  (only A)\n";
}
std::string only_b_line(const std::string& name, std::uint32_t b_size) {
  return pad40(shown(name)) + "           " + field10(b_size) + "  (only B)\n";
}
std::string eliminated_line(const std::string& name, const std::string& how) {
  return pad40(shown(name)) + "  eliminated (" + how + ")\n";
}
std::string summary(long a_better, long b_better, long tied, long unmatched) {
  return "\nA better   : " + std::to_string(a_better) +
         "\nB better   : " + std::to_string(b_better) + "\nTied       : " + std::to_string(tied) +
         "\nUnmatched  : " + std::to_string(unmatched) + "\n\n";
}
std::string savings_line(long a_size, long out_size, const std::string& a_path) {
  if (a_size - out_size > 0) {
    return "Saved " + std::to_string(a_size - out_size) + " bytes " + k_right + " " + a_path + "\n";
  }
  return "No size improvement.\n";
}

std::string archive_of(const std::vector<ZipEntry>& entries) { return build_zip(entries); }

// The local entries alone, without central directory or end record: smaller than anything
// kiv writes from the same entries.
std::string bare_locals_of(const std::vector<ZipEntry>& entries) {
  ZipLayout layout;
  layout.central_directory = false;
  layout.end_record = false;
  return build_zip(entries, layout);
}

// ---------------------------------------------------------------------------------------------
// Files and readers

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// Opens `archive` (in `directory`) with every real reader that is installed, and checks that
// each extracts exactly the contents of `entries`, in order. 7-Zip refuses a whole archive in
// which a name holds a NUL byte, so it is left out for those.
void expect_readers_accept(const std::string& directory, const std::string& archive,
                           const std::vector<ZipEntry>& entries, bool names_hold_nul = false) {
  std::string all;
  for (const ZipEntry& e : entries) all += e.content;
  int readers = 0;
  if (have_program("python3")) {
    ++readers;
    RunResult t = run_program("python3", {"-m", "zipfile", "-t", archive}, directory);
    EXPECT_EQ(t.status, 0) << "python3 -m zipfile -t " << archive << "\n" << t.out << t.err;
    // It reports a bad member on standard output and still exits with 0.
    EXPECT_EQ(t.out, "Done testing\n") << "python3 -m zipfile -t " << archive;
    const std::string extracted = directory + "/python_extract";
    std::filesystem::create_directory(extracted);
    RunResult x = run_program("python3",
                              {"-c",
                               "import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "for i, info in enumerate(z.infolist()):\n"
                               "    open(sys.argv[2] + '/' + str(i), 'wb').write(z.read(info))\n",
                               archive, extracted},
                              directory);
    EXPECT_EQ(x.status, 0) << "python zipfile extraction of " << archive << "\n" << x.err;
    EXPECT_EQ(names_in(extracted).size(), entries.size()) << archive;
    for (std::size_t i = 0; i < entries.size() && x.status == 0; ++i) {
      EXPECT_EQ(read_file(extracted + "/" + std::to_string(i)), entries[i].content)
          << "python zipfile, member " << i << " of " << archive;
    }
    std::filesystem::remove_all(extracted);
  }
  if (have_program("unzip")) {
    ++readers;
    RunResult t = run_program("unzip", {"-t", archive}, directory);
    EXPECT_EQ(t.status, 0) << "unzip -t " << archive << "\n" << t.out << t.err;
    RunResult p = run_program("unzip", {"-p", archive}, directory);
    EXPECT_EQ(p.status, 0) << "unzip -p " << archive << "\n" << p.err;
    EXPECT_EQ(p.out, all) << "unzip -p " << archive;
  }
  if (have_program("7z") && !names_hold_nul) {
    ++readers;
    RunResult t = run_program("7z", {"t", archive}, directory);
    EXPECT_EQ(t.status, 0) << "7z t " << archive << "\n" << t.out << t.err;
    EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << "7z t " << archive;
  }
  if (have_program("bsdtar")) {
    ++readers;
    RunResult t = run_program("bsdtar", {"-tf", archive}, directory);
    EXPECT_EQ(t.status, 0) << "bsdtar -tf " << archive << "\n" << t.err;
    EXPECT_EQ(static_cast<std::size_t>(std::count(t.out.begin(), t.out.end(), '\n')),
              entries.size())
        << "bsdtar -tf " << archive << "\n"
        << t.out;
    RunResult x = run_program("bsdtar", {"-xOf", archive}, directory);
    EXPECT_EQ(x.status, 0) << "bsdtar -xOf " << archive << "\n" << x.err;
    EXPECT_EQ(x.out, all) << "bsdtar -xOf " << archive;
  }
  if (readers == 0) {
    std::fprintf(stderr, "note: no ZIP reader installed to check %s\n", archive.c_str());
  }
}

// Sets or clears the immutable attribute of `path`. Returns false with errno set where the
// file system or the system does not offer it.
bool set_immutable(const std::string& path, bool on) {
#if defined(__linux__) && defined(FS_IOC_SETFLAGS) && defined(FS_IMMUTABLE_FL)
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
#else
  (void)path;
  (void)on;
  errno = ENOTSUP;
  return false;
#endif
}

// A directory that nobody, root included, can create, remove or rename entries in, for as
// long as the object lives.
class ImmutableDirectory {
 public:
  explicit ImmutableDirectory(const std::string& path) : path_(path) {
    locked_ = set_immutable(path_, true);
    if (!locked_) why_ = std::strerror(errno);
  }
  ~ImmutableDirectory() {
    if (locked_) (void)set_immutable(path_, false);
  }
  ImmutableDirectory(const ImmutableDirectory&) = delete;
  ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;
  bool locked() const { return locked_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool locked_ = false;
  std::string why_;
};

// The temporary output that a failed replacement names: "Rename failed: <temp> → <a> : ..."
std::string temporary_path_in(const std::string& message, const std::string& a_path) {
  const std::string prefix = "Rename failed: ";
  const std::string middle = " " + k_right + " " + a_path + " : ";
  if (message.compare(0, prefix.size(), prefix) != 0) return "";
  const std::size_t end = message.find(middle);
  if (end == std::string::npos) return "";
  return message.substr(prefix.size(), end - prefix.size());
}

// ---------------------------------------------------------------------------------------------
// The table and the summary

TEST(MergeTable, EveryKindOfLineAndTheSummaryAreExact) {
  ScratchDir dir;
  const std::string name40 = "exactly_forty_bytes_long_name_0123456789";
  const std::string name45 = "a_name_of_forty_five_bytes_which_is_too_long.";
  ASSERT_EQ(name40.size(), 40u);
  ASSERT_EQ(name45.size(), 45u);
  const std::vector<ZipEntry> a = {
      sized("tie.txt", 100, 0), sized("abetter.txt", 70), sized("bbetter.txt", 100),
      sized("onlya.txt", 85),   sized(name40, 75, 0),     sized(name45, 65),
  };
  const std::vector<ZipEntry> b = {
      sized("bbetter.txt", 65),  sized("onlyb.txt", 80),   sized(name40, 75, 30),
      sized("tie.txt", 100, 30), sized("abetter.txt", 95),
  };
  // A's name is longer than the column and so is printed whole; B's gets its ".zip".
  const std::string a_path = "first_archive_with_a_name_over_forty_bytes.zip";
  ASSERT_GT(a_path.size(), 40u);
  dir.write(a_path, archive_of(a));
  dir.write("second.zip", archive_of(b));

  RunResult r = run_kiv({a_path, "second", "out.zip"}, dir.path());
  const std::vector<ZipEntry> written = {a[0], a[1], b[0], a[3], a[4], a[5]};
  const std::string out_bytes = expected_output(written);
  const std::string expected_stdout =
      // Spelled out once in full, so that the helpers below are pinned as well.
      "first_archive_with_a_name_over_forty_bytes.zip  second.zip\n"
      "tie.txt                                          100  \xE2\x86\x90\n"
      "abetter.txt                                       70  \xE2\x86\x90\n"
      "bbetter.txt                                                65  \xE2\x86\x90 better by 35\n"
      "onlya.txt                                         85  (only A)\n"
      "exactly_forty_bytes_long_name_0123456789          75  \xE2\x86\x90\n"
      "a_name_of_forty_five_bytes_which_is_too_long.          65  (only A)\n"
      "\nA better   : 1\nB better   : 1\nTied       : 2\nUnmatched  : 2\n\n" +
      savings_line(static_cast<long>(dir.read(a_path).size()), static_cast<long>(out_bytes.size()),
                   a_path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_stdout);
  EXPECT_EQ(r.out, header_line(a_path, "second.zip") + kept_line("tie.txt", 100) +
                       kept_line("abetter.txt", 70) + b_better_line("bbetter.txt", 65, 35) +
                       only_a_line("onlya.txt", 85) + kept_line(name40, 75) +
                       only_a_line(name45, 65) + summary(1, 1, 2, 2) +
                       savings_line(static_cast<long>(dir.read(a_path).size()),
                                    static_cast<long>(out_bytes.size()), a_path));
  EXPECT_NE(r.out.find("Saved "), std::string::npos) << "the result is smaller than A";
  ASSERT_EQ(dir.read("out.zip"), out_bytes);
  // Three names: A and B stay as they were.
  EXPECT_EQ(dir.read(a_path), archive_of(a));
  EXPECT_EQ(dir.read("second.zip"), archive_of(b));
  expect_readers_accept(dir.path(), "out.zip", written);
}

TEST(MergeTable, NamesAreShownUpToTheirFirstNulAndMatchedOverTheirFullLength) {
  ScratchDir dir;
  const std::string a_name("shown\0hidden", 12);
  const std::string b_name("SHOWN\0HIDDEN", 12);
  const std::string other_a("shown\0one", 9);
  const std::string other_b("shown\0two", 9);  // equal up to the NUL, different after it
  const ZipEntry a0 = sized(a_name, 100);
  const ZipEntry a1 = sized_copy(other_a, content_of("x"), 90);
  const ZipEntry b0 = renamed(sized(a_name, 70), b_name);
  const ZipEntry b1 = sized_copy(other_b, content_of("x"), 65);
  dir.write("a.zip", archive_of({a0, a1}));
  dir.write("b.zip", archive_of({b1, b0}));

  RunResult r = run_kiv({"/or", "a.zip", "b.zip", "out.zip"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header_line("a.zip", "b.zip") + b_better_line("shown", 70, 30) +
                       only_a_line("shown", 90) + only_b_line("shown", 65) + summary(0, 1, 0, 1));
  // B's copy carries B's spelling of the name, NUL and all.
  ASSERT_EQ(dir.read("out.zip"), expected_output({b0, a1, b1}));
  expect_readers_accept(dir.path(), "out.zip", {b0, a1, b1}, /*names_hold_nul=*/true);
}

// A name is the archive's to choose, and a terminal takes control bytes as commands: each
// byte below 0x20 and 0x7F is shown as "^" and the byte XOR 0x40, the padding to 40 columns
// counts what is shown, and the output keeps every name byte for byte.
TEST(MergeTable, ControlBytesInNamesAreShownEscaped) {
  std::string every_control;
  for (int c = 1; c < 0x20; ++c) every_control += static_cast<char>(c);
  std::string every_control_shown;
  for (int c = 1; c < 0x20; ++c) {
    every_control_shown += std::string("^") + static_cast<char>(c ^ 0x40);
  }
  struct Name {
    std::string raw, shown;
  };
  const std::vector<Name> names = {
      {"\x1b]0;owned\x07title.txt", "^[]0;owned^Gtitle.txt"},
      {"clear\x1b[2J\x1b[H.txt", "clear^[[2J^[[H.txt"},
      {"forged\rnotes.txt", "forged^Mnotes.txt"},
      {"back\b\b\bspace.txt", "back^H^H^Hspace.txt"},
      {"del\x7f.txt", "del^?.txt"},
      {"line\nbreak.txt", "line^Jbreak.txt"},
      {"caf\xC3\xA9\ttab.txt", "caf\xC3\xA9^Itab.txt"},  // UTF-8 as it is
      {every_control, every_control_shown},              // 62 bytes shown: no padding
      // 37 bytes stored, 40 shown: exactly the column, where counting stored bytes would pad.
      {std::string(34, 'p') + "\x1b\x1b\x1b", std::string(34, 'p') + "^[^[^["},
  };
  std::vector<ZipEntry> a, b;
  for (std::size_t i = 0; i < names.size(); ++i) {
    a.push_back(sized_copy(names[i].raw, content_of("n" + std::to_string(i)), 100));
  }
  // B has a smaller copy of the first, the same size of the second, and a name of its own.
  b.push_back(sized_copy(names[0].raw, content_of("n0"), 70));
  b.push_back(sized_copy(names[1].raw, content_of("n1"), 100, 30));
  const Name own = {"b\x1b[31mred\x1b[0m", "b^[[31mred^[[0m"};
  b.push_back(sized_copy(own.raw, content_of("own"), 65));
  ScratchDir dir;
  dir.write("a.zip", archive_of(a));
  dir.write("b.zip", archive_of(b));

  RunResult r = run_kiv({"/or", "a.zip", "b.zip", "out.zip"}, dir.path());
  std::string table = header_line("a.zip", "b.zip") + b_better_line(names[0].shown, 70, 30) +
                      kept_line(names[1].shown, 100);
  for (std::size_t i = 2; i < names.size(); ++i) table += only_a_line(names[i].shown, 100);
  table += only_b_line(own.shown, 65) + summary(0, 1, 1, static_cast<long>(names.size()) - 2);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, table);
  EXPECT_EQ(pad40(names.back().shown).size(), 40u);
  std::vector<ZipEntry> written = a;
  written[0] = b[0];
  written.push_back(b[2]);
  ASSERT_EQ(dir.read("out.zip"), expected_output(written));
  expect_readers_accept(dir.path(), "out.zip", written);
}

// ---------------------------------------------------------------------------------------------
// Choosing the copy

TEST(MergeChoice, FirstOfTheSmallestCopiesIsTaken) {
  ScratchDir dir;
  const ZipEntry a0 = sized("f.bin", 100);
  const ZipEntry b90 = sized("f.bin", 90);
  const ZipEntry b80_first = renamed(sized("f.bin", 80, 10), "F.BIN");
  const ZipEntry b80_second = sized("f.bin", 80, 20);
  ASSERT_NE(b80_first.data, b80_second.data);
  dir.write("a.zip", archive_of({a0}));
  dir.write("b.zip", archive_of({b90, b80_first, b80_second}));

  RunResult r = run_kiv({"a.zip", "b.zip", "out.zip"}, dir.path());
  const std::string out_bytes = expected_output({b80_first});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header_line("a.zip", "b.zip") + b_better_line("f.bin", 80, 20) +
                       summary(0, 1, 0, 0) +
                       savings_line(static_cast<long>(dir.read("a.zip").size()),
                                    static_cast<long>(out_bytes.size()), "a.zip"));
  ASSERT_EQ(dir.read("out.zip"), out_bytes);
  expect_readers_accept(dir.path(), "out.zip", {b80_first});
}

// ASCII letters fold, so B's smaller copy of "Docs/ReadMe.TXT" is taken under B's spelling;
// é and É differ beyond ASCII and stay two files, which /or then writes both of.
TEST(MergeChoice, AsciiCaseFoldsAndOtherBytesDoNot) {
  const ZipEntry a_readme = sized("Docs/ReadMe.TXT", 100);
  const ZipEntry b_readme = renamed(sized("Docs/ReadMe.TXT", 70), "DOCS/readme.txt");
  const std::string cafe_lower = "caf\xC3\xA9.txt";
  const std::string cafe_upper = "caf\xC3\x89.txt";
  const ZipEntry a_cafe = sized_copy(cafe_lower, content_of("cafe"), 95);
  const ZipEntry b_cafe = sized_copy(cafe_upper, content_of("cafe"), 65);
  struct Row {
    std::vector<std::string> switches;
    std::vector<ZipEntry> written;
    std::string lines;
    bool savings;
  };
  const std::vector<Row> rows = {
      {{},
       {b_readme, a_cafe},
       b_better_line("Docs/ReadMe.TXT", 70, 30) + only_a_line(cafe_lower, 95),
       true},
      {{"/or"},
       {b_readme, a_cafe, b_cafe},
       b_better_line("Docs/ReadMe.TXT", 70, 30) + only_a_line(cafe_lower, 95) +
           only_b_line(cafe_upper, 65),
       false},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    dir.write("a.zip", archive_of({a_readme, a_cafe}));
    dir.write("b.zip", archive_of({b_cafe, b_readme}));
    std::vector<std::string> args = row.switches;
    for (const char* word : {"a.zip", "b.zip", "out.zip"}) args.push_back(word);
    RunResult r = run_kiv(args, dir.path());
    const std::string out_bytes = expected_output(row.written);
    // The line shows A's spelling, the output entry B's.
    std::string expected = header_line("a.zip", "b.zip") + row.lines + summary(0, 1, 0, 1);
    if (row.savings) {
      expected += savings_line(static_cast<long>(dir.read("a.zip").size()),
                               static_cast<long>(out_bytes.size()), "a.zip");
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected) << args.front();
    ASSERT_EQ(dir.read("out.zip"), out_bytes) << args.front();
    expect_readers_accept(dir.path(), "out.zip", row.written);
  }
}

// A difference in any one compared field makes two copies two files: A's copy is "(only A)"
// and under /or B's is added too, so the output holds two entries of that name.
TEST(MergeChoice, DifferentCrcTimeDateOrSizeIsNoMatch) {
  const std::string content = content_of("same.txt");
  const ZipEntry a0 = sized_copy("same.txt", content, 100);
  std::string changed = content;
  changed[30] = static_cast<char>(changed[30] ^ 1);
  const std::string longer = with_same_crc(content);

  struct Row {
    const char* field;
    ZipEntry b;
    std::string err;
  };
  ZipEntry other_time = sized_copy("same.txt", content, 65);
  other_time.time = static_cast<std::uint16_t>(other_time.time + 1);
  ZipEntry other_date = sized_copy("same.txt", content, 65);
  other_date.date = static_cast<std::uint16_t>(other_date.date + 1);
  const ZipEntry other_size = sized_copy("same.txt", longer, 69);
  ASSERT_EQ(other_size.crc, a0.crc);
  // A time 2 seconds away gets the hint that a window would match it; a day away does not.
  const std::vector<Row> rows = {
      {"crc", sized_copy("same.txt", changed, 65), ""},
      {"time", other_time,
       "Note: entries of A that differ from a copy in B only in modification time, by 2 seconds "
       "or less: 1 (--modify-window=2 counts them as the same files)\n"},
      {"date", other_date, ""},
      {"uncompressed size", other_size, ""},
  };
  for (const Row& row : rows) {
    for (bool or_mode : {false, true}) {
      ScratchDir dir;
      dir.write("a.zip", archive_of({a0}));
      dir.write("b.zip", archive_of({row.b}));
      std::vector<std::string> args = {"a.zip", "b.zip", "out.zip"};
      if (or_mode) args.insert(args.begin(), "/or");
      RunResult r = run_kiv(args, dir.path());
      const std::vector<ZipEntry> written =
          or_mode ? std::vector<ZipEntry>{a0, row.b} : std::vector<ZipEntry>{a0};
      const std::string out_bytes = expected_output(written);
      std::string expected = header_line("a.zip", "b.zip") + only_a_line("same.txt", 100);
      if (or_mode) {
        expected += only_b_line("same.txt", row.b.compressed_size) + summary(0, 0, 0, 1);
      } else {
        expected += summary(0, 0, 0, 1) + "No size improvement.\n";
      }
      const std::string where = std::string(row.field) + (or_mode ? ", /or" : "");
      EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
      EXPECT_EQ(r.err, row.err) << where;
      EXPECT_EQ(r.out, expected) << where;
      ASSERT_EQ(dir.read("out.zip"), out_bytes) << where;
      expect_readers_accept(dir.path(), "out.zip", written);
    }
  }
}

// A copy that needs a password and one that does not are two files, whichever is smaller and
// whichever input holds the encrypted one: taking B's copy would lock A's file away, or put
// A's encrypted file in the clear. /sub then keeps A's entry, and /or adds B's.
TEST(MergeChoice, AnEncryptedCopyAndAPlainOneAreNoMatch) {
  const std::string content = content_of("same.txt");
  const auto encrypted = [](ZipEntry e) {
    e.flags = 0x0001;
    return e;
  };
  struct Row {
    const char* label;
    ZipEntry a, b;
  };
  const std::vector<Row> rows = {
      {"B's smaller copy encrypted", sized_copy("same.txt", content, 100),
       encrypted(sized_copy("same.txt", content, 65))},
      {"A's copy encrypted, B's smaller one not", encrypted(sized_copy("same.txt", content, 100)),
       sized_copy("same.txt", content, 65)},
  };
  for (const Row& row : rows) {
    for (const char* mode : {"", "/or", "/sub"}) {
      SCOPED_TRACE(std::string(row.label) + " " + mode);
      ScratchDir dir;
      dir.write("a.zip", archive_of({row.a}));
      dir.write("b.zip", archive_of({row.b}));
      std::vector<std::string> args = {"a.zip", "b.zip", "out.zip"};
      if (*mode != '\0') args.insert(args.begin(), mode);
      const RunResult r = run_kiv(args, dir.path());
      const bool or_mode = std::string(mode) == "/or";
      std::string expected = header_line("a.zip", "b.zip") + only_a_line("same.txt", 100);
      if (or_mode) expected += only_b_line("same.txt", 65);
      expected += summary(0, 0, 0, 1);
      if (*mode == '\0') expected += "No size improvement.\n";
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(dir.read("out.zip"), expected_output(or_mode ? std::vector<ZipEntry>{row.a, row.b}
                                                             : std::vector<ZipEntry>{row.a}));
    }
  }
}

// The size comparison is unsigned: a copy in B of 2 GiB or more is larger than A's 100 bytes.
// B is a sparse file, so that the entry's data really lies within it as the scanner demands,
// and a smaller copy of another file after that data shows that scanning went on past it.
TEST(MergeChoice, CopyOfTwoGibibytesOrMoreIsNeverTakenForSmaller) {
  for (std::uint32_t huge : {0x80000000u, 0xFFFFFFFEu}) {
    ScratchDir dir;
    const ZipEntry a_big = sized("big.bin", 100);
    const ZipEntry a_after = sized("after.txt", 100);
    ZipEntry b_big = a_big;
    b_big.data.clear();
    b_big.compressed_size = huge;
    const ZipEntry b_after = sized("after.txt", 75);
    dir.write("a.zip", archive_of({a_big, a_after}));

    const std::string head = bare_locals_of({b_big});
    const std::string tail = bare_locals_of({b_after});
    const std::string b_path = dir.file("b.zip");
    const int fd = open(b_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const off_t tail_at = static_cast<off_t>(head.size()) + static_cast<off_t>(huge);
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(ftruncate(fd, tail_at), 0) << std::strerror(errno);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), tail_at), static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(close(fd), 0);

    RunResult r = run_kiv({"a.zip", "b.zip", "out.zip"}, dir.path());
    const std::vector<ZipEntry> written = {a_big, b_after};
    const std::string out_bytes = expected_output(written);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, header_line("a.zip", "b.zip") + kept_line("big.bin", 100) +
                         b_better_line("after.txt", 75, 25) + summary(1, 1, 0, 0) +
                         savings_line(static_cast<long>(dir.read("a.zip").size()),
                                      static_cast<long>(out_bytes.size()), "a.zip"))
        << "B copy of " << huge << " bytes";
    // Sizes first: an output that took the huge copy must fail here, not be read and printed.
    ASSERT_EQ(static_cast<std::size_t>(stat_of(dir.file("out.zip")).st_size), out_bytes.size())
        << "B copy of " << huge << " bytes";
    ASSERT_EQ(dir.read("out.zip"), out_bytes) << "B copy of " << huge << " bytes";
    expect_readers_accept(dir.path(), "out.zip", written);
  }
}

TEST(MergeChoice, OneCopyOfBServesEveryEntryOfAThatMatchesIt) {
  ScratchDir dir;
  const ZipEntry a0 = sized("dup.txt", 100);
  const ZipEntry a1 = renamed(sized("dup.txt", 90), "Dup.Txt");
  const ZipEntry a2 = sized("dup.txt", 100, 40);
  const ZipEntry b0 = renamed(sized("dup.txt", 70), "DUP.TXT");
  dir.write("a.zip", archive_of({a0, a1, a2}));
  dir.write("b.zip", archive_of({b0}));

  RunResult r = run_kiv({"a.zip", "b.zip", "out.zip"}, dir.path());
  const std::vector<ZipEntry> written = {b0, b0, b0};
  const std::string out_bytes = expected_output(written);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header_line("a.zip", "b.zip") + b_better_line("dup.txt", 70, 30) +
                       b_better_line("Dup.Txt", 70, 20) + b_better_line("dup.txt", 70, 30) +
                       summary(0, 3, 0, 0) +
                       savings_line(static_cast<long>(dir.read("a.zip").size()),
                                    static_cast<long>(out_bytes.size()), "a.zip"));
  ASSERT_EQ(dir.read("out.zip"), out_bytes);
  expect_readers_accept(dir.path(), "out.zip", written);
}

// ---------------------------------------------------------------------------------------------
// Modes

// One pair of archives through every mode, with and without /q. A holds a file B has smaller,
// one B has equally large, one B has larger, and two B lacks; B adds two files of its own that
// match each other.
TEST(MergeModes, EachModeSelectsCountsAndPrintsAsItShould) {
  const ZipEntry a_smaller = sized("smaller.txt", 100);
  const ZipEntry a_tied = sized("tied.txt", 80, 0);
  const ZipEntry a_larger = sized("larger.txt", 70);
  const ZipEntry a_only1 = sized("only1.txt", 75);
  const ZipEntry a_only2 = sized("only2.txt", 65);
  const ZipEntry b_smaller = renamed(sized("smaller.txt", 85), "SMALLER.TXT");
  const ZipEntry b_tied = sized("tied.txt", 80, 25);
  const ZipEntry b_larger = sized("larger.txt", 90);
  const ZipEntry b_own1 = sized("bonly.txt", 90);
  const ZipEntry b_own2 = renamed(sized("bonly.txt", 70), "BONLY.txt");
  const std::vector<ZipEntry> a = {a_smaller, a_tied, a_larger, a_only1, a_only2};
  const std::vector<ZipEntry> b = {b_own1, b_larger, b_tied, b_own2, b_smaller};

  const std::string head = header_line("a.zip", "b.zip");
  const std::string matched_lines = b_better_line("smaller.txt", 85, 15) +
                                    kept_line("tied.txt", 80) + kept_line("larger.txt", 70);
  const std::string only_a_lines = only_a_line("only1.txt", 75) + only_a_line("only2.txt", 65);
  struct Row {
    const char* mode;
    std::vector<ZipEntry> written;
    std::string out;  // without the savings line
    bool savings;
  };
  const std::vector<Row> rows = {
      {"",
       {b_smaller, a_tied, a_larger, a_only1, a_only2},
       head + matched_lines + only_a_lines + summary(1, 1, 1, 2),
       true},
      {"/or",
       {b_smaller, a_tied, a_larger, a_only1, a_only2, b_own1, b_own2},
       head + matched_lines + only_a_lines + only_b_line("bonly.txt", 90) +
           only_b_line("BONLY.txt", 70) + summary(1, 1, 1, 2),
       false},
      {"/and",
       {b_smaller, a_tied, a_larger},
       head + matched_lines + eliminated_line("only1.txt", "/and") +
           eliminated_line("only2.txt", "/and") + summary(1, 1, 1, 2),
       false},
      {"/sub",
       {a_only1, a_only2},
       head + eliminated_line("smaller.txt", "/sub") + eliminated_line("tied.txt", "/sub") +
           eliminated_line("larger.txt", "/sub") + only_a_lines + summary(0, 0, 0, 5),
       false},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    dir.write("a.zip", archive_of(a));
    dir.write("b.zip", archive_of(b));
    const std::string out_bytes = expected_output(row.written);
    std::string expected = row.out;
    if (row.savings) {
      expected += savings_line(static_cast<long>(dir.read("a.zip").size()),
                               static_cast<long>(out_bytes.size()), "a.zip");
    }
    std::vector<std::string> args = {"a.zip", "b.zip", "out.zip"};
    if (*row.mode != '\0') args.insert(args.begin(), row.mode);
    RunResult r = run_kiv(args, dir.path());
    EXPECT_EQ(r.status, 0) << row.mode << "\n" << r.err;
    EXPECT_EQ(r.err, "") << row.mode;
    EXPECT_EQ(r.out, expected) << row.mode;
    ASSERT_EQ(dir.read("out.zip"), out_bytes) << row.mode;
    expect_readers_accept(dir.path(), "out.zip", row.written);

    // /q: not a byte on standard output, the same archive.
    args.insert(args.begin(), "/q");
    args.back() = "quiet.zip";
    RunResult q = run_kiv(args, dir.path());
    EXPECT_EQ(q.status, 0) << "/q " << row.mode << "\n" << q.err;
    EXPECT_EQ(q.err, "") << "/q " << row.mode;
    EXPECT_EQ(q.out, "") << "/q " << row.mode;
    EXPECT_EQ(dir.read("quiet.zip"), out_bytes) << "/q " << row.mode;
    EXPECT_EQ(dir.read("a.zip"), archive_of(a)) << row.mode;
    EXPECT_EQ(dir.read("b.zip"), archive_of(b)) << row.mode;
  }
}

// ---------------------------------------------------------------------------------------------
// The two-name form: the result replaces A, or is thrown away

struct TwoNameRow {
  const char* label;
  std::vector<std::string> switches;  // besides /y
  std::string a_bytes;
  std::vector<ZipEntry> b;
  std::vector<ZipEntry> written;
  std::string out_before_savings;
  bool replaced;
};

void expect_two_name_run(const TwoNameRow& row) {
  ScratchDir dir;
  dir.write("a.zip", row.a_bytes);
  dir.write("b.zip", archive_of(row.b));
  const ino_t a_inode = stat_of(dir.file("a.zip")).st_ino;
  std::vector<std::string> args = row.switches;
  for (const char* word : {"/y", "a.zip", "b.zip"}) args.push_back(word);
  RunResult r = run_kiv(args, dir.path());
  const std::string out_bytes = expected_output(row.written);
  std::string expected = row.out_before_savings;
  if (row.switches.empty()) {
    expected += savings_line(static_cast<long>(row.a_bytes.size()),
                             static_cast<long>(out_bytes.size()), "a.zip");
  }
  EXPECT_EQ(r.status, 0) << row.label << "\n" << r.err;
  EXPECT_EQ(r.err, "") << row.label;
  EXPECT_EQ(r.out, expected) << row.label;
  EXPECT_EQ(dir.read("a.zip"), row.replaced ? out_bytes : row.a_bytes) << row.label;
  if (!row.replaced) {
    EXPECT_EQ(stat_of(dir.file("a.zip")).st_ino, a_inode) << row.label << ": A was rewritten";
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.zip", "b.zip"})) << row.label;
  {
    SCOPED_TRACE(row.label);
    expect_no_temporary_files(r.pid);
  }
  if (row.replaced) expect_readers_accept(dir.path(), "a.zip", row.written);
}

TEST(MergeTwoNames, ReplacesAExactlyWhenItShould) {
  const ZipEntry a_file = sized("file.txt", 100);
  const ZipEntry a_other = sized("other.txt", 80);
  const ZipEntry b_smaller = sized("file.txt", 70);
  const ZipEntry b_tied = sized("file.txt", 100, 50);
  const ZipEntry b_own = sized("own.txt", 65);
  const std::string head = header_line("a.zip", "b.zip");
  // An A of bare local entries is smaller than anything kiv writes from the same entries.
  const std::string bare_a = bare_locals_of({a_file, a_other});
  const std::vector<TwoNameRow> rows = {
      {"default, smaller",
       {},
       archive_of({a_file, a_other}),
       {b_smaller},
       {b_smaller, a_other},
       head + b_better_line("file.txt", 70, 30) + only_a_line("other.txt", 80) +
           summary(0, 1, 0, 1),
       true},
      // kiv writes exactly what the builder writes, so an all-tied result is A's size.
      {"default, exactly as large",
       {},
       archive_of({a_file, a_other}),
       {b_tied},
       {a_file, a_other},
       head + kept_line("file.txt", 100) + only_a_line("other.txt", 80) + summary(0, 0, 1, 1),
       false},
      {"default, larger",
       {},
       bare_a,
       {b_tied},
       {a_file, a_other},
       head + kept_line("file.txt", 100) + only_a_line("other.txt", 80) + summary(0, 0, 1, 1),
       false},
      {"/or, larger",
       {"/or"},
       bare_a,
       {b_tied, b_own},
       {a_file, a_other, b_own},
       head + kept_line("file.txt", 100) + only_a_line("other.txt", 80) +
           only_b_line("own.txt", 65) + summary(0, 0, 1, 1),
       true},
      {"/and, larger",
       {"/and"},
       bare_locals_of({a_file}),
       {b_tied},
       {a_file},
       head + kept_line("file.txt", 100) + summary(0, 0, 1, 0),
       true},
      {"/sub, larger",
       {"/sub"},
       bare_a,
       {b_own},
       {a_file, a_other},
       head + only_a_line("file.txt", 100) + only_a_line("other.txt", 80) + summary(0, 0, 0, 2),
       true},
  };
  for (const TwoNameRow& row : rows) {
    if (std::string(row.label) == "default, exactly as large") {
      ASSERT_EQ(expected_output(row.written).size(), row.a_bytes.size());
    }
    if (std::string(row.label).find("larger") != std::string::npos) {
      ASSERT_GT(expected_output(row.written).size(), row.a_bytes.size()) << row.label;
    }
    expect_two_name_run(row);
  }
}

// /q silences the table and the summary but not the question about the temporary file, which
// exists by then; with /y as well nothing is printed at all.
TEST(MergeTwoNames, QuietRunStillAsksAboutTheTemporaryFile) {
  const ZipEntry a_file = sized("file.txt", 100);
  const ZipEntry b_smaller = sized("file.txt", 70);
  for (bool yes : {false, true}) {
    ScratchDir dir;
    dir.write("a.zip", archive_of({a_file}));
    dir.write("b.zip", archive_of({b_smaller}));
    std::vector<std::string> args = {"/q", "a.zip", "b.zip"};
    if (yes) args.insert(args.begin(), "/y");
    RunResult r = run_kiv(args, dir.path(), std::string("y\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (yes) {
      EXPECT_EQ(r.out, "");
    } else {
      const std::string start = "Overwrite /tmp/kiv_" + std::to_string(r.pid) + "_";
      const std::string end = "? (y/n) ";
      EXPECT_EQ(r.out.size(), start.size() + 6 + end.size()) << r.out;
      EXPECT_EQ(r.out.compare(0, start.size(), start), 0) << r.out;
      EXPECT_EQ(r.out.compare(r.out.size() - std::min(r.out.size(), end.size()), end.size(), end),
                0)
          << r.out;
    }
    EXPECT_EQ(dir.read("a.zip"), expected_output({b_smaller}));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.zip", "b.zip"}));
    expect_no_temporary_files(r.pid);
  }
}

TEST(MergeTwoNames, ReplacedAKeepsItsPermissionBits) {
  const ZipEntry a_file = sized("file.txt", 100);
  const ZipEntry b_smaller = sized("file.txt", 70);
  for (mode_t mode : {mode_t{0640}, mode_t{0755}, mode_t{0604}}) {
    ScratchDir dir;
    dir.write("a.zip", archive_of({a_file}));
    dir.write("b.zip", archive_of({b_smaller}));
    ASSERT_EQ(chmod(dir.file("a.zip").c_str(), mode), 0);
    RunResult r = run_kiv({"/q", "/y", "a.zip", "b.zip"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("a.zip"), expected_output({b_smaller}));
    EXPECT_EQ(stat_of(dir.file("a.zip")).st_mode & 07777, mode) << std::oct << mode;
    expect_no_temporary_files(r.pid);
  }
}

// /tmp and A on different file systems: the result cannot simply be renamed over A.
TEST(MergeTwoNames, AOnAnotherFileSystemIsReplacedWithNothingLeftBehind) {
  ShmDir shm;
  if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm apart from /tmp's file system";
  const ZipEntry a_file = sized("file.txt", 100);
  const ZipEntry a_other = sized("other.txt", 90);
  const ZipEntry b_smaller = sized("file.txt", 70);
  write_file(shm.path() + "/a.zip", archive_of({a_file, a_other}));
  write_file(shm.path() + "/b.zip", archive_of({b_smaller}));
  ASSERT_EQ(chmod((shm.path() + "/a.zip").c_str(), 0640), 0);

  RunResult r = run_kiv({"/y", "a.zip", "b.zip"}, shm.path());
  const std::vector<ZipEntry> written = {b_smaller, a_other};
  const std::string out_bytes = expected_output(written);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header_line("a.zip", "b.zip") + b_better_line("file.txt", 70, 30) +
                       only_a_line("other.txt", 90) + summary(0, 1, 0, 1) +
                       savings_line(static_cast<long>(archive_of({a_file, a_other}).size()),
                                    static_cast<long>(out_bytes.size()), "a.zip"));
  EXPECT_EQ(read_file(shm.path() + "/a.zip"), out_bytes);
  EXPECT_EQ(stat_of(shm.path() + "/a.zip").st_mode & 07777, mode_t{0640});
  EXPECT_EQ(names_in(shm.path()), (std::vector<std::string>{"a.zip", "b.zip"}));
  expect_no_temporary_files(r.pid);
  expect_readers_accept(shm.path(), "a.zip", written);
}

// When the result cannot be put in A's place, A stays as it was, the failure is reported with
// the path where the result now is, and the run fails. A's directory is made immutable, which
// stops root as well. Once on A's own file system (the rename fails) and once on another one
// (the copy beside A cannot even be created).
TEST(MergeTwoNames, ReplacementThatCannotHappenLeavesAAndKeepsTheResult) {
  ScratchDir scratch;
  ShmDir shm;
  std::vector<std::string> places = {scratch.file("locked")};
  if (!shm.path().empty()) places.push_back(shm.path() + "/locked");
  const ZipEntry a_file = sized("file.txt", 100);
  const ZipEntry b_smaller = sized("file.txt", 70);
  const std::string a_bytes = archive_of({a_file});
  const std::string out_bytes = expected_output({b_smaller});
  for (const std::string& place : places) {
    ASSERT_TRUE(std::filesystem::create_directory(place)) << place;
    write_file(place + "/a.zip", a_bytes);
    write_file(place + "/b.zip", archive_of({b_smaller}));
    ImmutableDirectory lock(place);
    if (!lock.locked()) {
      GTEST_SKIP() << "cannot make " << place << " immutable (" << lock.why()
                   << "); no other way stops root from replacing a file";
    }
    RunResult r = run_kiv({"/y", "a.zip", "b.zip"}, place);
    const std::string temporary = temporary_path_in(r.err, "a.zip");
    EXPECT_EQ(r.status, 1) << place << "\n" << r.err;
    EXPECT_EQ(r.err, "Rename failed: " + temporary + " " + k_right +
                         " a.zip : " + std::strerror(EPERM) + "\n")
        << place;
    EXPECT_EQ(r.out, header_line("a.zip", "b.zip") + b_better_line("file.txt", 70, 30) +
                         summary(0, 1, 0, 0) +
                         savings_line(static_cast<long>(a_bytes.size()),
                                      static_cast<long>(out_bytes.size()), "a.zip"))
        << place;
    EXPECT_EQ(read_file(place + "/a.zip"), a_bytes) << place;
    EXPECT_EQ(names_in(place), (std::vector<std::string>{"a.zip", "b.zip"})) << place;
    const std::vector<std::string> left = temporary_files_of(r.pid);
    EXPECT_EQ(left, std::vector<std::string>{temporary}) << place;
    for (const std::string& path : left) {
      EXPECT_EQ(read_file(path), out_bytes) << place << ": the result at " << path;
      std::string copy = scratch.file("kept.zip");
      write_file(copy, read_file(path));
      expect_readers_accept(scratch.path(), "kept.zip", {b_smaller});
      std::filesystem::remove(copy);
      EXPECT_EQ(unlink(path.c_str()), 0) << path;
    }
  }
}

}  // namespace
}  // namespace kiv_test
