// What the output keeps of each file besides its compressed bytes: modes, links, times, owners,
// attributes, comments and the archive comment, from the file's own headers; and the stored
// first entry of a document format, which a smaller compressed copy must not replace.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"
#include "support/zip_reader.h"

namespace kiv_test {
namespace {

// What unpacking leaves of each path under `root`: type and mode bits, owner, modification
// time in seconds, and a link's target.
std::map<std::string, std::string> unpacked(const std::string& root) {
  // The keys are paths with `root` cut off, so they begin with a slash: the link under x-a.zip is
  // found as "/tree/link". That lets trees unpacked into different directories be compared as
  // whole maps, where a missing or extra path shows up as a difference too.
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st;
    // lstat describes a link itself, where stat would describe the file it points to. The check is
    // an EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    std::ostringstream line;
    // The mode is printed in octal without a leading zero, so a regular file with mode 0755 begins
    // "100755" and a symbolic link "120777"; the test below compares those six characters. The
    // switch back to decimal is needed for the ids and the time that follow.
    line << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " "
         << st.st_mtime;
    if (S_ISLNK(st.st_mode)) line << " -> " << std::filesystem::read_symlink(entry.path()).string();
    found[path.substr(root.size())] = line.str();
  }
  return found;
}

// The per-entry blocks of `zipinfo -v`, without the lines that a re-packed copy may change:
// where the entry lies, its compressed size, method and what extracting it needs.
std::vector<std::string> zipinfo_entries(const ScratchDir& dir, const std::string& archive) {
  RunResult r = run_program("zipinfo", {"-v", archive}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> blocks;
  std::istringstream in(r.out);
  std::string line;
  bool skip_next = false;
  while (std::getline(in, line)) {
    // The heading starts a new block and is not stored itself, so a block holds just the lines
    // below it. Blocks stay in the order of the central directory, and comparing two results
    // therefore compares the number and order of entries as well.
    if (line.rfind("Central directory entry #", 0) == 0) {
      blocks.emplace_back();
      continue;
    }
    // Whatever zipinfo prints about the archive as a whole before the first entry belongs to no
    // block and is dropped.
    if (blocks.empty()) continue;
    // The compressed size is matched at the start of the line, because a search anywhere for
    // "compressed size:" would also hit the uncompressed size, which must stay in the comparison:
    // a re-packed copy still unpacks to the same length.
    const bool changes = line.find("offset of local header") != std::string::npos ||
                         line.find("minimum software version") != std::string::npos ||
                         line.find("compression method") != std::string::npos ||
                         line.find("compression sub-type") != std::string::npos ||
                         line.rfind("  compressed size:", 0) == 0 ||
                         line.find("End-of-central-directory") != std::string::npos;
    // The line after an offset line is dropped whatever it contains, before the other filters see
    // it. The flag is cleared at once, so exactly one line goes.
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (changes) {
      skip_next = line.find("offset of local header") != std::string::npos;  // its hex line
      continue;
    }
    blocks.back() += line + "\n";
  }
  return blocks;
}

// Python's zipfile's name and external attributes of each entry.
std::string external_attributes(const ScratchDir& dir, const std::string& archive) {
  // The archive name is passed as an argument, not pasted into the script, so it needs no Python
  // quoting. The entries are printed in the order of the central directory, which makes a change
  // of order count as a difference.
  RunResult r = run_program(
      "python3",
      {"-c",
       "import sys, zipfile\n"
       "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, oct(i.external_attr))",
       archive},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Packs one tree twice, with zip at its fastest level as A and 7-Zip at its highest as B, so that
// B has smaller copies to offer. The merged output must then unpack to the same modes, owners,
// times and links as A, and must show the same entry details in zipinfo and Python.
TEST(Metadata, AUnixTreeUnpacksFromTheOutputAsFromA) {
  std::string missing;
  if (!have_all({"zip", "unzip", "zipinfo", "7z", "python3"}, &missing)) GTEST_SKIP() << missing;
  ScratchDir dir;
  const std::string tree = dir.file("tree");
  std::filesystem::create_directories(tree + "/dir/sub");
  dir.write("tree/run.sh", "#!/bin/sh\n" + text_of(3000, "echo line"));
  dir.write("tree/dir/notes.txt", text_of(20000, "note"));
  dir.write("tree/dir/sub/data.bin", text_of(9000, "record"));
  // The modes are set explicitly after the files exist, since the umask affects the mode at
  // creation but not chmod. Three different modes make it visible if one entry received the
  // metadata of another.
  ASSERT_EQ(chmod((tree + "/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(chmod((tree + "/dir/sub").c_str(), 0750), 0);
  ASSERT_EQ(chmod((tree + "/dir/notes.txt").c_str(), 0640), 0);
  ASSERT_EQ(symlink("run.sh", (tree + "/link").c_str()), 0);
  // Giving files to other users normally needs root, so without it the owner part is left out and
  // the rest of the test still runs. lchown changes the link itself; chown would follow it to
  // run.sh.
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(lchown((tree + "/dir/notes.txt").c_str(), 1234, 5678), 0);
    ASSERT_EQ(lchown((tree + "/link").c_str(), 4321, 8765), 0);
  }
  // An even second, so that both writers store the same MS-DOS time; one file's time has a
  // fraction of a second, which 7-Zip rounds up, so that file stays A's own.
  const std::string make =
      "touch -h -d '2024-03-15 10:20:30' tree/run.sh tree/link tree/dir/notes.txt tree/dir/sub"
      " && touch -d '2024-03-15 10:20:30.123456789' tree/dir/sub/data.bin"
      " && touch -d '2024-03-15 10:20:30' tree/dir/sub tree/dir tree"
      " && zip -q -1 -r -y a.zip tree && 7z a -tzip -mx=9 -bd b.zip tree >/dev/null";
  // In the command, touch -h sets the time of the link and not of its target, and zip -y stores
  // the link as a link instead of the file behind it.
  RunResult made = run_program("sh", {"-c", make}, dir.path());
  ASSERT_EQ(made.status, 0) << made.err;

  RunResult r = run_in(dir, {"a.zip", "b.zip", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without this the test could pass for nothing: if no copy came from B, the output would hold
  // A's own entries and say nothing about metadata carried onto a replaced copy.
  EXPECT_NE(r.out.find("better by"), std::string::npos) << "B supplied no copy:\n" << r.out;

  for (const char* archive : {"a.zip", "out.zip"}) {
    // The -X option makes unzip restore user and group ids. Without it both trees would belong to
    // the user running the test, and the owners in the two maps would agree whatever the archives
    // held.
    RunResult x =
        run_program("unzip", {"-X", "-q", archive, "-d", std::string("x-") + archive}, dir.path());
    EXPECT_EQ(x.status, 0) << archive << ": " << x.out << x.err;
  }
  const auto from_a = unpacked(dir.file("x-a.zip"));
  EXPECT_EQ(unpacked(dir.file("x-out.zip")), from_a);
  // Equality alone would also hold if A had lost the link or the modes, so A's own tree is checked
  // against the values set above. A path missing from the map makes at() throw, which gtest
  // reports as a failure.
  EXPECT_EQ(from_a.at("/tree/link").substr(0, 6), "120777") << "A holds no symbolic link";
  EXPECT_EQ(from_a.at("/tree/run.sh").substr(0, 6), "100755");
  if (as_root) {
    // The spaces on both sides force a match of the whole ids, so 1234:56789 would not pass for
    // 1234:5678.
    EXPECT_NE(from_a.at("/tree/dir/notes.txt").find(" 1234:5678 "), std::string::npos);
  }

  EXPECT_EQ(zipinfo_entries(dir, "out.zip"), zipinfo_entries(dir, "a.zip"));
  EXPECT_EQ(external_attributes(dir, "out.zip"), external_attributes(dir, "a.zip"));
  std::vector<std::string> names;
  for (const CentralHeader& h : read_zip(dir.read("a.zip")).centrals)
    names.push_back(h.fields.name);
  expect_readers_accept(dir, "out.zip", names);
}

// One run of the program: `a` and `b` are the complete bytes of the two archives, and `out` is
// compared with the written file byte for byte.
struct CarriedCase {
  std::string label;
  std::string a, b;
  std::vector<std::string> args;  // after /q
  std::string out;                // the whole output
};

// Builds entries by hand so that each header field has a known value, different in A and B, and a
// field taken from the wrong side changes the expected bytes. The names bin/tool and BIN/TOOL
// differ in case and must still be matched as one file.
TEST(Metadata, EachEntryCarriesItsFilesHeadersAndTheOutputAsArchiveComment) {
  // These strings contain zero bytes, at which a plain C string would end, so each length is given
  // explicitly. An extra field is a 2-byte id, a 2-byte little-endian size and the data: here the
  // size is 9, and 4 + 9 = 13.
  const std::string timestamp("\x55\x54\x09\x00\x03\x00\x00\x30\x67\x00\x00\x30\x67", 13);
  const std::string central_timestamp("\x55\x54\x05\x00\x03\x00\x00\x30\x67", 9);
  const std::string owners("\x75\x78\x0b\x00\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00", 15);
  const std::string ntfs = [] {
    // The sizes have to agree from the inside out: the inner block has 0x18 = 24 data bytes, and 4
    // reserved bytes, its 4-byte header and those 24 make the outer 0x20 = 32.
    std::string f("\x0a\x00\x20\x00", 4);
    f += std::string(4, '\0');
    f += std::string("\x01\x00\x18\x00", 4);
    f += std::string(24, '\x11');
    return f;
  }();
  // A's file: a Unix host, mode 0100755, a comment and metadata fields in both headers.
  ZipEntry a_file = deflated_entry("bin/tool", text_of(6000, "tool"), 1);
  a_file.version_made_by = 0x031e;
  // The upper 16 bits hold the Unix mode: 0x81ed is 0100755 in octal, a regular file with mode
  // 0755.
  a_file.external_attributes = 0x81ed0000;
  a_file.internal_attributes = 0x0001;
  a_file.extra = timestamp + owners;
  // The local and central extra areas differ on purpose, so a mix-up of the two would show. The
  // owner field appears here as its id with a size of zero, which is a complete field without
  // data.
  a_file.central_extra = central_timestamp + owners.substr(0, 2) + std::string(2, '\0');
  a_file.comment = "the tool";
  // B's copy of it: smaller, with B's own metadata, which is not carried.
  ZipEntry b_copy = deflated_entry("BIN/TOOL", a_file.content, 9);
  b_copy.version_made_by = 0x0a14;
  b_copy.external_attributes = 0x20;
  b_copy.extra = ntfs;
  b_copy.central_extra = ntfs;
  b_copy.comment = "not this one";
  // The expected output has B's bytes for this file, which makes sense only while B's copy is
  // strictly smaller. The assertion stops the test if the deflate levels ever cease to give that.
  ASSERT_LT(b_copy.data.size(), a_file.data.size());
  // A file only B has, with metadata of its own.
  ZipEntry b_only = stored_entry("only-b/readme.txt", "read me\n");
  b_only.version_made_by = 0x0314;
  b_only.external_attributes = 0x81a40000;
  b_only.extra = timestamp;
  b_only.central_extra = central_timestamp;
  b_only.comment = "B's own";
  // A copy that needs more than the file's version: version made by rises with it.
  ZipEntry a_old = deflated_entry("old.txt", text_of(4000, "old"), 1);
  a_old.version_made_by = 0x0314;
  ZipEntry b_new = deflated_entry("old.txt", a_old.content, 9);
  // 46 is 0x2e, above the 0x14 (20) in the low byte of A's version made by. The expected value is
  // therefore 0x032e: A's host byte 3 is kept and the low byte rises.
  b_new.version_needed = 46;
  ASSERT_LT(b_new.data.size(), a_old.data.size());
  ZipEntry bad_extra = stored_entry("bad.txt", "bad extra\n");
  // A complete timestamp field comes first, then a field whose size says 0x0b = 11 data bytes
  // while one follows. The valid field in front must not survive on its own.
  bad_extra.central_extra =
      central_timestamp + std::string("\x75\x78\x0b\x00\x01", 5);  // cut short
  bad_extra.version_made_by = 0x0314;

  ZipLayout commented;
  commented.comment = "A's archive comment";
  ZipLayout b_commented;
  b_commented.comment = "B's archive comment";
  ZipLayout locals_only;
  // With neither a central directory nor an end record, the local headers are all there is to
  // read, so values that exist only centrally have no source.
  locals_only.central_directory = false;
  locals_only.end_record = false;
  const std::string a = build_zip({a_file, a_old, bad_extra}, commented);
  const std::string b = build_zip({b_copy, b_new, b_only}, b_commented);

  ZipEntry a_old_carried = carried(b_new, a_old);
  ZipEntry bad_carried = bad_extra;
  bad_carried.central_extra.clear();  // a malformed area is not carried at all
  // Without a central directory a file counts as an MS-DOS one with the archive bit.
  ZipEntry defaults = a_file;
  // The high byte of 20 is zero, the MS-DOS host. Just the values of the central directory are
  // reset; the local extra area stays as copied from a_file, because the local header still
  // supplies it.
  defaults.version_made_by = 20;
  defaults.external_attributes = 0x20;
  defaults.internal_attributes = 0;
  defaults.central_extra.clear();
  defaults.comment.clear();

  const std::vector<CarriedCase> cases = {
      {"A's metadata with B's smaller copies, A's archive comment",
       a,
       b,
       {"a.zip", "b.zip", "out.zip"},
       expected_output({carried(b_copy, a_file), a_old_carried, bad_carried},
                       "A's archive comment")},
      {"a file only B has carries B's metadata",
       a,
       b,
       {"/or", "a.zip", "b.zip", "out.zip"},
       expected_output({carried(b_copy, a_file), a_old_carried, bad_carried, b_only},
                       "A's archive comment")},
      {"an A without a central directory",
       build_zip({a_file}, locals_only),
       b,
       {"a.zip", "b.zip", "out.zip"},
       expected_output({carried(b_copy, defaults)})},
  };
  for (const CarriedCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh directory for each case, so that an out.zip from an earlier case cannot be mistaken
    // for this one's result.
    ScratchDir dir;
    dir.write("a.zip", c.a);
    dir.write("b.zip", c.b);
    std::vector<std::string> args = {"/q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_in(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read("out.zip"), c.out);
    std::vector<std::string> names;
    // The names come from the expected bytes and not from the file just written, so a wrong output
    // cannot set its own standard.
    for (const CentralHeader& h : read_zip(c.out).centrals) names.push_back(h.fields.name);
    expect_readers_accept(dir, "out.zip", names);
  }
  // The version made by that the copy raised, read back.
  const ZipArchive out = read_zip(cases[0].out);
  // This reads the expected archive, which the loop has already compared with the program's
  // output. Entry 1 is old.txt, raised from 0x0314 to 0x032e; entry 0 shows that a version already
  // high enough stays as it was.
  ASSERT_EQ(out.centrals.size(), 3u);
  EXPECT_EQ(out.centrals[1].version_made_by, 0x032e);
  EXPECT_EQ(out.centrals[0].version_made_by, 0x031e);
}

// ---------------------------------------------------------------------------------------------
// Document formats that begin with a stored mimetype

// A media type that deflate makes smaller, as 7-Zip does with the real ones.
const std::string k_media_type = "application/x-" + std::string(40, 'k');

// `written` lists the entries of the output in order. `counts` holds A better, B better, tied and
// unmatched, in that order, separated by spaces.
struct MimetypeCase {
  std::string label;
  std::vector<ZipEntry> a, b;
  std::vector<std::string> args;  // the mode switch, if any
  std::vector<ZipEntry> written;
  std::string first_line;  // the table line of A's first entry
  std::string counts;      // the summary's four counters
};

// A's entry is kept over a smaller copy when it is first in A, stored, and named exactly
// "mimetype". The last three cases each break one of these conditions and expect the ordinary
// choice by size. A kept entry counts as "A better" even though B's copy is smaller, and its
// position in B makes no difference.
TEST(Metadata, AStoredFirstMimetypeIsKeptStored) {
  const ZipEntry stored = stored_entry("mimetype", k_media_type);
  const ZipEntry deflated = deflated_entry("mimetype", k_media_type, 9);
  ASSERT_LT(deflated.data.size(), stored.data.size());
  const ZipEntry content = deflated_entry("content.xml", text_of(3000, "<p/>"), 1);
  const ZipEntry smaller_content = deflated_entry("content.xml", content.content, 9);
  ASSERT_LT(smaller_content.data.size(), content.data.size());
  ZipEntry upper = stored;
  upper.name = "MIMETYPE";
  ZipEntry upper_deflated = deflated;
  upper_deflated.name = "MIMETYPE";
  // Fills the name column to 40 characters: "mimetype" has 8, so 32 spaces follow.
  const std::string pad = std::string(40 - 8, ' ');
  auto size = [](const ZipEntry& e) {
    // Right-aligns the size in 10 columns: a size of 54 becomes 8 spaces and "54".
    const std::string digits = std::to_string(e.data.size());
    return std::string(10 - digits.size(), ' ') + digits;
  };
  const std::string kept = "mimetype" + pad + "  " + size(stored) + "  \xE2\x86\x90  (kept stored)";
  const std::string taken = "mimetype" + pad + "           " + size(deflated) +
                            "  \xE2\x86\x90 better by " +
                            std::to_string(stored.data.size() - deflated.data.size());

  const std::vector<MimetypeCase> cases = {
      {"B's smaller deflated copy is not taken",
       {stored, content},
       {deflated, smaller_content},
       {},
       {stored, smaller_content},
       kept,
       "1 1 0 0"},
      {"nor under /or",
       {stored, content},
       {smaller_content, deflated},
       {"/or"},
       {stored, smaller_content},
       kept,
       "1 1 0 0"},
      {"nor under /and", {stored, content}, {deflated}, {"/and"}, {stored}, kept, "1 0 0 1"},
      {"/sub leaves it out as any other",
       {stored, content},
       {deflated},
       {"/sub"},
       {content},
       "mimetype" + pad + "  eliminated (/sub)",
       "0 0 0 2"},
      {"a mimetype that is not first is an entry like any other",
       {content, stored},
       {deflated},
       {},
       {content, deflated},
       "",
       "0 1 0 1"},
      {"a deflated first mimetype too",
       {deflated, content},
       {stored, smaller_content},
       {},
       {deflated, smaller_content},
       "mimetype" + pad + "  " + size(deflated) + "  \xE2\x86\x90",
       "1 1 0 0"},
      {"the name must be exactly mimetype",
       {upper, content},
       {upper_deflated},
       {},
       {upper_deflated, content},
       "",
       "0 1 0 1"},
  };
  for (const MimetypeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", build_zip(c.a));
    dir.write("b.zip", build_zip(c.b));
    std::vector<std::string> args = c.args;
    // The mode switch, when there is one, goes before the three file names. There is no /q here,
    // because the table and the summary are checked below.
    for (const char* name : {"a.zip", "b.zip", "out.zip"}) args.push_back(name);
    RunResult r = run_in(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("out.zip"), expected_output(c.written));
    if (!c.first_line.empty()) {
      // The newlines on both sides demand a whole table line. Without the closing one, a plain
      // arrow line would also match a line that goes on with "(kept stored)".
      EXPECT_NE(r.out.find("\n" + c.first_line + "\n"), std::string::npos) << r.out;
    }
    std::istringstream counts(c.counts);
    long a_better, b_better, tied, unmatched;
    counts >> a_better >> b_better >> tied >> unmatched;
    std::ostringstream summary;
    // The four counters are searched for as one block, so their order and labels count too. The
    // newline after each number keeps 1 from matching 10, and the blank line closes the last one.
    summary << "\nA better   : " << a_better << "\nB better   : " << b_better
            << "\nTied       : " << tied << "\nUnmatched  : " << unmatched << "\n\n";
    EXPECT_NE(r.out.find(summary.str()), std::string::npos) << r.out;
  }
}

// Runs epubcheck on `book` in `dir`. Debian installs it as a bare jar, which runs only through
// java where the system does not run jars itself.
RunResult run_epubcheck(const ScratchDir& dir, const std::string& book) {
  const RunResult found = run_program("sh", {"-c", "command -v epubcheck"}, dir.path());
  std::string path = found.out.substr(0, found.out.find('\n'));
  if (read_file(path).compare(0, 2, "PK") == 0) {
    return run_program("java", {"-jar", path, book}, dir.path());
  }
  return run_program("epubcheck", {book}, dir.path());
}

TEST(Metadata, DocumentsStayDocumentsAfterA7ZipRecompression) {
  std::string missing;
  if (!have_all({"python3", "7z", "file", "unzip"}, &missing)) GTEST_SKIP() << missing;
  ScratchDir dir;
  // An EPUB as its writers lay it out: the stored mimetype first, without an extra field.
  // An EPUB as its writers lay it out, one that epubcheck accepts: the stored mimetype first,
  // without an extra field, then the container, the package document, its navigation document
  // and a chapter.
  const std::string make_epub = R"(
import zipfile
stamp = (2024, 3, 15, 10, 20, 30)
xhtml = ('<?xml version="1.0" encoding="UTF-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml"'
         ' xmlns:epub="http://www.idpf.org/2007/ops" lang="en" xml:lang="en">\n'
         '<head><title>{}</title></head>\n<body>\n{}</body>\n</html>\n')
files = [
    ('META-INF/container.xml',
     '<?xml version="1.0" encoding="UTF-8"?>\n'
     '<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">\n'
     '<rootfiles><rootfile full-path="OEBPS/content.opf"'
     ' media-type="application/oebps-package+xml"/></rootfiles>\n</container>\n'),
    ('OEBPS/content.opf',
     '<?xml version="1.0" encoding="UTF-8"?>\n'
     '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">\n'
     '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">\n'
     '<dc:identifier id="id">urn:uuid:8f5b7e2a-1c3d-4e5f-9a0b-1c2d3e4f5a6b</dc:identifier>\n'
     '<dc:title>Moby-Dick</dc:title><dc:language>en</dc:language>\n'
     '<meta property="dcterms:modified">2024-03-15T10:20:30Z</meta>\n</metadata>\n'
     '<manifest>\n'
     '<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>\n'
     '<item id="ch1" href="chapter1.xhtml" media-type="application/xhtml+xml"/>\n'
     '</manifest>\n<spine><itemref idref="ch1"/></spine>\n</package>\n'),
    ('OEBPS/nav.xhtml', xhtml.format('Contents', '<nav epub:type="toc"><ol><li>'
                                     '<a href="chapter1.xhtml">Loomings</a></li></ol></nav>\n')),
    ('OEBPS/chapter1.xhtml', xhtml.format('Loomings', '<p>Call me Ishmael.</p>\n' * 400)),
]
with zipfile.ZipFile('book.epub', 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype', stamp), 'application/epub+zip',
               compress_type=zipfile.ZIP_STORED)
    for name, text in files:
        z.writestr(zipfile.ZipInfo(name, stamp), text, compress_type=zipfile.ZIP_DEFLATED,
                   compresslevel=1)
)";
  ASSERT_EQ(run_program("python3", {"-c", make_epub}, dir.path()).status, 0);
  std::vector<std::string> documents = {"book.epub"};
  // A document that a LibreOffice package ships, when it is installed.
  const std::string shipped = "/usr/share/libreoffice/smoketestdoc.sxw";
  if (std::filesystem::exists(shipped)) {
    std::filesystem::copy_file(shipped, dir.file("shipped.sxw"));
    documents.push_back("shipped.sxw");
  } else {
    std::fprintf(stderr, "note: %s is not installed; only the EPUB is tried\n", shipped.c_str());
  }
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    const std::string x = "x-" + doc;
    // 7-Zip deflates everything, mimetype included.
    const std::string recompress = "unzip -q " + doc + " -d " + x + " && cd " + x +
                                   " && 7z a -tzip -mx=9 -bd ../7z-" + doc + " . >/dev/null";
    RunResult made = run_program("sh", {"-c", recompress}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string before = run_program("file", {"-b", doc}, dir.path()).out;
    ASSERT_EQ(before.find("Zip archive data"), std::string::npos)
        << "file calls the document plain ZIP data: " << before;

    RunResult r = run_in(dir, {"/y", doc, "7z-" + doc, "out-" + doc});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir.read("out-" + doc);
    EXPECT_EQ(out.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(get_u16(out, 8), 0) << "the first entry is not stored";
    EXPECT_EQ(out.substr(30, 8), "mimetype");
    EXPECT_EQ(run_program("file", {"-b", "out-" + doc}, dir.path()).out, before);
    EXPECT_NE(r.out.find("better by"), std::string::npos) << "7-Zip supplied no copy";
    if (doc.size() < 5 || doc.compare(doc.size() - 5, 5, ".epub") != 0) continue;
    if (!have_program("epubcheck") || !have_program("java")) {
      std::fprintf(stderr,
                   "note: epubcheck or java is not installed (scripts/install-deps.sh "
                   "installs them); the EPUB is not validated\n");
      continue;
    }
    const RunResult input_check = run_epubcheck(dir, doc);
    ASSERT_EQ(input_check.status, 0) << "the EPUB made here fails epubcheck:\n"
                                     << input_check.out << input_check.err;
    const RunResult output_check = run_epubcheck(dir, "out-" + doc);
    EXPECT_EQ(output_check.status, 0) << output_check.out << output_check.err;
  }
}

}  // namespace
}  // namespace kiv_test
