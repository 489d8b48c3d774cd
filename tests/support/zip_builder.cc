/*
 * Writes ZIP archives field by field from ZipEntry descriptions, so that tests can state header
 * values directly, and works out the bytes kiv is expected to write for the same entries. The
 * entry makers fill in data, CRC and sizes; build_zip then lays down the local entries, notes
 * where each begins, and points the central headers and the end record at those places. The
 * expected_* functions first rewrite the entries to the form kiv gives them and then go through
 * build_zip too, so inputs and expectations share one serialiser. No state is kept between calls.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include <ctime>
#include <stdexcept>

namespace kiv_test {

// Low byte first, as ZIP stores numbers: 0x4b50 becomes 50 4b, the letters "PK" that begin the
// signatures.
void put_u16(std::string* out, std::uint16_t value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string* out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value & 0xffff));
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

std::uint16_t get_u16(const std::string& bytes, std::size_t offset) {
  // The casts to unsigned char stop a byte such as 0xFF from being sign-extended and setting the
  // upper bits. at() throws std::out_of_range when the offset lies past the end.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(offset)) |
                                    (static_cast<unsigned char>(bytes.at(offset + 1)) << 8));
}

std::uint32_t get_u32(const std::string& bytes, std::size_t offset) {
  // The upper half is widened before the shift; as a promoted int, 0x8000 or more shifted by 16
  // would reach the sign bit.
  return get_u16(bytes, offset) | (static_cast<std::uint32_t>(get_u16(bytes, offset + 2)) << 16);
}

void put_u64(std::string* out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value & 0xffffffff));
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
}

std::uint64_t get_u64(const std::string& bytes, std::size_t offset) {
  return get_u32(bytes, offset) | (static_cast<std::uint64_t>(get_u32(bytes, offset + 4)) << 32);
}

std::string numbered(const std::string& prefix, int i, int width) {
  const std::string digits = std::to_string(i);
  // Sizes are compared before subtracting because the difference is unsigned and would wrap.
  // numbered("f", 7, 3) gives "f007", while 1234 at width 3 stays whole.
  const std::size_t padding = digits.size() < static_cast<std::size_t>(width)
                                  ? static_cast<std::size_t>(width) - digits.size()
                                  : 0;
  return prefix + std::string(padding, '0') + digits;
}

std::uint32_t crc32_of(const std::string& bytes) {
  return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                          reinterpret_cast<const Bytef*>(bytes.data()),
                                          static_cast<uInt>(bytes.size())));
}

ZipEntry stored_entry(const std::string& name, const std::string& content) {
  ZipEntry entry;
  entry.name = name;
  entry.data = content;
  entry.content = content;
  entry.version_needed = 10;
  entry.method = 0;
  entry.crc = crc32_of(content);
  entry.compressed_size = static_cast<std::uint32_t>(content.size());
  entry.uncompressed_size = static_cast<std::uint32_t>(content.size());
  return entry;
}

ZipEntry deflated_entry(const std::string& name, const std::string& content, int level) {
  // Window bits of -15 select a raw deflate stream, without zlib's header and trailer, as ZIP
  // method 8 requires.
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound leaves room for the worst case, so one call with Z_FINISH must end the stream;
  // another result is an error, not a request for more space.
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  deflateEnd(&stream);

  // The CRC and uncompressed size come from the original content, so only the fields that describe
  // the compressed form are replaced below.
  ZipEntry entry = stored_entry(name, content);
  entry.version_needed = 20;
  entry.method = 8;
  entry.data = out;
  entry.compressed_size = static_cast<std::uint32_t>(out.size());
  return entry;
}

// The data is only filler of the stated compressed size, and the CRC and uncompressed size are
// taken on trust, so header values can be tested without matching content. `content` is not filled
// in.
ZipEntry raw_entry(const std::string& name, std::uint32_t compressed_size,
                   std::uint32_t uncompressed_size, std::uint32_t crc) {
  ZipEntry entry;
  entry.name = name;
  entry.data = std::string(compressed_size, 'x');
  entry.method = 8;
  entry.crc = crc;
  entry.compressed_size = compressed_size;
  entry.uncompressed_size = uncompressed_size;
  return entry;
}

namespace {

// Version needed through name length: the 24 bytes local and central headers share.
void put_shared_fields(std::string* out, const ZipEntry& e) {
  // The extra length that follows in both headers is left to the caller, because an entry's local
  // and central extra fields can differ.
  put_u16(out, e.version_needed);
  put_u16(out, e.flags);
  put_u16(out, e.method);
  put_u16(out, e.time);
  put_u16(out, e.date);
  put_u32(out, e.crc);
  put_u32(out, e.compressed_size);
  put_u32(out, e.uncompressed_size);
  put_u16(out, static_cast<std::uint16_t>(e.name.size()));
}

// The fixed part is 46 bytes, with the local header's offset at byte 42, where central_of in
// two_way_archives.cc patches it.
void put_central_header(std::string* out, const ZipEntry& e, std::uint32_t local_offset) {
  put_u32(out, 0x02014b50);
  put_u16(out, e.version_made_by);
  put_shared_fields(out, e);
  put_u16(out, static_cast<std::uint16_t>(e.central_extra.size()));
  put_u16(out, static_cast<std::uint16_t>(e.comment.size()));
  put_u16(out, 0);  // disk
  put_u16(out, e.internal_attributes);
  put_u32(out, e.external_attributes);
  put_u32(out, local_offset);
  out->append(e.name);
  out->append(e.central_extra);
  out->append(e.comment);
}

// Without a comment the record is 22 bytes, with the directory's offset at byte 16. Larger values
// are cut to their field's width: 65536 entries are recorded as 0.
void put_end_record(std::string* out, std::size_t count, std::size_t cd_size, std::size_t cd_offset,
                    const std::string& comment = {}) {
  put_u32(out, 0x06054b50);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(count));
  put_u16(out, static_cast<std::uint16_t>(count));
  put_u32(out, static_cast<std::uint32_t>(cd_size));
  put_u32(out, static_cast<std::uint32_t>(cd_offset));
  put_u16(out, static_cast<std::uint16_t>(comment.size()));
  out->append(comment);
}

}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout,
                      std::vector<std::uint64_t>* local_offsets) {
  std::string out = layout.prefix;
  std::vector<std::uint32_t> offsets;
  for (const ZipEntry& e : entries) {
    // Offsets count from the start of the output, so they include the prefix. The caller's
    // `local_offsets` is appended to, not cleared.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    if (local_offsets != nullptr) local_offsets->push_back(out.size());
    put_u32(&out, 0x04034b50);
    // Changes for the local header go into a copy; the descriptor and the central header still use
    // the real values in `e`.
    ZipEntry local = e;
    if (e.descriptor != Descriptor::None && !e.local_sizes) {
      local.crc = 0;
      local.compressed_size = 0;
      local.uncompressed_size = 0;
    }
    // The ZIP64 field holds 16 bytes, uncompressed size before compressed, each as a low and a
    // zero high half. It must be built before the 32-bit sizes become sentinels, and carries zeros
    // if a descriptor has just cleared them.
    if (e.zip64_local) {
      std::string field;
      put_u16(&field, 0x0001);
      put_u16(&field, 16);
      put_u32(&field, local.uncompressed_size);
      put_u32(&field, 0);
      put_u32(&field, local.compressed_size);
      put_u32(&field, 0);
      local.extra = field + e.extra;
      local.compressed_size = 0xFFFFFFFF;
      local.uncompressed_size = 0xFFFFFFFF;
    }
    put_shared_fields(&out, local);
    put_u16(&out, static_cast<std::uint16_t>(local.extra.size()));
    out.append(e.name);
    out.append(local.extra);
    out.append(e.data);
    // The descriptor takes 12 bytes, plus 4 with a signature and 8 with 64-bit sizes, so 12 to 24.
    if (e.descriptor != Descriptor::None) {
      if (e.descriptor == Descriptor::Signed) put_u32(&out, 0x08074b50);
      put_u32(&out, e.crc);
      put_u32(&out, e.compressed_size);
      if (e.descriptor_64) put_u32(&out, 0);
      put_u32(&out, e.uncompressed_size);
      if (e.descriptor_64) put_u32(&out, 0);
    }
  }
  if (layout.central_directory) {
    const std::size_t cd_offset = out.size();
    for (std::size_t k = 0; k < entries.size(); ++k) {
      // Only the order of the central headers is reversed; each keeps the offset of its own local
      // entry.
      const std::size_t i = layout.reverse_directory ? entries.size() - 1 - k : k;
      put_central_header(&out, entries[i], offsets[i]);
    }
    put_end_record(&out, entries.size(), out.size() - cd_offset, cd_offset, layout.comment);
  } else if (layout.end_record) {
    // With no directory, the end record still counts the entries but gives a directory of size 0
    // at its own position.
    put_end_record(&out, entries.size(), 0, out.size());
  }
  return out;
}

// Sets flag bit 3 and the descriptor together, since build_zip reads only the descriptor and
// copies the flags unchanged.
ZipEntry streamed(ZipEntry entry, Descriptor descriptor) {
  entry.flags |= 0x0008;
  entry.descriptor = descriptor;
  return entry;
}

std::string metadata_fields(const std::string& extra) {
  // Neither 0x0001 nor 0xD935 is listed, so ZIP64 fields and earlier alignment fields are dropped
  // from the expected output.
  static const std::uint16_t ids[] = {0x5455, 0x7875, 0x7855, 0x5855,
                                      0x000a, 0x7075, 0x6375, 0xCAFE};
  std::string kept;
  std::size_t at = 0;
  while (at < extra.size()) {
    // Zero bytes to the end that parse as no field pad after the fields, as zipalign pads.
    if (extra.find_first_not_of('\0', at) == std::string::npos &&
        (extra.size() - at < 4 || get_u16(extra, at) == 0)) {
      break;
    }
    // A malformed tail discards everything, including the good fields already gathered.
    if (extra.size() - at < 4) return {};
    const std::size_t length = 4 + get_u16(extra, at + 2);
    if (length > extra.size() - at) return {};
    const std::uint16_t id = get_u16(extra, at);
    for (const std::uint16_t known : ids) {
      if (id == known) kept += extra.substr(at, length);
    }
    at += length;
  }
  return kept;
}

// Name, data, method, flags, CRC and sizes stay those of `copy`; times, attributes, extra fields
// and comment come from `file`.
ZipEntry carried(const ZipEntry& copy, const ZipEntry& file) {
  ZipEntry e = copy;
  e.time = file.time;
  e.date = file.date;
  e.extra = file.extra;
  e.version_made_by = file.version_made_by;
  e.internal_attributes = file.internal_attributes;
  e.external_attributes = file.external_attributes;
  e.central_extra = file.central_extra;
  e.comment = file.comment;
  return e;
}

namespace {

// The entries as kiv writes them, before any alignment field: see expected_output.
std::vector<ZipEntry> written_entries(const std::vector<ZipEntry>& entries) {
  std::vector<ZipEntry> written = entries;
  for (ZipEntry& e : written) {
    e.extra = metadata_fields(e.extra);
    e.central_extra = metadata_fields(e.central_extra);
    // The password check of an entry encrypted under bit 3 depends on the bit.
    if ((e.flags & 0x0009) == 0x0009) {
      // build_zip then writes the real CRC and sizes in the local header and repeats them in a
      // signed descriptor.
      e.descriptor = Descriptor::Signed;
      e.local_sizes = true;
    } else {
      // Bit and descriptor go together, so that the local header carries the real CRC and sizes:
      // flags 0x0808 become 0x0800.
      e.flags &= static_cast<std::uint16_t>(~0x0008);
      e.descriptor = Descriptor::None;
    }
    e.descriptor_64 = false;
    e.zip64_local = false;
    const unsigned version = e.version_made_by & 0xFF;
    // The low byte of "made by" is raised to at least the version needed, capped at 0xFF, and the
    // high byte is kept: 0x0314 with 45 needed becomes 0x032D.
    const unsigned needed = e.version_needed < 0xFF ? e.version_needed : 0xFF;
    e.version_made_by = static_cast<std::uint16_t>((e.version_made_by & 0xFF00) |
                                                   (needed > version ? needed : version));
  }
  return written;
}

}  // namespace

std::string expected_output(const std::vector<ZipEntry>& entries, const std::string& comment) {
  ZipLayout layout;
  layout.comment = comment;
  return build_zip(written_entries(entries), layout);
}

std::string expected_aligned_output(const std::vector<ZipEntry>& entries,
                                    const std::vector<std::uint16_t>& boundaries,
                                    const std::string& prefix) {
  std::vector<ZipEntry> written = written_entries(entries);
  ZipLayout locals_only;
  locals_only.central_directory = false;
  locals_only.end_record = false;
  std::uint64_t offset = prefix.size();
  for (std::size_t i = 0; i < written.size(); ++i) {
    ZipEntry& e = written[i];
    // Entries beyond the end of `boundaries` get 0, which means no alignment field.
    const std::uint16_t boundary = i < boundaries.size() ? boundaries[i] : 0;
    if (boundary != 0) {
      // Where the data would begin with the smallest alignment field: 30 fixed header bytes, name,
      // extra, and 6 for id, length and boundary. At offset 0 with "a.txt", no extra and boundary
      // 4 that is 41, so the field grows to 9 bytes and the data begins at 44. The outer modulo
      // adds nothing when the place is already aligned.
      const std::uint64_t least_end = offset + 30 + e.name.size() + e.extra.size() + 6;
      const std::size_t padding = 6 + (boundary - least_end % boundary) % boundary;
      put_u16(&e.extra, 0xD935);
      put_u16(&e.extra, static_cast<std::uint16_t>(padding - 4));
      put_u16(&e.extra, boundary);
      e.extra.append(padding - 6, '\0');
    }
    // Measured after the field is added, since its length moves each later entry.
    offset += build_zip({e}, locals_only).size();
  }
  ZipLayout layout;
  layout.prefix = prefix;
  return build_zip(written, layout);
}

std::string record_of(const ZipEntry& e) {
  std::string r;
  // The record holds the extra field's length but not its bytes.
  put_shared_fields(&r, e);
  put_u16(&r, static_cast<std::uint16_t>(e.extra.size()));
  r += e.name;
  r.push_back('\0');
  r.push_back('\0');  // tail flags: no 64-bit sizes, no metadata block
  return r;
}

std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const ZipEntry& e : entries) names.push_back(e.name);
  return names;
}

// Overwrites in place, so other offsets stay valid as long as both bytes lie inside the archive.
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
  // Each line carries its own offset, and the last is cut to fit: text_of(10, "b") gives "b 0", "b
  // 4" and then "b ".
  text.resize(length);
  return text;
}

// Takes the DOS time in the low half and the date in the high half, read as UTC: 0x00210000 is 1
// January 1980, 315532800 seconds.
bool reference_seconds(std::uint32_t time_date, std::int64_t* seconds) {
  std::tm fields{};
  fields.tm_sec = static_cast<int>(time_date & 0x1F) * 2;
  fields.tm_min = static_cast<int>((time_date >> 5) & 0x3F);
  fields.tm_hour = static_cast<int>((time_date >> 11) & 0x1F);
  fields.tm_mday = static_cast<int>((time_date >> 16) & 0x1F);
  fields.tm_mon = static_cast<int>((time_date >> 21) & 0x0F) - 1;
  fields.tm_year = 80 + static_cast<int>(time_date >> 25);
  std::tm normalised = fields;
  // timegm rolls impossible fields over, turning 30 February into a day in March, so a changed
  // field shows that the date does not exist. `seconds` is then left untouched.
  const std::time_t t = timegm(&normalised);
  if (normalised.tm_sec != fields.tm_sec || normalised.tm_min != fields.tm_min ||
      normalised.tm_hour != fields.tm_hour || normalised.tm_mday != fields.tm_mday ||
      normalised.tm_mon != fields.tm_mon || normalised.tm_year != fields.tm_year) {
    return false;
  }
  *seconds = static_cast<std::int64_t>(t);
  return true;
}

}  // namespace kiv_test
