/*
 * Parses a ZIP archive held in memory and reports each disagreement it finds as a line of text in
 * `problems` instead of throwing. read_zip works from the back: it finds the end record, then the
 * ZIP64 records if there are any, walks the central directory, walks the local headers from offset
 * 0, and last compares the two sets. That order matters, since an entry with a data descriptor can
 * be measured only through its central header. Reads go through Bytes, whose `ok` flag gathers
 * failures until a caller checks it. check_copied_verbatim builds on this to match the entries of
 * an output archive with those of two inputs.
 */
#include "support/zip_reader.h"

#include <cstddef>
#include <map>
#include <ostream>
#include <sstream>
#include <tuple>
#include <utility>

#include "zip_format.h"

namespace kiv_test {
namespace {

// The signatures are the format's own facts, shared with kiv; how the structures are parsed
// and checked is written here apart from kiv's code.
constexpr std::uint32_t k_local_signature = zip::k_local_header_signature;
constexpr std::uint32_t k_central_signature = zip::k_central_header_signature;
constexpr std::uint32_t k_end_signature = zip::k_end_record_signature;
constexpr std::uint32_t k_zip64_end_signature = zip::k_zip64_end_record_signature;
constexpr std::uint32_t k_zip64_locator_signature = zip::k_zip64_locator_signature;
constexpr std::uint32_t k_descriptor_signature = zip::k_data_descriptor_signature;
constexpr std::uint16_t k_zip64_extra_id = zip::k_zip64_extra_id;
constexpr std::uint16_t k_flag_descriptor = 0x0008;
// The two maxima are the ZIP64 sentinels: a 16- or 32-bit field that holds one says that the real
// value stands in a ZIP64 structure.
constexpr std::uint16_t k_max16 = 0xFFFF;
constexpr std::uint32_t k_max32 = 0xFFFFFFFF;
// The fixed sizes count a structure's bytes, signature included, up to its variable parts: name,
// extra field and comment, or the ZIP64 record's extensible data.
constexpr std::uint64_t k_local_fixed = 30;
constexpr std::uint64_t k_central_fixed = 46;
constexpr std::uint64_t k_end_fixed = 22;
constexpr std::uint64_t k_locator_size = 20;
constexpr std::uint64_t k_zip64_end_fixed = 56;
constexpr std::uint64_t k_max_comment = 0xFFFF;

// Bounds-checked little-endian reads over the archive; a read past the end sets `ok` false
// and yields 0, so that parsing can go on to a single report.
class Bytes {
 public:
  // Keeps a reference, so the string must outlive the reader.
  explicit Bytes(const std::string& bytes) : bytes_(bytes) {}
  std::uint64_t size() const { return bytes_.size(); }
  bool has(std::uint64_t offset, std::uint64_t length) const {
    // Subtracting after the first test avoids a sum that could wrap. Offsets may come straight
    // from 64-bit fields: offset 2^64 - 1 plus length 4 would wrap to 3 and seem to lie inside.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  // Takes widths up to 8 and builds the value from the highest byte down: bytes 34 12 give 0x12,
  // then 0x1234.
  std::uint64_t uint(std::uint64_t offset, int width) {
    if (!has(offset, static_cast<std::uint64_t>(width))) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
      value = value << 8 | static_cast<unsigned char>(bytes_[offset + static_cast<unsigned>(i)]);
    }
    return value;
  }
  std::uint16_t u16(std::uint64_t offset) { return static_cast<std::uint16_t>(uint(offset, 2)); }
  std::uint32_t u32(std::uint64_t offset) { return static_cast<std::uint32_t>(uint(offset, 4)); }
  std::uint64_t u64(std::uint64_t offset) { return uint(offset, 8); }
  std::string str(std::uint64_t offset, std::uint64_t length) {
    if (!has(offset, length)) {
      // An empty result is also what a zero length gives, so callers tell the two apart by `ok`.
      ok = false;
      return {};
    }
    return bytes_.substr(offset, length);
  }

  // Stays false after a failed read until a caller sets it back. The two header walks do so before
  // each header, so that one failure is not blamed on the next.
  bool ok = true;

