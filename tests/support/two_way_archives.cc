#include "support/two_way_archives.h"

#include <cstdint>

namespace kiv_test {
namespace {

const std::string k_damaged = "Corrupt ZIP file %s: its central directory is damaged\n";
const std::string k_disagree =
    "Corrupt ZIP file %s: its local headers and its central directory disagree\n";

std::string split_at(std::size_t offset) {
  return "Unsupported data in %s at offset " + std::to_string(offset) +
         ": an archive split over several disks\n";
}

// The local entries of `entries`, back to back from offset 0, and where each begins.
std::string local_part(const std::vector<ZipEntry>& entries, std::vector<std::uint64_t>* offsets) {
  ZipLayout layout;
  layout.central_directory = false;
  layout.end_record = false;
  return build_zip(entries, layout, offsets);
}

// The central header of `e`, naming a local header at `offset`.
std::string central_of(const ZipEntry& e, std::uint64_t offset) {
  const std::string zip = build_zip({e});
  const std::size_t end = zip.size() - 22;
  const std::size_t directory = get_u32(zip, end + 16);
  std::string header = zip.substr(directory, end - directory);
  patch_u32(&header, 42, static_cast<std::uint32_t>(offset));
  return header;
}

struct EndFields {
  std::uint16_t disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t count = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

std::string end_record(const EndFields& f, const std::string& comment = {}) {
  std::string out;
  put_u32(&out, 0x06054b50);
  put_u16(&out, f.disk);
  put_u16(&out, f.directory_disk);
  put_u16(&out, f.count);
  put_u16(&out, f.count);
  put_u32(&out, f.size);
  put_u32(&out, f.offset);
  put_u16(&out, static_cast<std::uint16_t>(comment.size()));
  return out + comment;
}

// An end record with every field that a ZIP64 end record can give at its sentinel.
std::string sentinel_end_record() {
  return end_record({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
}

struct Zip64Fields {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint32_t disk = 0;
  std::uint32_t directory_disk = 0;
};

std::string zip64_end_record(const Zip64Fields& f) {
  std::string out;
  put_u32(&out, 0x06064b50);
  put_u64(&out, 44);
  put_u16(&out, 45);
  put_u16(&out, 45);
  put_u32(&out, f.disk);
  put_u32(&out, f.directory_disk);
  put_u64(&out, f.count);
  put_u64(&out, f.count);
  put_u64(&out, f.size);
  put_u64(&out, f.offset);
  return out;
}

std::string zip64_locator(std::uint64_t record_at, std::uint32_t disks = 1) {
  std::string out;
  put_u32(&out, 0x07064b50);
  put_u32(&out, 0);
  put_u64(&out, record_at);
  put_u32(&out, disks);
  return out;
}

}  // namespace

std::string unicode_path_field(const std::string& utf8, const std::string& name) {
  std::string field;
  put_u16(&field, 0x7075);
  put_u16(&field, static_cast<std::uint16_t>(5 + utf8.size()));
  field += '\1';
  put_u32(&field, crc32_of(name));
  return field + utf8;
}

namespace {

// `zip` (built here, one directory, no comment) with the flags of its first central header set
// to `flags`.
std::string central_flags(std::string zip, std::uint16_t flags) {
  patch_u16(&zip, get_u32(zip, zip.size() - 22 + 16) + 8, flags);
  return zip;
}

}  // namespace

std::string naming(std::string text, const std::string& input) {
  for (std::size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at)) {
    text.replace(at, 2, input);
    at += input.size();
  }
  return text;
}

std::vector<TwoWayArchive> two_way_archives() {
  const ZipEntry one = stored_entry("one.txt", "the first file\n");
  const ZipEntry two = stored_entry("two.txt", "the second file\n");
  const ZipEntry a = stored_entry("a.txt", "file a\n");
  const ZipEntry b = deflated_entry("b.txt", text_of(3000, "b"), 9);
  const ZipEntry c = stored_entry("c.txt", "file c\n");
  std::vector<TwoWayArchive> archives;

  {
    // The end record's offset names a directory that lists one.txt; the directory its size
    // places right before it lists two.txt. Its neighbour is the one directory of both.
    std::vector<std::uint64_t> at;
    const std::string locals = local_part({one, two}, &at);
    const std::string first = central_of(one, at[0]), second = central_of(two, at[1]);
    const std::string body = locals + first + second;
    const auto offset = static_cast<std::uint32_t>(locals.size());
    archives.push_back(
        {"two directory bases",
         body + end_record({0, 0, 1, static_cast<std::uint32_t>(second.size()), offset}),
         k_damaged,
         body + end_record({0, 0, 2, static_cast<std::uint32_t>(body.size() - offset), offset}),
         {one, two}});
  }

  std::vector<std::uint64_t> ab_at;
  const std::string ab_locals = local_part({a, b}, &ab_at);
  const std::string ab_directory = central_of(a, ab_at[0]) + central_of(b, ab_at[1]);
  // a.txt and b.txt with ZIP64 end records that repeat what the end record says, and a locator
  // that counts `disks` disks.
  auto with_zip64 = [&](std::uint32_t disks, const EndFields& end, const Zip64Fields& record) {
    const std::size_t record_at = ab_locals.size() + ab_directory.size();
    return ab_locals + ab_directory + zip64_end_record(record) + zip64_locator(record_at, disks) +
           end_record(end);
  };
  const auto ab_size = static_cast<std::uint32_t>(ab_directory.size());
  const auto ab_offset = static_cast<std::uint32_t>(ab_locals.size());
  const EndFields ab_end = {0, 0, 2, ab_size, ab_offset};
  const Zip64Fields ab_zip64 = {2, ab_size, ab_offset};
  const std::string ab_zip64_archive = with_zip64(1, ab_end, ab_zip64);

  {
    // The end record's own values describe a directory of a.txt and b.txt; the ZIP64 end
    // record after it, which nothing in the end record calls for, one of c.txt, which ends
    // where that record begins.
    std::vector<std::uint64_t> at;
    const std::string locals = local_part({a, b, c}, &at);
    const std::string both = central_of(a, at[0]) + central_of(b, at[1]);
    const std::string only_c = central_of(c, at[2]);
    const std::size_t record_at = locals.size() + both.size() + only_c.size();
    archives.push_back({"a ZIP64 end record that the end record does not call for",
                        locals + both + only_c +
                            zip64_end_record({1, only_c.size(), locals.size() + both.size()}) +
                            zip64_locator(record_at) +
                            end_record({0, 0, 2, static_cast<std::uint32_t>(both.size()),
                                        static_cast<std::uint32_t>(locals.size())}),
                        k_damaged,
                        ab_zip64_archive,
                        {a, b}});
  }

  {
    // The locator names a ZIP64 end record for the directory of a.txt and b.txt, which ends
    // where that record begins; another, for only b.txt's central header, stands between it
    // and the locator.
    const std::string body = ab_locals + ab_directory;
    const std::size_t b_header = ab_locals.size() + central_of(a, ab_at[0]).size();
    const std::string records = zip64_end_record(ab_zip64);
    archives.push_back({"two ZIP64 end records",
                        body + records + zip64_end_record({1, body.size() - b_header, b_header}) +
                            zip64_locator(body.size()) + sentinel_end_record(),
                        k_damaged,
                        body + records + zip64_locator(body.size()) + sentinel_end_record(),
                        {a, b}});
  }

  {
    // Each record that can say so says that the archive has more than one disk; ZIP64 writers
    // put 0xFFFF in the end record's disk numbers, as 3MF files have them.
    const std::size_t record_at = ab_locals.size() + ab_directory.size();
    const std::size_t locator_at = record_at + 56;
    EndFields ffff_disks = ab_end;
    ffff_disks.disk = ffff_disks.directory_disk = 0xFFFF;
    Zip64Fields directory_on_disk_1 = ab_zip64;
    directory_on_disk_1.directory_disk = 1;
    const std::string plain = build_zip({a, b});
    std::string plain_on_disk_1 = plain;
    patch_u16(&plain_on_disk_1, plain.size() - 22 + 4, 1);
    archives.push_back({"a ZIP64 locator that counts 2 disks",
                        with_zip64(2, ab_end, ab_zip64),
                        split_at(locator_at),
                        ab_zip64_archive,
                        {a, b}});
    archives.push_back({"a ZIP64 end record whose directory begins on disk 1",
                        with_zip64(1, ab_end, directory_on_disk_1),
                        split_at(record_at),
                        with_zip64(1, ffff_disks, ab_zip64),
                        {a, b}});
    archives.push_back(
        {"an end record on disk 1", plain_on_disk_1, split_at(plain.size() - 22), plain, {a, b}});
  }

  {
    // The end record's comment length is 8 bytes more than the file holds.
    ZipLayout commented;
    commented.comment = "the archive's comment";
    const std::string whole = build_zip({a, b}, commented);
    std::string cut = whole;
    patch_u16(&cut, whole.size() - commented.comment.size() - 2,
              static_cast<std::uint16_t>(commented.comment.size() + 8));
    archives.push_back({"a comment that runs past the end of the file",
                        cut,
                        k_damaged,
                        whole,
                        {a, b},
                        commented.comment});
  }

  {
    // Encrypted in one header and not in the other. Traditional encryption puts a 12-byte
    // header before the stored bytes.
    ZipEntry encrypted = raw_entry("x.txt", 32, 20, 0x01020304);
    encrypted.method = 0;
    encrypted.flags = 0x0001;
    const ZipEntry plain = stored_entry("x.txt", "the x file\n");
    const std::string encrypted_zip = build_zip({encrypted});
    TwoWayArchive local_only = {"flag bit 0 in the local header alone",
                                central_flags(encrypted_zip, 0),
                                k_disagree,
                                encrypted_zip,
                                {encrypted}};
    local_only.readable = false;
    archives.push_back(local_only);
    archives.push_back({"flag bit 0 in the central header alone",
                        central_flags(build_zip({plain}), 0x0001),
                        k_disagree,
                        build_zip({plain}),
                        {plain}});
    // Strong encryption in the local header alone is a disagreement too, not an entry
    // refused for its strong encryption.
    ZipEntry strong = encrypted;
    strong.flags = 0x0041;
    TwoWayArchive strong_local = {"flag bit 6 in the local header alone",
                                  central_flags(build_zip({strong}), 0x0001),
                                  k_disagree,
                                  encrypted_zip,
                                  {encrypted}};
    strong_local.readable = false;
    archives.push_back(strong_local);
    // An encrypted entry's password is checked against its time under flag bit 3 and
    // against its CRC without it, so the two headers must agree on the bit as well.
    const ZipEntry encrypted_3 = streamed(encrypted);
    const std::string encrypted_3_zip = build_zip({encrypted_3});
    TwoWayArchive bit_3_local = {"flag bit 3 of an encrypted entry in the local header alone",
                                 central_flags(encrypted_3_zip, 0x0001),
                                 k_disagree,
                                 encrypted_3_zip,
                                 {encrypted_3}};
    bit_3_local.readable = false;
    archives.push_back(bit_3_local);
    TwoWayArchive bit_3_central = {"flag bit 3 of an encrypted entry in the central header alone",
                                   central_flags(encrypted_zip, 0x0009),
                                   k_disagree,
                                   encrypted_zip,
                                   {encrypted}};
    bit_3_central.readable = false;
    archives.push_back(bit_3_central);
  }

  {
    // Unicode path fields: readers of the local header see one name, readers of the central
    // header another, and readers of the name bytes a third.
    ZipEntry fields = stored_entry("original.txt", "the original file\n");
    ZipEntry same = fields;
    same.extra = same.central_extra = unicode_path_field("original.txt", "original.txt");
    fields.extra = unicode_path_field("lfh.txt", "original.txt");
    fields.central_extra = unicode_path_field("cdh.txt", "original.txt");
    archives.push_back({"Unicode path fields that name other files",
                        build_zip({fields}),
                        k_disagree,
                        build_zip({same}),
                        {same}});
    // Of two fields in one header, some readers take the first, others the last.
    ZipEntry twice = stored_entry("up.txt", "the up file\n");
    ZipEntry once = twice;
    const std::string two_fields =
        unicode_path_field("up1.txt", "up.txt") + unicode_path_field("up2.txt", "up.txt");
    const std::string one_field = unicode_path_field("up.txt", "up.txt");
    twice.central_extra = two_fields;
    once.central_extra = one_field;
    archives.push_back({"a central header with two Unicode path fields",
                        build_zip({twice}),
                        k_disagree,
                        build_zip({once}),
                        {once}});
    twice.central_extra.clear();
    twice.extra = two_fields;
    once.central_extra.clear();
    once.extra = one_field;
    archives.push_back({"a local header with two Unicode path fields",
                        build_zip({twice}),
                        k_disagree,
                        build_zip({once}),
                        {once}});
  }
  return archives;
}

TwoWayArchive two_way_archive(const std::string& label) {
  for (TwoWayArchive& archive : two_way_archives()) {
    if (archive.label == label) return archive;
  }
  return {};
}

}  // namespace kiv_test
