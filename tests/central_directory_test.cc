// What the inputs' central directories settle, end to end through the built binary: the sizes
// of entries whose local headers leave them to a data descriptor, ZIP64 local sizes, and the
// refusal of archives whose local headers and central directory tell different stories, or
// whose entries cannot be carried.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kiv_process.h"
#include "support/readers.h"
#include "support/zip_builder.h"

namespace kiv_test {
namespace {

std::string local_entries_only(const std::vector<ZipEntry>& entries) {
  ZipLayout layout;
  layout.central_directory = false;
  layout.end_record = false;
  return build_zip(entries, layout);
}

// Offset of the end record of an archive built here (no comment).
std::size_t end_record_of(const std::string& zip) { return zip.size() - 22; }

// Offset of central header `index` of an archive built here.
std::size_t central_header_of(const std::string& zip, int index) {
  std::size_t at = get_u32(zip, end_record_of(zip) + 16);
  for (int i = 0; i < index; ++i) {
    at += 46 + get_u16(zip, at + 28) + get_u16(zip, at + 30) + get_u16(zip, at + 32);
  }
  return at;
}

void patch_u16(std::string* zip, std::size_t at, std::uint16_t value) {
  std::string bytes;
  put_u16(&bytes, value);
  zip->replace(at, 2, bytes);
}

void patch_u32(std::string* zip, std::size_t at, std::uint32_t value) {
  std::string bytes;
  put_u32(&bytes, value);
  zip->replace(at, 4, bytes);
}

std::string text_of(std::size_t length, const char* word) {
  std::string text;
  while (text.size() < length) text += std::string(word) + " " + std::to_string(text.size()) + "\n";
  text.resize(length);
  return text;
}

const ZipEntry& first() {
  static const ZipEntry e = stored_entry("mimetype", "application/epub+zip");
  return e;
}
const ZipEntry& second() {
  static const ZipEntry e = deflated_entry("text/second.txt", text_of(5000, "second"), 9);
  return e;
}
const ZipEntry& third() {
  static const ZipEntry e = deflated_entry("third.xml", text_of(70000, "<third/>"), 6);
  return e;
}

// A ZIP64 field with zero sizes, as a writer that streams leaves it in a local header when
// it writes 8-byte sizes in the descriptor.
std::string zeroed_zip64_field() {
  std::string field;
  put_u16(&field, 0x0001);
  put_u16(&field, 16);
  field += std::string(16, '\0');
  return field;
}

ZipEntry streamed_64(ZipEntry e) {
  e = streamed(e);
  e.extra = zeroed_zip64_field();
  e.descriptor_64 = true;
  return e;
}

struct AcceptedCase {
  std::string label;
  std::string a, b;               // the inputs' bytes
  std::vector<std::string> args;  // after /q; names a.zip, b.zip, out.zip
  std::vector<ZipEntry> written;  // what the output holds, in order
};

TEST(CentralDirectory, EntriesWhoseSizesTheCentralDirectoryGivesAreCarried) {
  const ZipEntry mixed_second = streamed(second());
  const ZipEntry mixed_third = streamed(third());
  ZipLayout reversed;
  reversed.reverse_directory = true;
  // A stored archive inside a streamed entry: reading on from its local header would take
  // the inner archive's entries for the outer one's.
  const ZipEntry nested =
      streamed(stored_entry("inner.zip", build_zip({first(), second(), third()})));
  ZipEntry zip64_small = first();
  zip64_small.zip64_local = true;
  zip64_small.version_needed = 45;
  ZipEntry zip64_streamed = streamed(second());
  zip64_streamed.zip64_local = true;
  zip64_streamed.descriptor_64 = true;
  zip64_streamed.version_needed = 45;
  // The same file in B, deflated harder, and written by a streaming writer: found the same
  // file by its real CRC and sizes, and taken for being smaller.
  const ZipEntry light = deflated_entry("light.txt", text_of(20000, "light"), 1);
  const ZipEntry heavy = streamed(deflated_entry("LIGHT.TXT", light.content, 9));
  ASSERT_LT(heavy.data.size(), light.data.size());
  const std::string empty = build_zip({});

  const std::vector<AcceptedCase> cases = {
      {"a stored first entry without a descriptor, the rest with signed ones",
       build_zip({first(), mixed_second, mixed_third}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), mixed_second, mixed_third}},
      {"descriptors without their signature",
       build_zip(
           {streamed(first(), Descriptor::Unsigned), streamed(second(), Descriptor::Unsigned)}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), second()}},
      {"8-byte descriptors after a ZIP64 field in the local header",
       build_zip({streamed_64(first()), streamed_64(third())}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), third()}},
      {"a central directory in the reverse order of the entries",
       build_zip({streamed(first()), second(), streamed(third())}, reversed),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {first(), second(), third()}},
      {"a streamed stored archive is one entry",
       build_zip({nested, third()}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {nested, third()}},
      {"ZIP64 local headers on small entries",
       build_zip({zip64_small, zip64_streamed}),
       empty,
       {"a.zip", "b.zip", "out.zip"},
       {zip64_small, zip64_streamed}},
      {"B's streamed copy matches A's and is smaller",
       build_zip({first(), light}),
       build_zip({heavy, streamed(first())}),
       {"a.zip", "b.zip", "out.zip"},
       {first(), heavy}},
      {"B's streamed entries under /or",
       build_zip({light}),
       build_zip({streamed(second()), streamed(third())}),
       {"/or", "a.zip", "b.zip", "out.zip"},
       {light, second(), third()}},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.zip", c.a);
    dir.write("b.zip", c.b);
    std::vector<std::string> args = {"/q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_in(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(dir.exists("out.zip"));
    EXPECT_EQ(dir.read("out.zip"), expected_output(c.written));
    expect_readers_accept(dir, "out.zip", names_of(c.written));
  }
}

struct RefusedCase {
  std::string label;
  std::string bytes;  // of the refused input
  std::string why;    // the message, with INPUT for the input's name
};

TEST(CentralDirectory, ArchivesThatCannotBeCarriedAreRefusedAsEitherInput) {
  const std::string unsupported_descriptor =
      "Unsupported entry in INPUT at offset %: its sizes follow the data in a data descriptor "
      "and the central directory does not give them\n";
  const std::string disagree =
      "Corrupt ZIP file INPUT: its local headers and its central directory disagree\n";
  const std::size_t at_second = 30 + first().name.size() + first().data.size();

  const std::string sound = build_zip({first(), streamed(second())});
  std::string bad_descriptor = sound;
  bad_descriptor[at_second + 30 + second().name.size() + second().data.size() + 4] ^= 0x01;
  std::string elsewhere = sound;  // the central header names another offset
  patch_u32(&elsewhere, central_header_of(elsewhere, 1) + 42, 1);
  std::string other_name = sound;
  other_name[central_header_of(other_name, 1) + 46] ^= 0x20;
  std::string other_method = sound;
  patch_u16(&other_method, central_header_of(other_method, 1) + 10, 0);

  // The first entry's local header claims only the head of its data, where a central header
  // stands: the walk ends there while the directory lists two entries further on.
  std::string central_in_data;
  put_u32(&central_in_data, 0x02014b50);
  central_in_data += std::string(42, '\0');
  ZipEntry carrier = stored_entry("carrier.bin", "head" + central_in_data + text_of(300, "tail"));
  carrier.compressed_size = carrier.uncompressed_size = 4;
  std::string more_counted = build_zip({first(), second()});
  patch_u16(&more_counted, end_record_of(more_counted) + 8, 3);
  patch_u16(&more_counted, end_record_of(more_counted) + 10, 3);
  // The last entry's local header claims data up to the end of the file, over the directory.
  std::string swallowed = build_zip({first(), second()});
  patch_u32(&swallowed, at_second + 18,
            static_cast<std::uint32_t>(swallowed.size() - (at_second + 30 + second().name.size())));

  ZipEntry strong = second();
  strong.flags |= 0x0041;
  ZipEntry uneven = first();
  uneven.uncompressed_size += 1;

  // An APK keeps its signing block between the entries and the central directory.
  std::string pairs;
  put_u32(&pairs, 12);
  put_u32(&pairs, 0);
  put_u32(&pairs, 0x7109871a);
  pairs += std::string(8, 's');
  std::string block;
  const std::uint32_t block_size = static_cast<std::uint32_t>(pairs.size() + 8 + 16);
  put_u32(&block, block_size);
  put_u32(&block, 0);
  block += pairs;
  put_u32(&block, block_size);
  put_u32(&block, 0);
  block += "APK Sig Block 42";
  std::string apk = build_zip({first(), second()});
  const std::size_t entries_end = get_u32(apk, end_record_of(apk) + 16);
  patch_u32(&apk, end_record_of(apk) + 16, static_cast<std::uint32_t>(entries_end + block.size()));
  apk.insert(entries_end, block);

  const std::string second_at = std::to_string(at_second);
  auto at = [](std::string text, const std::string& offset) {
    return text.replace(text.find('%'), 1, offset);
  };
  const std::vector<RefusedCase> cases = {
      {"a descriptor that disagrees with the central header", bad_descriptor,
       "Corrupt entry in INPUT at offset " + second_at +
           ": its data descriptor disagrees with the central directory\n"},
      {"a streamed entry whose central header names another offset", elsewhere,
       at(unsupported_descriptor, second_at)},
      {"a streamed entry whose central header names another file", other_name,
       at(unsupported_descriptor, second_at)},
      {"a streamed entry whose central header gives another method", other_method,
       at(unsupported_descriptor, second_at)},
      {"a streamed entry and no central directory",
       local_entries_only({first(), streamed(second())}), at(unsupported_descriptor, second_at)},
      {"a local size that ends on a central header inside the data", build_zip({carrier, second()}),
       disagree},
      {"an end record that counts more entries than the walk finds", more_counted, disagree},
      {"a last entry whose data runs over the central directory", swallowed, disagree},
      {"strong encryption", build_zip({first(), strong}),
       "Unsupported entry in INPUT at offset " + second_at +
           ": strong encryption (flag bit 6) is not supported\n"},
      {"stored data whose sizes differ", build_zip({uneven, second()}),
       "Corrupt entry in INPUT at offset 0: stored data whose two sizes differ\n"},
      {"an APK signing block", apk,
       "Unsupported data in INPUT at offset " + std::to_string(entries_end) +
           ": an APK signing block (a re-packed APK loses its signature)\n"},
  };
  const std::string partner = build_zip({first(), third()});
  for (const RefusedCase& c : cases) {
    for (bool refused_is_a : {true, false}) {
      for (bool two_names : {false, true}) {
        SCOPED_TRACE(c.label + (refused_is_a ? ", as A" : ", as B") +
                     (two_names ? ", replacing A" : ""));
        ScratchDir dir;
        dir.write("a.zip", refused_is_a ? c.bytes : partner);
        dir.write("b.zip", refused_is_a ? partner : c.bytes);
        std::vector<std::string> args = {"/y", "a.zip", "b.zip"};
        if (!two_names) args.push_back("out.zip");
        RunResult r = run_in(dir, args);
        std::string want = c.why;
        want.replace(want.find("INPUT"), 5, refused_is_a ? "a.zip" : "b.zip");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, want);
        EXPECT_FALSE(dir.exists("out.zip"));
        EXPECT_TRUE(dir.read("a.zip") == (refused_is_a ? c.bytes : partner));
      }
    }
  }
}

TEST(CentralDirectory, EncryptedStoredDataMayBeLargerThanTheFile) {
  // Traditional encryption puts a 12-byte header before the stored bytes.
  ZipEntry encrypted = raw_entry("secret.txt", 32, 20, 0x01020304);
  encrypted.method = 0;
  encrypted.flags = 0x0001;
  ScratchDir dir;
  dir.write("a.zip", build_zip({encrypted, first()}));
  dir.write("b.zip", build_zip({}));
  RunResult r = run_in(dir, {"/q", "a.zip", "b.zip", "out.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("out.zip"), expected_output({encrypted, first()}));
}

}  // namespace
}  // namespace kiv_test