 private:
  const std::string& bytes_;
};

std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The data of the ZIP64 extended information field in `extra`, or empty when it has none.
std::string zip64_field(const std::string& extra) {
  std::size_t at = 0;
  // Stops when fewer than four bytes are left, so a short tail is ignored here and not reported.
  while (at + 4 <= extra.size()) {
    const unsigned id = static_cast<unsigned char>(extra[at]) |
                        static_cast<unsigned>(static_cast<unsigned char>(extra[at + 1])) << 8;
    const std::size_t length = static_cast<unsigned char>(extra[at + 2]) |
                               static_cast<std::size_t>(static_cast<unsigned char>(extra[at + 3]))
                                   << 8;
    // The first matching field wins. substr clips a length that runs past the area, and the
    // caller's bounds checks then see the shorter data.
    if (id == k_zip64_extra_id) return extra.substr(at + 4, length);
    at += 4 + length;
  }
  return {};
}

// Replaces each field that holds its sentinel by the next 8 bytes of the ZIP64 field, in the
// fixed order uncompressed size, compressed size, offset. A local header's ZIP64 field holds
// both sizes whenever it is needed at all. Reports a sentinel that the field does not cover.
void apply_zip64(const std::string& extra, std::uint64_t* uncompressed, std::uint64_t* compressed,
                 std::uint64_t* offset, const std::string& where,
                 std::vector<std::string>* problems) {
  const std::string field = zip64_field(extra);
  Bytes data(field);
  // A null `offset` marks a local header, which has no offset field of its own.
  const bool local = offset == nullptr;
  // In a local header one sentinel is enough for both sizes to be taken from the field. With less
  // than 16 bytes of data the rule for central headers below applies instead.
  if (local && (*uncompressed == k_max32 || *compressed == k_max32) && data.has(0, 16)) {
    *uncompressed = data.u64(0);
    *compressed = data.u64(8);
    return;
  }
  std::uint64_t at = 0;
  // Only fields that hold the sentinel use up 8 bytes. If just the offset is 0xFFFFFFFF, its value
  // stands at byte 0 of the field, not at byte 16.
  for (std::uint64_t* value : {uncompressed, compressed, offset}) {
    if (value == nullptr || *value != k_max32) continue;
    if (!data.has(at, 8)) {
      problems->push_back(where + ": a field holds 0xFFFFFFFF but no ZIP64 value stands for it");
      return;
    }
    *value = data.u64(at);
    at += 8;
  }
}

// Searches backwards for a signature whose comment length leads exactly to the end of the archive.
// That second test passes over signature bytes that merely occur inside a comment or in data.
bool find_end_record(Bytes& in, std::uint64_t* at) {
  if (in.size() < k_end_fixed) return false;
  const std::uint64_t last = in.size() - k_end_fixed;
  // The record can begin no earlier than 65535 comment bytes before the last possible place, and
  // not before offset 0.
  const std::uint64_t first = last > k_max_comment ? last - k_max_comment : 0;
  // The comparison comes before the decrement, so `p` runs from `last` down to `first` inclusive
  // and the loop also ends properly when `first` is 0, where a test of p >= first would hold
  // forever.
  for (std::uint64_t p = last + 1; p-- > first;) {
    if (in.u32(p) == k_end_signature && p + k_end_fixed + in.u16(p + 20) == in.size()) {
      *at = p;
      return true;
    }
  }
  return false;
}

// Walks the headers one after another up to `end`. The next position follows from the current
// header's lengths, so the walk stops at the first broken header and keeps those read before it.
void read_central_directory(Bytes& in, std::uint64_t end, ZipArchive* zip) {
  std::uint64_t p = zip->directory_offset;
  while (p < end) {
    in.ok = true;
    const std::string where = "central header at " + std::to_string(p);
    // Once the 46 fixed bytes are known to be there, just the three variable parts below can still
    // run past the archive.
    if (in.u32(p) != k_central_signature || !in.has(p, k_central_fixed)) {
      zip->problems.push_back("no central header signature at offset " + std::to_string(p) +
                              " within the central directory");
      return;
    }
    CentralHeader h;
    h.offset = p;
    h.version_made_by = in.u16(p + 4);
    h.fields.version_needed = in.u16(p + 6);
    h.fields.flags = in.u16(p + 8);
    h.fields.method = in.u16(p + 10);
    h.fields.time = in.u16(p + 12);
    h.fields.date = in.u16(p + 14);
    h.fields.crc = in.u32(p + 16);
    h.fields.compressed_size = in.u32(p + 20);
    h.fields.uncompressed_size = in.u32(p + 24);
    const std::uint16_t name_length = in.u16(p + 28);
    const std::uint16_t extra_length = in.u16(p + 30);
    const std::uint16_t comment_length = in.u16(p + 32);
    h.disk_start = in.u16(p + 34);
    h.internal_attributes = in.u16(p + 36);
    h.external_attributes = in.u32(p + 38);
    h.local_offset = in.u32(p + 42);
    h.fields.name = in.str(p + k_central_fixed, name_length);
    h.extra = in.str(p + k_central_fixed + name_length, extra_length);
    h.comment = in.str(p + k_central_fixed + name_length + extra_length, comment_length);
    // With a name of 5 bytes and neither extra field nor comment, the next header begins 51 bytes
    // on.
    const std::uint64_t next = p + k_central_fixed + name_length + extra_length + comment_length;
    // Checked against the directory's end as well as the archive's, since a header could otherwise
    // reach into the end records without any read failing.
    if (!in.ok || next > end) {
      zip->problems.push_back(where + " runs past the end of the central directory");
      return;
    }
    // Done after the bounds check, so that the extra field is known to be whole. From here on the
    // sizes and the offset are the real 64-bit values.
    apply_zip64(h.extra, &h.fields.uncompressed_size, &h.fields.compressed_size, &h.local_offset,
                where, &zip->problems);
    // 0xFFFF is let through because it is the sentinel for a disk number held in the ZIP64 field.
    if (h.disk_start != 0 && h.disk_start != k_max16) {
      zip->problems.push_back(where + " names disk " + std::to_string(h.disk_start));
    }
    zip->centrals.push_back(std::move(h));
    p = next;
  }
}

// Reads the descriptor after an entry's data and returns its length, or 0 when it is not
// there or disagrees with the central header.
std::uint64_t read_descriptor(Bytes& in, std::uint64_t at, const CentralHeader& central,
                              LocalHeader* local) {
  std::uint64_t p = at;
  // The signature is optional, so the fields start at either 0 or 4 bytes in.
  if (in.u32(p) == k_descriptor_signature) p += 4;
  const std::uint32_t crc = in.u32(p);
  const ZipFields& want = central.fields;
  // Nothing in a descriptor tells how wide its sizes are, so the 4-byte form is tried against the
  // central header first and the 8-byte form second. The result is 12 or 20 bytes, plus 4 for a
  // signature.
  if (crc == want.crc && in.u32(p + 4) == want.compressed_size &&
      in.u32(p + 8) == want.uncompressed_size) {
    p += 12;
  } else if (crc == want.crc && in.u64(p + 4) == want.compressed_size &&
             in.u64(p + 12) == want.uncompressed_size) {
    p += 20;
  } else {
    return 0;
  }
  // Reads past the end yield zeros, which would match an empty entry with CRC 0 and sizes 0; the
  // flag rules that out.
  if (!in.ok) return 0;
  // Filling in the local header here lets compare_headers and compressed_bytes treat the entry
  // like one without a descriptor.
  local->fields.crc = want.crc;
  local->fields.compressed_size = want.compressed_size;
  local->fields.uncompressed_size = want.uncompressed_size;
  return p - at;
}

// Follows the chain from offset 0 to the central directory, each entry beginning where the one
// before it ends. Bytes before the first header or between entries therefore show up as a missing
// signature and end the walk.
void read_local_headers(Bytes& in, ZipArchive* zip) {
  // The pointers lead into zip->centrals, which must not grow while the map is in use; the loop
  // below adds to zip->locals alone. If two central headers name one offset, the later one is
  // found.
  std::map<std::uint64_t, const CentralHeader*> central_at;
  for (const CentralHeader& c : zip->centrals) central_at[c.local_offset] = &c;

  std::uint64_t p = 0;
  while (p < zip->directory_offset) {
    in.ok = true;
    const std::string where = "local header at " + std::to_string(p);
    if (in.u32(p) != k_local_signature || !in.has(p, k_local_fixed)) {
      zip->problems.push_back("no local header signature at offset " + std::to_string(p) +
                              ", where the " + (p == 0 ? "first" : "next") + " entry should begin");
      return;
    }
    LocalHeader h;
    h.offset = p;
    h.fields.version_needed = in.u16(p + 4);
    h.fields.flags = in.u16(p + 6);
    h.fields.method = in.u16(p + 8);
    h.fields.time = in.u16(p + 10);
    h.fields.date = in.u16(p + 12);
    h.fields.crc = in.u32(p + 14);
    h.fields.compressed_size = in.u32(p + 18);
    h.fields.uncompressed_size = in.u32(p + 22);
    const std::uint16_t name_length = in.u16(p + 26);
    const std::uint16_t extra_length = in.u16(p + 28);
    h.fields.name = in.str(p + k_local_fixed, name_length);
    h.extra = in.str(p + k_local_fixed + name_length, extra_length);
    h.data_offset = p + k_local_fixed + name_length + extra_length;
    if (!in.ok) {
      zip->problems.push_back(where + " runs past the end of the archive");
      return;
    }
    // The null offset selects the rules for local headers.
    apply_zip64(h.extra, &h.fields.uncompressed_size, &h.fields.compressed_size, nullptr, where,
                &zip->problems);

    // Holds for an entry whose local header gives its size; one with a descriptor has it worked
    // out anew below.
    std::uint64_t next = h.data_offset + h.fields.compressed_size;
    if (h.fields.flags & k_flag_descriptor) {
      // Only the central header says where such an entry's data ends.
      auto central = central_at.find(p);
      if (central == central_at.end()) {
        zip->problems.push_back(where + " has a data descriptor and no central header");
        return;
      }
      // The local header may hold zeros for the sizes, so the central header's compressed size
      // leads to the descriptor.
      next = h.data_offset + central->second->fields.compressed_size;
      const std::uint64_t length = read_descriptor(in, next, *central->second, &h);
      if (length == 0) {
        zip->problems.push_back(where +
                                ": no data descriptor that agrees with its central "
                                "header after its data");
        return;
      }
      h.has_descriptor = true;
      next += length;
    }
    // Ending exactly at the directory is right for the last entry; going beyond it would mean that
    // data and directory overlap.
    if (next > zip->directory_offset) {
      zip->problems.push_back(where + ": its data runs to " + std::to_string(next) +
                              ", past the central directory at " +
                              std::to_string(zip->directory_offset));
      return;
    }
    zip->locals.push_back(std::move(h));
    p = next;
  }
}

// Pairs each central header with the local header at the offset it names and compares the fields
// that both kinds hold. ZIP64 values and descriptors are resolved by now, so entries agree however
// their sizes were written. Extra fields are not compared.
void compare_headers(ZipArchive* zip) {
  std::map<std::uint64_t, std::size_t> local_at;
  for (std::size_t i = 0; i < zip->locals.size(); ++i) local_at[zip->locals[i].offset] = i;
  // Counts how often each local header is named. The last loop reports 0, an entry missing from
  // the directory, as well as 2 or more, an entry listed repeatedly.
  std::vector<int> named(zip->locals.size(), 0);
  for (const CentralHeader& c : zip->centrals) {
    const std::string where =
        "central header at " + std::to_string(c.offset) + " (" + c.fields.name + ")";
    auto local = local_at.find(c.local_offset);
    if (local == local_at.end()) {
      zip->problems.push_back(where + " names local offset " + std::to_string(c.local_offset) +
                              ", where no local header of the chain begins");
      // If the local walk stopped early, central headers for the entries after that point end up
      // here too, so one break can lead to several reports.
      continue;
    }
    ++named[local->second];
    const ZipFields& l = zip->locals[local->second].fields;
    const ZipFields& f = c.fields;
    auto differ = [&](const char* field, std::uint64_t central, std::uint64_t in_local) {
      if (central != in_local) {
        zip->problems.push_back(where + ": " + field + " " + hex(central) + ", local header says " +
                                hex(in_local));
      }
    };
    differ("version needed", f.version_needed, l.version_needed);
    differ("flags", f.flags, l.flags);
    differ("method", f.method, l.method);
    differ("time", f.time, l.time);
    differ("date", f.date, l.date);
    differ("CRC-32", f.crc, l.crc);
    differ("compressed size", f.compressed_size, l.compressed_size);
    differ("uncompressed size", f.uncompressed_size, l.uncompressed_size);
    if (f.name != l.name) zip->problems.push_back(where + ": local header's name is " + l.name);
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (named[i] != 1) {
      zip->problems.push_back("local header at " + std::to_string(zip->locals[i].offset) +
                              " is named by " + std::to_string(named[i]) + " central headers");
    }
  }
}

}  // namespace

// Returns what could be parsed together with the problems found. When the end records or the
// directory's place are wrong it returns early, since the later steps would start from a bad
// offset. An archive of just a 22-byte end record with zero fields passes with no entries and no
// problems.
ZipArchive read_zip(const std::string& bytes) {
  ZipArchive zip;
  Bytes in(bytes);
  std::uint64_t end = 0;
  if (!find_end_record(in, &end)) {
    zip.problems.push_back("no end of central directory record");
    return zip;
  }
  zip.end_record_offset = end;
  const std::uint16_t disk = in.u16(end + 4);
  const std::uint16_t directory_disk = in.u16(end + 6);
  const std::uint16_t on_disk = in.u16(end + 8);
  const std::uint16_t total = in.u16(end + 10);
  const std::uint32_t size = in.u32(end + 12);
  const std::uint32_t offset = in.u32(end + 16);
  // These are the classic record's values; a ZIP64 end record replaces them below.
  zip.entry_count = total;
  zip.directory_size = size;
  zip.directory_offset = offset;
  std::uint64_t directory_end = end;  // where the structure after the directory begins

  // ZIP64 is recognised by the locator right before the end record, not by sentinels in that
  // record.
  if (end >= k_locator_size && in.u32(end - k_locator_size) == k_zip64_locator_signature) {
    const std::uint64_t locator = end - k_locator_size;
    zip.zip64 = true;
    const std::uint64_t record = in.u64(locator + 8);
    if (in.u32(locator + 4) != 0 || in.u32(locator + 16) != 1) {
      zip.problems.push_back("ZIP64 locator names disk " + std::to_string(in.u32(locator + 4)) +
                             " of " + std::to_string(in.u32(locator + 16)));
    }
    if (in.u32(record) != k_zip64_end_signature || !in.has(record, k_zip64_end_fixed)) {
      zip.problems.push_back("no ZIP64 end record at offset " + std::to_string(record) +
                             ", where the locator points");
      return zip;
    }
    // The record's size field leaves out the signature and itself, 4 + 8 = 12 bytes: a plain
    // 56-byte record says 44.
    if (record + 12 + in.u64(record + 4) != locator) {
      zip.problems.push_back("ZIP64 end record at " + std::to_string(record) +
                             " does not end where its locator begins");
    }
    if (in.u32(record + 16) != 0 || in.u32(record + 20) != 0) {
      zip.problems.push_back("ZIP64 end record names another disk");
    }
    const std::uint64_t on_disk64 = in.u64(record + 24);
    const std::uint64_t total64 = in.u64(record + 32);
    const std::uint64_t size64 = in.u64(record + 40);
    const std::uint64_t offset64 = in.u64(record + 48);
    if (on_disk64 != total64) zip.problems.push_back("ZIP64 end record: entry counts differ");
    // A classic field may either repeat the ZIP64 value or hold its sentinel. With 70000 entries,
    // 65535 passes and 4464 is reported.
    auto classic = [&](const char* field, std::uint64_t value, std::uint64_t wide,
                       std::uint64_t sentinel) {
      if (value != wide && value != sentinel) {
        zip.problems.push_back(std::string("end record: ") + field + " " + std::to_string(value) +
                               ", ZIP64 end record says " + std::to_string(wide));
      }
    };
    classic("entries on this disk", on_disk, on_disk64, k_max16);
    classic("total entries", total, total64, k_max16);
    classic("directory size", size, size64, k_max32);
    classic("directory offset", offset, offset64, k_max32);
    zip.entry_count = total64;
    zip.directory_size = size64;
    zip.directory_offset = offset64;
    // With ZIP64 the directory is followed by this record, not by the classic end record.
    directory_end = record;
  } else {
    if (disk != 0 || directory_disk != 0) {
      zip.problems.push_back("end record names disk " + std::to_string(disk) + " and " +
                             std::to_string(directory_disk));
    }
    if (on_disk != total) zip.problems.push_back("end record: entry counts differ");
  }
  // Covers the reads made so far in one check, such as those through an offset taken from the
  // locator.
  if (!in.ok) {
    zip.problems.push_back("end records run past the end of the archive");
    return zip;
  }
  // The first test also guards the sum: an offset near 2^64 could wrap round and match
  // `directory_end` by chance. Once the offset is no greater than the end, just one size can
  // satisfy the second.
  if (zip.directory_offset > directory_end ||
      zip.directory_offset + zip.directory_size != directory_end) {
    zip.problems.push_back("central directory at " + std::to_string(zip.directory_offset) +
                           " of size " + std::to_string(zip.directory_size) +
                           " does not end at the end record, offset " +
                           std::to_string(directory_end));
    return zip;
  }
  read_central_directory(in, directory_end, &zip);
  // A directory walk that stopped early is reported here a second time, as a count that does not
  // match.
  if (zip.centrals.size() != zip.entry_count) {
    zip.problems.push_back("end record counts " + std::to_string(zip.entry_count) +
                           " entries, the central directory holds " +
                           std::to_string(zip.centrals.size()));
  }
  read_local_headers(in, &zip);
  compare_headers(&zip);
  return zip;
}

// Has the signature that GoogleTest looks up to print a value in a failed assertion.
void PrintTo(const ZipFields& f, std::ostream* os) {
  *os << "{name " << f.name << ", version needed " << hex(f.version_needed) << ", flags "
      << hex(f.flags) << ", method " << f.method << ", time " << hex(f.time) << ", date "
      << hex(f.date) << ", CRC-32 " << hex(f.crc) << ", compressed " << f.compressed_size
      << ", uncompressed " << f.uncompressed_size << "}";
}

// Returns a view into `archive_bytes`, which must outlive it. The size must be the resolved one,
// as read_zip leaves it.
std::string_view compressed_bytes(const std::string& archive_bytes, const LocalHeader& entry) {
  const std::string_view all(archive_bytes);
  // substr throws for a start beyond the end, but clips a length that runs past it.
  if (entry.data_offset > all.size()) return {};
  return all.substr(entry.data_offset, entry.fields.compressed_size);
}

bool ascii_iequal(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return false;
  // Folds the letters a to z alone, whatever the locale, so bytes of UTF-8 names outside ASCII
  // must match exactly.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (upper(x[i]) != upper(y[i])) return false;
  }
  return true;
}

// Looks for an input entry behind each output entry: same name but for ASCII case, same header
// fields and identical compressed bytes. An empty result means that one was found for each and
// that the three archives parsed without problems. Input entries absent from the output are not
// reported, and extra fields are not compared.
std::vector<std::string> check_copied_verbatim(const std::string& output,
                                               const std::string& input_a,
                                               const std::string& input_b) {
  std::vector<std::string> problems;
  const ZipArchive out = read_zip(output);
  const ZipArchive a = read_zip(input_a);
  const ZipArchive b = read_zip(input_b);
  // Problems in the archives themselves are listed first, with a label, and the comparison still
  // runs on the entries that could be read.
  for (const auto& [label, zip] : {std::pair<const char*, const ZipArchive*>{"output", &out},
                                   {"input A", &a},
                                   {"input B", &b}}) {
    for (const std::string& p : zip->problems) problems.push_back(std::string(label) + ": " + p);
  }

  for (const LocalHeader& o : out.locals) {
    const std::string_view data = compressed_bytes(output, o);
    bool copied = false;
    std::string near_miss;
    for (const auto& [label, zip, bytes] :
         {std::tuple<const char*, const ZipArchive*, const std::string*>{"A", &a, &input_a},
          {"B", &b, &input_b}}) {
      for (const LocalHeader& i : zip->locals) {
        // A copy carries the entry's sizes in its local header, where the input may have given
        // them in a data descriptor, and says it needs 4.5 when they take 64 bits.
        ZipFields same_name = i.fields;
        // Takes over the output's spelling of the name, so that the whole-struct comparison below
        // does not fail on case; the name is compared separately.
        same_name.name = o.fields.name;
        same_name.flags &= static_cast<std::uint16_t>(~k_flag_descriptor);
        if ((same_name.compressed_size >= k_max32 || same_name.uncompressed_size >= k_max32) &&
            same_name.version_needed < 45) {
          same_name.version_needed = 45;
        }
        // Entries that differ in name, CRC-32 or sizes are no candidates at all; past this point a
        // mismatch is worth describing.
        if (!ascii_iequal(i.fields.name, o.fields.name) || i.fields.crc != o.fields.crc ||
            i.fields.compressed_size != o.fields.compressed_size ||
            i.fields.uncompressed_size != o.fields.uncompressed_size) {
          continue;
        }
        const std::string at = std::string(label) + "'s entry at " + std::to_string(i.offset);
        if (same_name != o.fields) {
          // Later near misses overwrite earlier ones, and the text is used only if no input entry
          // turns out to be a true copy.
          near_miss = at + " has the same name, CRC-32 and sizes but other header fields";
        } else if (compressed_bytes(*bytes, i) != data) {
          near_miss = at + " has the same header fields but other compressed bytes";
        } else {
          copied = true;
        }
      }
    }
    if (!copied) {
      problems.push_back(
          "output entry " + o.fields.name + " at " + std::to_string(o.offset) +
          " is no copy of an input entry" +
          (near_miss.empty() ? " (none has its name, CRC-32 and sizes)" : ": " + near_miss));
    }
  }
  return problems;
}

}  // namespace kiv_test
