// One fuzz case of kiv and the checks every run of it must pass, shared by the fuzz driver and
// the regression test that replays what the fuzzer found.
//
// A case is one byte string: a switch byte, a scale byte, A's length as a little-endian 16-bit
// number, A's bytes, then B's bytes (the rest). A length beyond the end takes everything. The
// run happens in a directory of its own with the relative names a.zip, b.zip and (three-name
// form) out.zip.
//
// Under /t (the scale byte's top bit) the checks decode every copy the output is to hold, with
// decoders of their own over the whole copy in memory (decode_copy), and follow which copy
// must be written or whether the run must fail.
//
// The checks rest on a reader of their own (read_archive): it reads an input the way kiv must
// read it and says whether kiv must refuse it, and from the entries of A and B it follows what
// the output must hold, entry by entry, byte by byte. Only the choice among B's copies that
// are equally small is left open.
//
// Header-only so that both programs take it without any build glue.

#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
// Frame headers and buffer sizes, for a Zstandard frame's memory.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "zip_format.h"

namespace kiv_fuzz {

namespace detail {

inline bool has(const std::string& s, std::size_t at, std::size_t length) {
  return at <= s.size() && length <= s.size() - at;
}
inline std::uint32_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}
inline std::uint32_t u32(const std::string& s, std::size_t at) {
  return u16(s, at) | (u16(s, at + 2) << 16);
}
inline std::uint64_t u64(const std::string& s, std::size_t at) {
  return u32(s, at) | (static_cast<std::uint64_t>(u32(s, at + 4)) << 32);
}
inline void put16(std::string* s, std::uint64_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string* s, std::uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
inline void put64(std::string* s, std::uint64_t v) {
  put32(s, v & 0xFFFFFFFFu);
  put32(s, v >> 32);
}
inline void set32(std::string* s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void set64(std::string* s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint32_t k_local_signature = zip::k_local_header_signature;
constexpr std::uint32_t k_central_signature = zip::k_central_header_signature;
constexpr std::uint32_t k_end_signature = zip::k_end_record_signature;
constexpr std::uint32_t k_zip64_end_signature = zip::k_zip64_end_record_signature;
constexpr std::uint32_t k_zip64_locator_signature = zip::k_zip64_locator_signature;
constexpr std::uint32_t k_descriptor_signature = zip::k_data_descriptor_signature;
constexpr std::uint64_t k_sentinel = 0xFFFFFFFFu;

// The extra fields that describe the file rather than its stored bytes (times, owners,
// Unicode names and comments, the jar marker): the only ones an output carries.
constexpr std::uint16_t k_metadata_ids[] = {0x5455, 0x7875, 0x7855, 0x5855,
                                            0x000a, 0x7075, 0x6375, 0xCAFE};

// The metadata fields of an extra field area, whole and in their order; none when a field
// runs past the area, since then nothing says where any field ends. Zero bytes that run to the
// area's end and parse as no field are padding (an aligning tool's), after the fields.
inline std::string metadata_fields(const std::string& area) {
  std::string kept;
  std::size_t at = 0;
  while (at < area.size()) {
    if (area.find_first_not_of('\0', at) == std::string::npos &&
        (!has(area, at, 4) || u16(area, at) == 0)) {
      break;
    }
    if (!has(area, at, 4) || !has(area, at + 4, u16(area, at + 2))) return "";
    const std::size_t length = 4 + u16(area, at + 2);
    const std::uint32_t id = u16(area, at);
    if (std::find(std::begin(k_metadata_ids), std::end(k_metadata_ids), id) !=
        std::end(k_metadata_ids)) {
      kept.append(area, at, length);
    }
    at += length;
  }
  return kept;
}

// Where the data of the first field with `id` begins in an extra field area, looking no
// further than a field that runs past the area; npos when there is none.
inline std::size_t find_field(const std::string& area, std::uint32_t id, std::size_t* length) {
  std::size_t at = 0;
  while (has(area, at, 4) && has(area, at + 4, u16(area, at + 2))) {
    if (u16(area, at) == id) {
      *length = u16(area, at + 2);
      return at + 4;
    }
    at += 4 + u16(area, at + 2);
  }
  return std::string::npos;
}

// What a file carries besides its stored copy: its host and version, attributes, comment and
// metadata fields from its central header (those of an MS-DOS file with no attributes but the
// archive bit when it has no usable one), and the metadata fields of its local header.
struct FileMetadata {
  std::uint32_t made_by = 20, internal = 0, external = 0x20;
  std::string comment, local_fields, central_fields;
};

// One central header of an input, ZIP64 values in place.
struct CentralHeader {
  std::size_t at = 0;      // where it begins in the input
  std::size_t length = 0;  // 46 + name + extra + comment
  std::uint32_t made_by = 0, flags = 0, method = 0, internal = 0, external = 0, crc = 0;
  std::uint64_t csize = 0, usize = 0, offset = 0;
  // Where each of the three values stands in the input (the 32-bit field or its ZIP64 value)
  // and whether it takes 8 bytes there; scale_archive rewrites them.
  std::size_t csize_at = 0, usize_at = 0, offset_at = 0;
  bool csize_64 = false, usize_64 = false, offset_64 = false;
  std::string name, extra, comment;
};

// One entry of an input as kiv must read it: the fields of its local header with the real
// CRC-32 and sizes (from a ZIP64 field or, for flag bit 3, the central header), its name,
// local extra field and stored data, and the central header it is paired with.
struct InputEntry {
  std::size_t header_at = 0;      // where its local header begins
  std::size_t header_length = 0;  // 30 + name + extra
  std::uint32_t version_needed = 0, flags = 0, method = 0, time_date = 0, crc = 0;
  std::uint64_t csize = 0, usize = 0;
  std::string name, local_extra, data;
  int central = -1;                // index of its usable central header in `directory`, or -1
  std::size_t local_sizes_at = 0;  // where its sizes stand: 18 into the header, or a ZIP64 field
  bool local_sizes_64 = false;
  std::size_t descriptor_length = 0;  // 0 without a data descriptor
  bool descriptor_signed = false;
  bool descriptor_64 = false;
  FileMetadata metadata;
};

// How the walk over the local headers from offset 0 ended: inputs without an end record are
// read that way.
enum class Stop { EndOfFile, CentralHeader, EndRecord, Refused };

struct InputArchive {
  std::vector<InputEntry> entries;       // in the order kiv takes them, as far as it reads them
  std::vector<CentralHeader> directory;  // in directory order, as far as they parse
  std::string refusal;                   // why kiv must refuse the input; "" if it must not
  // What kiv prints then, "%s" standing for the input's path; "" where the harness does not
  // say which message comes (the walk of an input without an end record, whose messages are
  // older than this reader).
  std::string message;
  bool end_record = false;
  bool zip64_end = false;
  std::string comment;  // the archive comment, as far as the file holds it
  // With an end record: the directory is the list of entries.
  std::uint64_t shift = 0;       // how much later than given every offset is read
  std::size_t directory_at = 0;  // where the directory begins in the file
  std::size_t entries_at = 0;    // where the first entry begins (the directory when none)
  std::string prefix;            // the bytes before it an output of this A begins with
  // How its entries lie: an entry named AndroidManifest.xml makes it an Android package; it
  // is aligned when every stored entry with data starts it at a multiple of 4 and one of them
  // is padded (an alignment field, or zero bytes after its last extra field) or there are four.
  bool package = false;
  bool aligned = false;
  // Without one, how the walk ended.
  Stop stop = Stop::EndOfFile;
  std::size_t stopped_at = 0;  // where the walk stopped (or the refused header)
};

inline std::string at_offset(const char* what, std::size_t at) {
  return std::string(what) + " at offset " + std::to_string(at);
}

constexpr char k_damaged[] = "Corrupt ZIP file %s: its central directory is damaged\n";
constexpr char k_disagree[] =
    "Corrupt ZIP file %s: its local headers and its central directory disagree\n";

// A message about the entry whose local header is at `at`.
inline std::string entry_message(const char* what, std::uint64_t at, const char* why) {
  return std::string(what) + " in %s at offset " + std::to_string(at) + ": " + why + "\n";
}

// The fixed fields of the local header at `at` (30 bytes inside `s`) into `e`.
inline void read_local_fixed(const std::string& s, std::size_t at, InputEntry* e) {
  e->header_at = at;
  e->version_needed = u16(s, at + 4);
  e->flags = u16(s, at + 6);
  e->method = u16(s, at + 8);
  e->time_date = u32(s, at + 10);
  e->crc = u32(s, at + 14);
  e->csize = u32(s, at + 18);
  e->usize = u32(s, at + 22);
  e->local_sizes_at = at + 18;
}

// Name and extra field of the local header at e->header_at (both inside `s`) into `e`, and
// its sizes from its ZIP64 field when a 32-bit one holds the sentinel and the field gives both.
inline void read_local_rest(const std::string& s, InputEntry* e) {
  const std::size_t at = e->header_at;
  const std::size_t n = u16(s, at + 26), extra = u16(s, at + 28);
  e->header_length = 30 + n + extra;
  e->name = s.substr(at + 30, n);
  e->local_extra = s.substr(at + 30 + n, extra);
  std::size_t zip64_length = 0;
  const std::size_t zip64 = find_field(e->local_extra, 1, &zip64_length);
  if ((e->csize == k_sentinel || e->usize == k_sentinel) && zip64 != std::string::npos &&
      zip64_length >= 16) {
    e->usize = u64(e->local_extra, zip64);
    e->csize = u64(e->local_extra, zip64 + 8);
    e->local_sizes_at = at + 30 + n + zip64;
    e->local_sizes_64 = true;
  }
}

// Finds at `next` the data descriptor of `e` that holds its CRC-32 and sizes: the width the
// local header announces (8-byte sizes with a ZIP64 field) first, then the other; with the
// signature first, then without. False when there is none.
inline bool find_descriptor(const std::string& s, std::size_t next, InputEntry* e) {
  std::size_t unused = 0;
  const bool wide_first = find_field(e->local_extra, 1, &unused) != std::string::npos;
  for (const bool wide : {wide_first, !wide_first}) {
    for (const bool signed_form : {true, false}) {
      const std::size_t width = wide ? 8 : 4;
      const std::size_t length = (signed_form ? 4 : 0) + 4 + 2 * width;
      if (!has(s, next, length)) continue;
      if (signed_form && u32(s, next) != k_descriptor_signature) continue;
      const std::size_t p = next + (signed_form ? 4 : 0);
      const std::uint64_t csize = wide ? u64(s, p + 4) : u32(s, p + 4);
      const std::uint64_t usize = wide ? u64(s, p + 12) : u32(s, p + 8);
      if (u32(s, p) == e->crc && csize == e->csize && usize == e->usize) {
        e->descriptor_length = length;
        e->descriptor_signed = signed_form;
        e->descriptor_64 = wide;
        return true;
      }
    }
  }
  return false;
}

// The end record: the last one in the final 22 + 65535 bytes whose comment reaches the end of
// the file, else the last one there; npos when there is none.
inline std::size_t find_end_record(const std::string& s) {
  const std::size_t size = s.size();
  if (size < 22) return std::string::npos;
  const std::size_t first = size - std::min<std::size_t>(size, 22 + 0xFFFF);
  std::size_t found = std::string::npos;
  for (std::size_t at = size - 22 + 1; at-- > first;) {
    if (u32(s, at) != k_end_signature) continue;
    if (found == std::string::npos) found = at;
    if (at + 22 + u16(s, at + 20) == size) return at;
  }
  return found;
}

// The walk of an input without an end record: local header after local header from offset 0,
// until the end of the file, a central header, or an end record before any entry.
inline void read_walk(const std::string& s, InputArchive* in) {
  const std::size_t size = s.size();
  const auto refuse = [in](std::size_t at, const std::string& why) {
    in->stop = Stop::Refused;
    in->stopped_at = at;
    in->refusal = why;
  };
  std::size_t at = 0;
  for (;;) {
    if (!has(s, at, 4)) {
      in->stop = Stop::EndOfFile;
      break;
    }
    const std::uint32_t signature = u32(s, at);
    if (signature == k_central_signature) {
      in->stop = Stop::CentralHeader;
      break;
    }
    if (signature == k_end_signature && in->entries.empty()) {
      in->stop = Stop::EndRecord;
      break;
    }
    if (signature != k_local_signature) return refuse(at, at_offset("invalid signature", at));
    if (!has(s, at, 30)) return refuse(at, at_offset("local header cut short", at));
    InputEntry e;
    read_local_fixed(s, at, &e);
    if ((e.flags & 0x40) != 0) return refuse(at, at_offset("strong encryption", at));
    if (e.method == 99) return refuse(at, at_offset("AES entry", at));
    const std::size_t n = u16(s, at + 26), extra = u16(s, at + 28);
    if (n == 0) return refuse(at, at_offset("empty name", at));
    if (!has(s, at + 30, n + extra)) return refuse(at, at_offset("name or extra cut short", at));
    read_local_rest(s, &e);
    // Without a directory nothing gives the sizes that follow the data.
    if ((e.flags & 0x08) != 0) {
      return refuse(at, at_offset("data descriptor without central sizes", at));
    }
    if (e.method == 0 && (e.flags & 0x01) == 0 && e.csize != e.usize) {
      return refuse(at, at_offset("stored entry whose sizes differ", at));
    }
    const std::size_t data_at = at + e.header_length;
    if (e.csize > size - data_at) return refuse(at, at_offset("data past the end", at));
    e.data = s.substr(data_at, e.csize);
    e.metadata.local_fields = metadata_fields(e.local_extra);
    at = data_at + e.csize;
    in->entries.push_back(std::move(e));
  }
  in->stopped_at = at;
}

// One central header at `h`, whole before the directory's end, ZIP64 values in place: each
// member holding the sentinel takes the next 8 bytes of the ZIP64 field, in the order
// uncompressed size, compressed size, offset; one the field does not give keeps the sentinel.
inline CentralHeader read_central(const std::string& s, std::size_t h) {
  CentralHeader c;
  c.at = h;
  const std::size_t n = u16(s, h + 28), extra = u16(s, h + 30), comment = u16(s, h + 32);
  c.length = 46 + n + extra + comment;
  c.made_by = u16(s, h + 4);
  c.flags = u16(s, h + 8);
  c.method = u16(s, h + 10);
  c.crc = u32(s, h + 16);
  c.csize = u32(s, h + 20);
  c.usize = u32(s, h + 24);
  c.internal = u16(s, h + 36);
  c.external = u32(s, h + 38);
  c.offset = u32(s, h + 42);
  c.csize_at = h + 20;
  c.usize_at = h + 24;
  c.offset_at = h + 42;
  c.name = s.substr(h + 46, n);
  c.extra = s.substr(h + 46 + n, extra);
  c.comment = s.substr(h + 46 + n + extra, comment);
  std::size_t field_length = 0;
  const std::size_t field = find_field(c.extra, 1, &field_length);
  std::size_t used = 0;
  const struct {
    std::uint64_t* value;
    std::size_t* where;
    bool* wide;
  } members[] = {{&c.usize, &c.usize_at, &c.usize_64},
                 {&c.csize, &c.csize_at, &c.csize_64},
                 {&c.offset, &c.offset_at, &c.offset_64}};
  for (const auto& m : members) {
    if (*m.value != k_sentinel) continue;
    if (field == std::string::npos || field_length - used < 8) break;
    *m.value = u64(c.extra, field + used);
    *m.where = h + 46 + n + field + used;
    *m.wide = true;
    used += 8;
  }
  return c;
}

// The name a header gives its file into `given`: the UTF-8 name of its Unicode path field
// (0x7075: version, CRC-32 of the name bytes, name) when the fields of its extra field, as far
// as they end within it, hold exactly one whose CRC-32 matches `name`, else `name`. False when
// they hold two or more, which readers choose among differently.
inline bool given_name(const std::string& name, const std::string& extra, std::string* given) {
  std::size_t at = 0, field = std::string::npos, length = 0;
  int fields = 0;
  while (has(extra, at, 4) && has(extra, at + 4, u16(extra, at + 2))) {
    if (u16(extra, at) == 0x7075) {
      ++fields;
      field = at + 4;
      length = u16(extra, at + 2);
    }
    at += 4 + u16(extra, at + 2);
  }
  if (fields > 1) return false;
  *given = name;
  const uLong name_crc =
      crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
  if (fields == 1 && length >= 5 && u32(extra, field + 1) == name_crc) {
    *given = extra.substr(field + 5, length - 5);
  }
  return true;
}

// An input with an end record at `end_at`: its directory is the list of entries. The checks
// come in the order that decides which message an input with several faults gets: the end
// records (the comment within the file, the ZIP64 end record ending at its locator, no split
// archive, the two end records agreeing, the directory ending at the end records when it
// begins where they say), the directory read whole, two headers naming one offset, an APK
// signing block before the directory, then each entry by its local header's place.
inline void read_listed(const std::string& s, std::size_t end_at, InputArchive* in) {
  const std::size_t size = s.size();
  const auto refuse = [in](const std::string& why, const std::string& message) {
    in->refusal = why;
    in->message = message;
  };
  // 0. The end records. The comment must end within the file.
  if (u16(s, end_at + 20) > size - end_at - 22) {
    return refuse("damaged end record: its comment runs past the end of the file", k_damaged);
  }
  std::uint64_t count = u16(s, end_at + 10);
  std::uint64_t directory_size = u32(s, end_at + 12);
  std::uint64_t directory_offset = u32(s, end_at + 16);
  // Where the directory should end: at the ZIP64 end record, when there is one, looked for
  // where the locator says and else right before the locator (a stub in front moves it). A
  // record that would run into the locator is not one.
  std::size_t stop = end_at;
  std::size_t locator = std::string::npos, record = std::string::npos;
  if (end_at >= 20 && u32(s, end_at - 20) == k_zip64_locator_signature) {
    locator = end_at - 20;
    const std::uint64_t named = u64(s, locator + 8);
    if (locator >= 56 && named <= locator - 56 && u32(s, named) == k_zip64_end_signature) {
      record = static_cast<std::size_t>(named);
    } else if (locator >= 56 && u32(s, locator - 56) == k_zip64_end_signature) {
      record = locator - 56;
    }
  }
  const auto split = [&](std::size_t at) {
    refuse(at_offset("split archive", at),
           entry_message("Unsupported data", at, "an archive split over several disks"));
  };
  if (record != std::string::npos) {
    // The one named and the one right before the locator must be the same.
    if (u64(s, record + 4) != locator - record - 12) {
      return refuse("damaged end records: the ZIP64 end record does not end at its locator",
                    k_damaged);
    }
    if (u32(s, record + 16) != 0 || u32(s, record + 20) != 0) return split(record);
    if (u32(s, locator + 4) != 0 || u32(s, locator + 16) > 1) return split(locator);
    // Each field of the end record its sentinel or the ZIP64 record's value (a count also its
    // low 16 bits).
    const struct {
      std::uint64_t field, sentinel, value;
    } pairs[] = {
        {u16(s, end_at + 4), 0xFFFF, u32(s, record + 16)},
        {u16(s, end_at + 6), 0xFFFF, u32(s, record + 20)},
        {u16(s, end_at + 8), 0xFFFF, u64(s, record + 24) & 0xFFFF},
        {u16(s, end_at + 10), 0xFFFF, u64(s, record + 32) & 0xFFFF},
        {u32(s, end_at + 12), k_sentinel, u64(s, record + 40)},
        {u32(s, end_at + 16), k_sentinel, u64(s, record + 48)},
    };
    for (const auto& p : pairs) {
      if (p.field != p.sentinel && p.field != p.value) {
        return refuse("damaged end records: the end record and the ZIP64 one disagree", k_damaged);
      }
    }
    in->zip64_end = true;
    count = u64(s, record + 32);
    directory_size = u64(s, record + 40);
    directory_offset = u64(s, record + 48);
    stop = record;
  } else if (u16(s, end_at + 4) != 0 || u16(s, end_at + 6) != 0) {
    return split(end_at);
  }
  if (directory_offset > stop || directory_size > stop - directory_offset) {
    return refuse("damaged directory: it runs into the end records", k_damaged);
  }
  // A directory that ends early is read as many bytes later, unless a central header stands
  // where it is said to begin: a stub put in front without adjusting the offsets. With a
  // header there, the directory must end at the end records: readers that place it by its
  // size would read other bytes.
  const std::uint64_t given_end = directory_offset + directory_size;
  const bool header_where_given =
      has(s, static_cast<std::size_t>(directory_offset), 4) &&
      u32(s, static_cast<std::size_t>(directory_offset)) == k_central_signature;
  if (given_end < stop && header_where_given && directory_size != 0) {
    return refuse("damaged directory: it ends before the end records", k_damaged);
  }
  if (given_end < stop && !header_where_given) in->shift = stop - given_end;
  const std::size_t directory_at = static_cast<std::size_t>(directory_offset + in->shift);
  const std::size_t directory_end = directory_at + static_cast<std::size_t>(directory_size);
  in->directory_at = directory_at;

  // 1. The directory read whole.
  for (std::size_t at = directory_at; at < directory_end;) {
    if (directory_end - at < 46) return refuse("damaged directory: header cut short", k_damaged);
    if (u32(s, at) != k_central_signature) {
      return refuse(at_offset("damaged directory: no central header signature", at), k_damaged);
    }
    const std::size_t rest = u16(s, at + 28) + u16(s, at + 30) + u16(s, at + 32);
    if (directory_end - at - 46 < rest) {
      return refuse(at_offset("damaged directory: header past its end", at), k_damaged);
    }
    in->directory.push_back(read_central(s, at));
    at += in->directory.back().length;
  }
  const std::uint64_t found = in->directory.size();
  if ((in->zip64_end ? found : found & 0xFFFF) != count) {
    return refuse("damaged directory: the count disagrees with its headers", k_damaged);
  }
  std::vector<std::pair<std::uint64_t, int>> order;  // (local header's place, header)
  order.reserve(in->directory.size());
  for (std::size_t i = 0; i < in->directory.size(); ++i) {
    const std::uint64_t offset = in->directory[i].offset;
    if (offset >= size - in->shift) {
      return refuse("damaged directory: an offset outside the file", k_damaged);
    }
    order.emplace_back(offset + in->shift, static_cast<int>(i));
  }
  // 2. Two headers naming one offset.
  std::sort(order.begin(), order.end());
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i].first == order[i - 1].first) {
      return refuse(at_offset("two central headers name one local header", order[i].first),
                    k_disagree);
    }
  }
  // 3. An APK signing block before the directory: its magic right before it, and its size
  // (which counts all of it but the first size field) before that, giving where it begins; a
  // size that names no place in the file puts its start at the file's start.
  static const std::string apk_magic = "APK Sig Block 42";
  if (directory_at >= 24 && s.compare(directory_at - 16, 16, apk_magic) == 0) {
    const std::uint64_t block = u64(s, directory_at - 24);
    const std::uint64_t begins = block <= directory_at - 8 ? directory_at - 8 - block : 0;
    return refuse(at_offset("APK signing block before the directory", begins),
                  entry_message("Unsupported data", begins,
                                "an APK signing block (a re-packed APK loses its signature)"));
  }
  // 4. Each entry in the order of its local header's place.
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t at = static_cast<std::size_t>(order[k].first);
    const CentralHeader& c = in->directory[order[k].second];
    // No entry may overlap the next one, the directory or the end records: one before the
    // directory ends by its start, one after it (in a gap before the end records) by theirs,
    // and one inside it has no room at all.
    const std::uint64_t next_at = k + 1 < order.size() ? order[k + 1].first : size;
    const std::size_t limit =
        static_cast<std::size_t>(at < directory_at ? std::min<std::uint64_t>(next_at, directory_at)
                                 : at >= directory_end ? std::min<std::uint64_t>(next_at, stop)
                                                       : at);
    const auto disagree = [&](const char* why) { refuse(at_offset(why, at), k_disagree); };
    if (!has(s, at, 30) || u32(s, at) != k_local_signature ||
        !has(s, at + 30, u16(s, at + 26) + u16(s, at + 28))) {
      return disagree("no whole local header");
    }
    InputEntry e;
    read_local_fixed(s, at, &e);
    read_local_rest(s, &e);
    e.central = order[k].second;
    if (e.name != c.name || e.method != c.method) {
      return disagree("local header with another name or method");
    }
    if (((e.flags ^ c.flags) & 0x41) != 0) return disagree("flag bit 0 or 6 differs");
    if ((e.flags & 0x01) != 0 && ((e.flags ^ c.flags) & 0x08) != 0) {
      return disagree("flag bit 3 of an encrypted entry differs");
    }
    std::string local_name, central_name;
    if (!given_name(e.name, e.local_extra, &local_name) ||
        !given_name(c.name, c.extra, &central_name)) {
      return disagree("a header with two Unicode path fields");
    }
    if (local_name != central_name) return disagree("Unicode path fields naming other files");
    if (e.name.empty())
      return refuse(at_offset("empty name", at), "Truncated or corrupt ZIP file\n");
    if ((e.flags & 0x40) != 0) {
      return refuse(at_offset("strong encryption", at),
                    entry_message("Unsupported entry", at,
                                  "strong encryption (flag bit 6) is not supported"));
    }
    if (e.method == 99) {
      return refuse(
          at_offset("AES entry", at),
          entry_message("Unsupported entry", at, "AES encryption (method 99) is not supported"));
    }
    const bool descriptor = (e.flags & 0x08) != 0;
    if (!descriptor && (e.crc != c.crc || e.csize != c.csize || e.usize != c.usize)) {
      return disagree("local CRC-32 or sizes differ from the central ones");
    }
    e.crc = c.crc;
    e.csize = c.csize;
    e.usize = c.usize;
    if (e.method == 0 && (e.flags & 0x01) == 0 && e.csize != e.usize) {
      return refuse(at_offset("stored entry whose sizes differ", at),
                    entry_message("Corrupt entry", at, "stored data whose two sizes differ"));
    }
    const std::size_t data_at = at + e.header_length;
    if (e.csize > size - data_at) {
      // The descriptor, looked for first, cannot be there.
      if (descriptor) {
        return refuse(at_offset("data descriptor past the end", at),
                      entry_message("Corrupt entry", at,
                                    "its data descriptor disagrees with the central directory"));
      }
      return disagree("data past the end");
    }
    e.data = s.substr(data_at, e.csize);
    std::size_t next = data_at + e.csize;
    if (descriptor) {
      if (!find_descriptor(s, next, &e)) {
        return refuse(at_offset("data descriptor disagrees", at),
                      entry_message("Corrupt entry", at,
                                    "its data descriptor disagrees with the central directory"));
      }
      next += e.descriptor_length;
    }
    if (next > limit) return disagree("entry runs into the next entry or the directory");
    e.metadata.local_fields = metadata_fields(e.local_extra);
    e.metadata.made_by = c.made_by;
    e.metadata.internal = c.internal;
    e.metadata.external = c.external;
    e.metadata.comment = c.comment;
    e.metadata.central_fields = metadata_fields(c.extra);
    in->entries.push_back(std::move(e));
  }
  // Bytes before the first entry are kept, unless they begin like a local header: a reader
  // that walks from the start would take them for entries.
  in->entries_at = in->entries.empty() ? directory_at : in->entries.front().header_at;
  if (!(in->entries_at >= 4 && u32(s, 0) == k_local_signature)) {
    in->prefix = s.substr(0, in->entries_at);
  }
}

// Whether an extra field area holds alignment padding: a field 0xD935, or, from where a field
// would begin, zero bytes to its end (too few for a field's header, or a header of id 0).
inline bool is_padded(const std::string& area) {
  std::size_t at = 0;
  while (at < area.size()) {
    const bool zeros_after = area.find_first_not_of('\0', at) == std::string::npos;
    if (!has(area, at, 4) || (u16(area, at) == 0 && zeros_after)) return zeros_after;
    if (!has(area, at + 4, u16(area, at + 2))) return false;
    if (u16(area, at) == 0xD935) return true;
    at += 4 + u16(area, at + 2);
  }
  return false;
}

// How the entries of `in` lie (InputArchive's package and aligned).
inline void read_layout(InputArchive* in) {
  std::size_t stored = 0;
  bool at_4 = true, padded = false;
  for (const InputEntry& e : in->entries) {
    if (e.name == "AndroidManifest.xml") in->package = true;
    if (e.method != 0 || e.csize == 0) continue;
    ++stored;
    at_4 = at_4 && (e.header_at + e.header_length) % 4 == 0;
    padded = padded || is_padded(e.local_extra);
  }
  in->aligned = at_4 && (padded || stored >= 4);
}

// Reads `s` as kiv must. With an end record (found as find_end_record says) its central
// directory is the list of entries (read_listed); without one the local headers are walked
// from offset 0 (read_walk).
inline InputArchive read_archive(const std::string& s) {
  InputArchive in;
  const std::size_t end_at = find_end_record(s);
  if (end_at == std::string::npos) {
    read_walk(s, &in);
  } else {
    in.end_record = true;
    in.comment =
        s.substr(end_at + 22, std::min<std::size_t>(u16(s, end_at + 20), s.size() - end_at - 22));
    read_listed(s, end_at, &in);
  }
  read_layout(&in);
  return in;
}

// The flags kiv writes for copy `c`: bit 3 only on an entry encrypted under it, whose password
// check depends on it, and which then gets a data descriptor.
inline std::uint32_t written_flags(const InputEntry& c) {
  return (c.flags & 0x09u) == 0x09u ? c.flags : c.flags & ~0x08u;
}

// Appends to `buffer` the local entry kiv writes for copy `c` of a file with metadata `m`, its
// header at `offset` in the output and its data kept at a multiple of `alignment` (0: none)
// through an alignment field, the shortest of at least 6 bytes that reaches one.
inline void local_entry(const InputEntry& c, const FileMetadata& m, std::string* buffer,
                        std::uint64_t offset = 0, std::uint32_t alignment = 0) {
  const bool zip64 = c.csize >= k_sentinel || c.usize >= k_sentinel;
  // The metadata fields go only when there is room for them beside the ZIP64 field and the
  // longest alignment field the alignment can take.
  static const std::string none;
  const std::size_t room = (zip64 ? 20 : 0) + (alignment == 0 ? 0 : alignment + 5);
  const std::string& fields = m.local_fields.size() + room > 0xFFFF ? none : m.local_fields;
  std::size_t padding = 0;
  if (alignment != 0) {
    const std::uint64_t end = offset + 30 + c.name.size() + (zip64 ? 20 : 0) + fields.size() + 6;
    padding = 6 + (alignment - end % alignment) % alignment;
  }
  std::string& out = *buffer;
  put32(&out, k_local_signature);
  put16(&out, zip64 ? std::max<std::uint32_t>(45, c.version_needed) : c.version_needed);
  put16(&out, written_flags(c));
  put16(&out, c.method);
  put32(&out, c.time_date);
  put32(&out, c.crc);
  put32(&out, zip64 ? k_sentinel : c.csize);
  put32(&out, zip64 ? k_sentinel : c.usize);
  put16(&out, c.name.size());
  put16(&out, (zip64 ? 20 : 0) + fields.size() + padding);
  out += c.name;
  if (zip64) {
    put16(&out, 1);
    put16(&out, 16);
    put64(&out, c.usize);
    put64(&out, c.csize);
  }
  out += fields;
  if (padding > 0) {
    put16(&out, 0xD935);
    put16(&out, padding - 4);
    put16(&out, alignment);
    out.append(padding - 6, '\0');
  }
  out += c.data;
  if ((written_flags(c) & 0x08u) != 0) {
    put32(&out, k_descriptor_signature);
    put32(&out, c.crc);
    if (zip64) {
      put64(&out, c.csize);
      put64(&out, c.usize);
    } else {
      put32(&out, c.csize);
      put32(&out, c.usize);
    }
  }
}

// Appends to `buffer` the central header kiv writes for copy `c` of a file with metadata `m`
// whose local header is at `offset`.
inline void central_header(const InputEntry& c, const FileMetadata& m, std::uint64_t offset,
                           std::string* buffer) {
  const bool usize_64 = c.usize >= k_sentinel, csize_64 = c.csize >= k_sentinel;
  const bool offset_64 = offset >= k_sentinel;
  const std::size_t values = (usize_64 ? 1 : 0) + (csize_64 ? 1 : 0) + (offset_64 ? 1 : 0);
  const std::size_t zip64_length = values == 0 ? 0 : 4 + 8 * values;
  static const std::string none;
  const std::string& fields =
      m.central_fields.size() + zip64_length > 0xFFFF ? none : m.central_fields;
  const std::uint32_t needed =
      values == 0 ? c.version_needed : std::max<std::uint32_t>(45, c.version_needed);
  const std::uint32_t made_by =
      (m.made_by & 0xFF00) |
      std::max<std::uint32_t>(m.made_by & 0xFF, std::min<std::uint32_t>(needed, 0xFF));
  std::string& out = *buffer;
  put32(&out, k_central_signature);
  put16(&out, made_by);
  put16(&out, needed);
  put16(&out, written_flags(c));
  put16(&out, c.method);
  put32(&out, c.time_date);
  put32(&out, c.crc);
  put32(&out, csize_64 ? k_sentinel : c.csize);
  put32(&out, usize_64 ? k_sentinel : c.usize);
  put16(&out, c.name.size());
  put16(&out, zip64_length + fields.size());
  put16(&out, m.comment.size());
  put16(&out, 0);
  put16(&out, m.internal);
  put32(&out, m.external);
  put32(&out, offset_64 ? k_sentinel : offset);
  out += c.name;
  if (values > 0) {
    put16(&out, 1);
    put16(&out, 8 * values);
    if (usize_64) put64(&out, c.usize);
    if (csize_64) put64(&out, c.csize);
    if (offset_64) put64(&out, offset);
  }
  out += fields;
  out += m.comment;
}

// The ZIP64 end record and locator (when needed) and the end record kiv writes after a
// central directory of `count` headers and `size` bytes at `offset`.
inline std::string end_records(std::uint64_t count, std::uint64_t offset, std::uint64_t size,
                               const std::string& comment) {
  const bool zip64 = count > 0xFFFF || size >= k_sentinel || offset >= k_sentinel;
  std::string out;
  if (zip64) {
    put32(&out, k_zip64_end_signature);
    put64(&out, 44);
    put16(&out, 45);
    put16(&out, 45);
    put32(&out, 0);
    put32(&out, 0);
    put64(&out, count);
    put64(&out, count);
    put64(&out, size);
    put64(&out, offset);
    put32(&out, k_zip64_locator_signature);
    put32(&out, 0);
    put64(&out, offset + size);
    put32(&out, 1);
  }
  put32(&out, k_end_signature);
  put32(&out, 0);
  put16(&out, count > 0xFFFF ? 0xFFFF : count);
  put16(&out, count > 0xFFFF ? 0xFFFF : count);
  put32(&out, size >= k_sentinel ? k_sentinel : size);
  put32(&out, offset >= k_sentinel ? k_sentinel : offset);
  put16(&out, comment.size());
  out += comment;
  return out;
}

// One entry the output must hold: the file it stands for and the copies it may carry (A's own,
// or B's smallest matching ones when they are strictly smaller). Many entries of A can share
// one list of B's copies.
struct Slot {
  const InputEntry* file = nullptr;
  const InputEntry* own = nullptr;                          // the file's own copy, or
  const std::vector<const InputEntry*>* smaller = nullptr;  // B's smallest copies
  // B's smallest copies of a file of A that B has, whatever their size: /t's other copy.
  const std::vector<const InputEntry*>* matched = nullptr;
  bool only_b = false;  // a file that only B has (/or)
};

inline char upper(char ch) {
  return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
}

// The match rule: names equal after ASCII upper-casing, equal CRC-32, time and date, and
// uncompressed size, and both encrypted or neither.
struct SameFile {
  bool operator()(const InputEntry* x, const InputEntry* y) const {
    if (x->crc != y->crc || x->time_date != y->time_date || x->usize != y->usize ||
        ((x->flags ^ y->flags) & 0x01) != 0 || x->name.size() != y->name.size()) {
      return false;
    }
    for (std::size_t i = 0; i < x->name.size(); ++i) {
      if (upper(x->name[i]) != upper(y->name[i])) return false;
    }
    return true;
  }
};
struct SameFileHash {
  std::size_t operator()(const InputEntry* e) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ e->usize;
    for (const char ch : e->name)
      h = (h ^ static_cast<unsigned char>(upper(ch))) * 0x100000001b3ull;
    h = (h ^ e->crc) * 0x100000001b3ull;
    return static_cast<std::size_t>((h ^ e->time_date) * 0x100000001b3ull);
  }
};

}  // namespace detail

enum class Mode { Default = 0, Or = 1, And = 2, Sub = 3 };

namespace detail {

// B's entries by the match rule, each group with its smallest copies.
struct MatchGroups {
  struct Group {
    std::uint64_t smallest = 0;
    std::vector<const InputEntry*> copies;
    bool taken = false;  // matched by an entry of A
  };
  std::unordered_map<const InputEntry*, Group, SameFileHash, SameFile> groups;
};

// Whether `name` is an entry of an Android package that Android reads in place: resources.arsc
// at the root, or lib/<abi>/<name>.so.
inline bool is_read_in_place(const std::string& name) {
  if (name == "resources.arsc") return true;
  if (name.size() < 4 || name.compare(0, 4, "lib/") != 0) return false;
  const std::size_t slash = name.find('/', 4);
  if (slash == 4 || slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) {
    return false;
  }
  const std::string file = name.substr(slash + 1);
  return file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0;
}

// The boundary at which kiv keeps the data of `copy`, the copy of `slot` it writes, when A is
// `a`: none unless A is aligned and the copy stored; a ".so" file at 4096, or at the power of
// two above it that A's own entry's alignment field names; any other at 4.
inline std::uint32_t kept_alignment(const Slot& slot, const InputEntry& copy,
                                    const InputArchive& a) {
  if (!a.aligned || copy.method != 0) return 0;
  if (copy.name.size() < 3 || copy.name.compare(copy.name.size() - 3, 3, ".so") != 0) return 4;
  std::uint32_t named = 0;
  std::size_t length = 0;
  const std::size_t field = find_field(slot.file->local_extra, 0xD935, &length);
  if (!slot.only_b && field != std::string::npos && length >= 2) {
    named = u16(slot.file->local_extra, field);
  }
  return named > 4096 && (named & (named - 1)) == 0 ? named : 4096;
}

// The output's entries in order: A's, less those /sub or /and leave out, then under /or B's
// that match nothing in A. `groups` must outlive the slots.
inline std::vector<Slot> output_slots(const InputArchive& a, const InputArchive& b, Mode mode,
                                      MatchGroups* groups) {
  auto& by_file = groups->groups;
  by_file.reserve(b.entries.size());
  for (const InputEntry& e : b.entries) {
    MatchGroups::Group& g = by_file[&e];
    if (g.copies.empty() || e.csize < g.smallest) {
      g.smallest = e.csize;
      g.copies.clear();
    }
    if (e.csize == g.smallest) g.copies.push_back(&e);
  }
  std::vector<Slot> slots;
  slots.reserve(a.entries.size() + (mode == Mode::Or ? b.entries.size() : 0));
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const InputEntry& file = a.entries[i];
    const auto group = by_file.find(&file);
    const bool matched = group != by_file.end();
    if (matched) group->second.taken = true;
    if ((mode == Mode::Sub && matched) || (mode == Mode::And && !matched)) continue;
    // A stored first "mimetype" stays A's own: document formats look for it uncompressed; so
    // do a package's stored resource table and native libraries, which Android reads in place.
    const bool kept_stored = file.method == 0 && ((i == 0 && file.name == "mimetype") ||
                                                  (a.package && is_read_in_place(file.name)));
    const std::vector<const InputEntry*>* copies = matched ? &group->second.copies : nullptr;
    if (matched && group->second.smallest < file.csize && !kept_stored) {
      slots.push_back({&file, nullptr, copies, copies});
    } else {
      slots.push_back({&file, &file, nullptr, copies});
    }
  }
  if (mode == Mode::Or) {
    for (const InputEntry& e : b.entries) {
      if (!by_file.find(&e)->second.taken) slots.push_back({&e, &e, nullptr, nullptr, true});
    }
  }
  return slots;
}

inline const InputEntry& first_copy(const Slot& slot) {
  return slot.own != nullptr ? *slot.own : *slot.smaller->front();
}

enum class Verdict { Passed, Damaged, Untested };

// Feeds `data` whole to a streaming decoder, `step` taking (output room, *made, *consumed) and
// returning 1 at the end of the copy's last stream with none of its bytes left, 0 to go on,
// -1 for damage (bytes after the end among it) and -2 for a copy that cannot be tested;
// checks what comes out against `usize` and `crc`, stopping once it is longer.
template <typename Step>
Verdict judge_stream(std::uint64_t usize, std::uint32_t crc, Step step) {
  std::string out(65536, '\0');
  std::uint64_t total = 0;
  uLong sum = crc32(0, nullptr, 0);
  for (int idle = 0; idle < 2;) {
    std::size_t made = 0, consumed = 0;
    const int r = step(reinterpret_cast<unsigned char*>(out.data()), out.size(), &made, &consumed);
    total += made;
    if (total > usize) return Verdict::Damaged;
    sum = crc32(sum, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(made));
    if (r == 1) return total == usize && sum == crc ? Verdict::Passed : Verdict::Damaged;
    if (r == -1) return Verdict::Damaged;
    if (r == -2) return Verdict::Untested;
    idle = made == 0 && consumed == 0 ? idle + 1 : 0;
  }
  return Verdict::Damaged;  // the input ran out before the stream ended
}

// The memory /t's decoders share; a copy whose decoder alone needs more is untested.
constexpr std::uint64_t k_decoder_memory = std::uint64_t{256} << 20;

// The memory libzstd's streaming decoder takes for the frame whose header begins `in` (`n`
// bytes left): an input buffer of one block and a round buffer of the window and two blocks, no
// larger than the content. -1 when the bytes begin no frame, or the copy ends in its header.
inline std::int64_t zstd_frame_memory(const unsigned char* in, std::size_t n) {
  ZSTD_frameHeader h;
  if (ZSTD_getFrameHeader(&h, in, n) != 0) return -1;
  const std::uint64_t window = std::max<std::uint64_t>(h.windowSize, 1024);
  const std::size_t round = ZSTD_decodingBufferSize_min(window, h.frameContentSize);
  if (ZSTD_isError(round)) return INT64_MAX;
  return static_cast<std::int64_t>(round + std::max<std::uint64_t>(h.blockSizeMax, 4));
}

// /t's verdict on copy `e`, from the rules: encrypted copies and methods other than stored,
// deflate, bzip2, LZMA, Zstandard and XZ are untested; all the copy's bytes must be complete
// streams (every Zstandard frame, skippable ones included; every XZ stream with its padding;
// one stream of the others), an empty file's too, whose output has the header's size and
// CRC-32; a decoder that alone would need more than k_decoder_memory (an LZMA dictionary, no
// larger than the data; an XZ block's filters; a Zstandard frame's buffers) or options liblzma
// lacks (lc + lp > 4) leaves it untested.
inline Verdict decode_copy(const InputEntry& e) {
  if ((e.flags & 1) != 0) return Verdict::Untested;
  const auto* in = reinterpret_cast<const unsigned char*>(e.data.data());
  const std::size_t n = e.data.size();
  switch (e.method) {
    case 0:
      return n == e.usize && crc32(0, in, static_cast<uInt>(n)) == e.crc ? Verdict::Passed
                                                                         : Verdict::Damaged;
    case 8: {
      z_stream z{};
      if (inflateInit2(&z, -15) != Z_OK) return Verdict::Untested;
      z.next_in = const_cast<unsigned char*>(in);
      z.avail_in = static_cast<uInt>(n);
      const Verdict v = judge_stream(
          e.usize, e.crc,
          [&](unsigned char* o, std::size_t room, std::size_t* made, std::size_t* used) {
            const uInt before = z.avail_in;
            z.next_out = o;
            z.avail_out = static_cast<uInt>(room);
            const int r = inflate(&z, Z_NO_FLUSH);
            *made = room - z.avail_out;
            *used = before - z.avail_in;
            if (r == Z_STREAM_END) return z.avail_in == 0 ? 1 : -1;
            return r == Z_OK || r == Z_BUF_ERROR ? 0 : -1;
          });
      inflateEnd(&z);
      return v;
    }
    case 12: {
      bz_stream b{};
      if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return Verdict::Untested;
      b.next_in = const_cast<char*>(e.data.data());
      b.avail_in = static_cast<unsigned>(n);
      const Verdict v = judge_stream(
          e.usize, e.crc,
          [&](unsigned char* o, std::size_t room, std::size_t* made, std::size_t* used) {
            const unsigned before = b.avail_in;
            b.next_out = reinterpret_cast<char*>(o);
            b.avail_out = static_cast<unsigned>(room);
            const int r = BZ2_bzDecompress(&b);
            *made = room - b.avail_out;
            *used = before - b.avail_in;
            if (r == BZ_STREAM_END) return b.avail_in == 0 ? 1 : -1;
            return r == BZ_OK ? 0 : r == BZ_MEM_ERROR ? -2 : -1;
          });
      BZ2_bzDecompressEnd(&b);
      return v;
    }
    case 14:
    case 95: {
      lzma_stream x = LZMA_STREAM_INIT;
      lzma_options_lzma options{};
      const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
      std::size_t skip = 0;
      lzma_ret started = LZMA_OK;
      if (e.method == 95) {
        started = lzma_stream_decoder(&x, k_decoder_memory, LZMA_CONCATENATED);
      } else {
        // Version (2 bytes), properties size (2 bytes, 5), properties (5 bytes).
        if (n < 4) return Verdict::Damaged;
        if ((in[2] | (in[3] << 8)) != 5) return Verdict::Untested;
        if (n < 9) return Verdict::Damaged;
        if (in[4] >= 225) return Verdict::Damaged;
        options.lc = in[4] % 9;
        options.lp = in[4] / 9 % 5;
        options.pb = in[4] / 45;
        if (options.lc + options.lp > 4) return Verdict::Untested;
        const std::uint64_t declared =
            in[5] | (in[6] << 8) | (in[7] << 16) | (static_cast<std::uint64_t>(in[8]) << 24);
        options.dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(
            4096, std::min(declared, std::max<std::uint64_t>(e.usize, 4096))));
        options.ext_flags = (e.flags & 2) != 0 ? 1 : 0;
        options.ext_size_low = static_cast<std::uint32_t>(e.usize);
        options.ext_size_high = static_cast<std::uint32_t>(e.usize >> 32);
        if (lzma_raw_decoder_memusage(filters) > k_decoder_memory) return Verdict::Untested;
        started = lzma_raw_decoder(&x, filters);
        skip = 9;
      }
      if (started != LZMA_OK) {
        lzma_end(&x);
        return started == LZMA_MEM_ERROR || started == LZMA_MEMLIMIT_ERROR ||
                       started == LZMA_OPTIONS_ERROR
                   ? Verdict::Untested
                   : Verdict::Damaged;
      }
      x.next_in = in + skip;
      x.avail_in = n - skip;
      const Verdict v = judge_stream(
          e.usize, e.crc,
          [&](unsigned char* o, std::size_t room, std::size_t* made, std::size_t* used) {
            const std::size_t before = x.avail_in;
            x.next_out = o;
            x.avail_out = room;
            // The whole copy is there: the .xz decoder may look for further streams to its end.
            const lzma_ret r = lzma_code(&x, e.method == 95 ? LZMA_FINISH : LZMA_RUN);
            *made = room - x.avail_out;
            *used = before - x.avail_in;
            if (r == LZMA_STREAM_END) return x.avail_in == 0 ? 1 : -1;
            if (r == LZMA_OK) return 0;
            return r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR || r == LZMA_OPTIONS_ERROR ? -2
                                                                                              : -1;
          });
      lzma_end(&x);
      return v;
    }
    case 93: {
      ZSTD_DCtx* d = ZSTD_createDCtx();
      if (d == nullptr) return Verdict::Untested;
      ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
      ZSTD_inBuffer zin = {in, n, 0};
      bool between_frames = true;
      int frames = 0;
      const Verdict v = judge_stream(
          e.usize, e.crc,
          [&](unsigned char* o, std::size_t room, std::size_t* made, std::size_t* used) {
            *made = *used = 0;
            if (between_frames) {
              if (zin.pos == n) return frames > 0 ? 1 : -1;
              const std::int64_t memory = zstd_frame_memory(in + zin.pos, n - zin.pos);
              if (memory < 0) return -1;
              if (static_cast<std::uint64_t>(memory) > k_decoder_memory) return -2;
              between_frames = false;
            }
            const std::size_t before = zin.pos;
            ZSTD_outBuffer zout = {o, room, 0};
            const std::size_t r = ZSTD_decompressStream(d, &zout, &zin);
            *made = zout.pos;
            *used = zin.pos - before;
            if (ZSTD_isError(r)) {
              return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? -2 : -1;
            }
            if (r == 0) {
              between_frames = true;
              ++frames;
              if (zin.pos == n) return 1;
              *used = std::max<std::size_t>(*used, 1);  // a frame ended: that is progress
            }
            return 0;
          });
      ZSTD_freeDCtx(d);
      return v;
    }
    default:
      return Verdict::Untested;
  }
}

// Under /t: pins each slot to the copy that must be written (the one the usual rule chooses,
// the first of B's smallest when B's, unless it is damaged and the other copy is not: A's
// own, or the first of B's smallest matching copies) and returns "" — or, when no copy of a
// slot may be written, why the run must fail.
inline std::string apply_tests(std::vector<Slot>* slots) {
  for (Slot& slot : *slots) {
    const InputEntry* first = &first_copy(slot);
    const InputEntry* other = nullptr;
    if (slot.own == nullptr) {
      other = slot.file;
    } else if (slot.matched != nullptr) {
      other = slot.matched->front();
    }
    const InputEntry* written = first;
    if (decode_copy(*first) == Verdict::Damaged) {
      written = other != nullptr && decode_copy(*other) != Verdict::Damaged ? other : nullptr;
    }
    if (written == nullptr) {
      return "no sound copy of " + slot.file->name + " (the first at offset " +
             std::to_string(first->header_at) + ")";
    }
    slot.own = written;
    slot.smaller = nullptr;
  }
  return "";
}

// The size of the output the slots make after A's `prefix` (the same whichever of the equal
// copies is taken, but for an aligned A's padding when those copies differ in method, which
// this takes the first of).
inline std::uint64_t output_size(const std::vector<Slot>& slots, const InputArchive& a) {
  std::uint64_t offset = a.prefix.size();
  std::uint64_t directory = 0;
  std::string buffer;
  for (const Slot& slot : slots) {
    buffer.clear();
    const InputEntry& copy = first_copy(slot);
    local_entry(copy, slot.file->metadata, &buffer, offset, kept_alignment(slot, copy, a));
    const std::uint64_t here = offset;
    offset += buffer.size();
    buffer.clear();
    central_header(first_copy(slot), slot.file->metadata, here, &buffer);
    directory += buffer.size();
  }
  return offset + directory + end_records(slots.size(), offset, directory, a.comment).size();
}

// Names the field of a local header (or central header, with `central`) at byte `at`.
inline std::string field_at(std::size_t at, const InputEntry& copy, bool central) {
  struct Field {
    std::size_t end;
    const char* name;
  };
  static const Field local_fields[] = {{4, "signature"},
                                       {6, "version needed"},
                                       {8, "flags"},
                                       {10, "method"},
                                       {12, "time"},
                                       {14, "date"},
                                       {18, "CRC-32"},
                                       {22, "compressed size"},
                                       {26, "uncompressed size"},
                                       {28, "name length"},
                                       {30, "extra field length"}};
  static const Field central_tail[] = {{34, "comment length"},
                                       {36, "disk number"},
                                       {38, "internal attributes"},
                                       {42, "external attributes"},
                                       {46, "local header offset"}};
  const Field* fields = local_fields;
  std::size_t count = std::size(local_fields), fixed = 30;
  if (central) {
    if (at < 4) return "signature";
    if (at < 6) return "version made by";
    // Up to the comment length the fields are the local header's, two bytes further on.
    if (at < 32) return field_at(at - 2, copy, false);
    fields = central_tail;
    count = std::size(central_tail);
    fixed = 46;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (at < fields[i].end) return fields[i].name;
  }
  if (at < fixed + copy.name.size()) return "name";
  return central ? "extra field or comment" : "extra field or data";
}

inline std::size_t first_difference(const std::string& s, std::size_t at, const std::string& want) {
  std::size_t i = 0;
  while (i < want.size() && at + i < s.size() && s[at + i] == want[i]) ++i;
  return i;
}

}  // namespace detail

// Grows an archive for the paths that only large inputs reach: the entries kiv reads in `s`
// are repeated `copies` times in all, each with `pad` filler bytes after its data (both its
// sizes raised to match, in its local header, ZIP64 field, data descriptor and central
// header), up to k_scaled_limit bytes of entries (their directory comes on top); entries
// that would go past it are left out.
// - An archive with an end record that kiv accepts keeps the bytes before its first entry
//   and gets a central directory rebuilt for the copies: each copy's own central header
//   (offset and sizes updated), an end record counting every copy, after ZIP64 end records
//   when the original had them or the count needs them, with the original comment. Offsets
//   that started late stay as late (the ZIP64 locator's too), so a stub stays unadjusted.
//   Gaps and local headers the directory does not list are not repeated.
// - One it refuses stays as it is: what makes it refused may lie anywhere in it.
// - Local headers without an end record keep whatever followed the entries once after
//   them, so that what made kiv refuse them, if anything, is still there.
constexpr std::size_t k_scaled_limit = std::size_t{3} << 20;

inline std::string scale_archive(const std::string& s, std::size_t copies, std::size_t pad) {
  using namespace detail;
  if (copies <= 1 && pad == 0) return s;
  const InputArchive in = read_archive(s);
  if (in.entries.empty() || (in.end_record && !in.refusal.empty())) return s;

  // One copy of the run of entries, and the central headers that go with it, their local
  // header offsets relative to the run.
  std::string run;
  std::vector<std::string> centrals;
  std::vector<std::size_t> central_offset_at;  // where the offset stands in each header
  std::vector<bool> central_offset_64;
  std::vector<std::uint64_t> central_local;  // the local header's place in the run
  std::size_t run_entries = 0;
  for (const InputEntry& e : in.entries) {
    // Padding must not move a size across the 4 GiB line, where its field would change.
    const auto same_side = [pad](std::uint64_t v) {
      return (v < k_sentinel) == (v + pad < k_sentinel);
    };
    const std::uint64_t limit32 = std::uint64_t{1} << 32;
    const bool narrow_descriptor = e.descriptor_length != 0 && !e.descriptor_64;
    const std::size_t extra =
        same_side(e.csize) && same_side(e.usize) &&
                (!narrow_descriptor || (e.csize + pad < limit32 && e.usize + pad < limit32))
            ? pad
            : 0;
    const std::size_t length = e.header_length + e.data.size() + extra + e.descriptor_length;
    if (run.size() + length > k_scaled_limit) break;
    const std::size_t here = run.size();
    std::string header = s.substr(e.header_at, e.header_length);
    const bool descriptor = e.descriptor_length != 0;
    if (!descriptor) {
      if (e.local_sizes_64) {
        set64(&header, e.local_sizes_at - e.header_at, e.usize + extra);
        set64(&header, e.local_sizes_at - e.header_at + 8, e.csize + extra);
      } else {
        set32(&header, 18, e.csize + extra);
        set32(&header, 22, e.usize + extra);
      }
    }
    run += header;
    run += e.data;
    for (std::size_t i = e.data.size(); i < e.data.size() + extra; ++i) {
      run += static_cast<char>((i * 131) >> 3);
    }
    if (descriptor) {
      if (e.descriptor_signed) put32(&run, k_descriptor_signature);
      put32(&run, e.crc);
      if (e.descriptor_64) {
        put64(&run, e.csize + extra);
        put64(&run, e.usize + extra);
      } else {
        put32(&run, e.csize + extra);
        put32(&run, e.usize + extra);
      }
    }
    ++run_entries;
    if (e.central < 0) continue;
    const CentralHeader& c = in.directory[e.central];
    std::string central = s.substr(c.at, c.length);
    const auto rewrite = [&central, &c](std::size_t where, bool wide, std::uint64_t value) {
      if (wide) {
        set64(&central, where - c.at, value);
      } else {
        set32(&central, where - c.at, value);
      }
    };
    // Sizes of 4 GiB and more stay where they are; others move with the padding.
    if (c.csize + extra < k_sentinel || c.csize_64)
      rewrite(c.csize_at, c.csize_64, c.csize + extra);
    if (c.usize + extra < k_sentinel || c.usize_64)
      rewrite(c.usize_at, c.usize_64, c.usize + extra);
    centrals.push_back(central);
    central_offset_at.push_back(c.offset_at - c.at);
    central_offset_64.push_back(c.offset_64);
    central_local.push_back(here);
  }

  std::string out = in.end_record ? s.substr(0, in.entries_at) : std::string();
  std::size_t count = 0;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < copies && (i == 0 || out.size() + run.size() <= k_scaled_limit);
       ++i) {
    starts.push_back(out.size());
    out += run;
    count += run_entries;
  }
  if (!in.end_record) {
    out.append(s, in.stopped_at, std::string::npos);
    return out;
  }
  // Every offset is written as late as the original's were: less the shift.
  const std::uint64_t shift = in.shift;
  const std::size_t directory_at = out.size();
  for (const std::size_t start : starts) {
    for (std::size_t i = 0; i < centrals.size(); ++i) {
      std::string central = centrals[i];
      if (central_offset_64[i]) {
        set64(&central, central_offset_at[i], start + central_local[i] - shift);
      } else {
        set32(&central, central_offset_at[i], start + central_local[i] - shift);
      }
      out += central;
    }
  }
  const std::size_t directory_size = out.size() - directory_at;
  if (in.zip64_end || count > 0xFFFF) {
    const std::size_t zip64_at = out.size();
    put32(&out, k_zip64_end_signature);
    put64(&out, 44);
    put16(&out, 45);
    put16(&out, 45);
    put64(&out, 0);
    put64(&out, count);
    put64(&out, count);
    put64(&out, directory_size);
    put64(&out, directory_at - shift);
    put32(&out, k_zip64_locator_signature);
    put32(&out, 0);
    put64(&out, zip64_at - shift);
    put32(&out, 1);
  }
  put32(&out, k_end_signature);
  put32(&out, 0);
  put16(&out, std::min<std::size_t>(count, 0xFFFF));
  put16(&out, std::min<std::size_t>(count, 0xFFFF));
  put32(&out, directory_size);
  put32(&out, directory_at - shift);
  put16(&out, in.comment.size());
  out += in.comment;
  return out;
}

// Bits of the scale byte: A and B are each made of 4^k copies of their entries (k from the low
// three bits; up to 16384 copies, enough for more than 65535 entries) and every entry is
// padded by 2^(p + 11) bytes (p from the next three, 0 for none), through scale_archive. The
// top bit is /t, which the switch byte has no room for (cases made before /t have it clear);
// bit 6 is unused.
constexpr unsigned k_copies_shift = 0, k_pad_shift = 3, k_scale_field = 0x07;
constexpr unsigned k_test_bit = 0x80;

// Bits of the switch byte.
constexpr unsigned k_mode_bits = 0x03;        // Default, /or, /and, /sub
constexpr unsigned k_quiet_bit = 0x04;        // /q
constexpr unsigned k_two_names_bit = 0x08;    // no output name: result replaces A via /tmp
constexpr unsigned k_b_extends_a_bit = 0x10;  // B is A's bytes followed by the rest
constexpr unsigned k_dash_style_bit = 0x20;   // "-OR"-style switches after bare names ("a")
constexpr unsigned k_assume_yes_bit = 0x40;   // /y
constexpr unsigned k_answer_no_bit = 0x80;    // answer "n" if the overwrite question comes

struct FuzzCase {
  Mode mode = Mode::Default;
  bool test = false;  // /t
  bool two_names = false;
  // The two-name form asks before writing over its own temporary file: without /y and with
  // the answer "n" the run ends there, whatever A and B hold.
  bool declines = false;
  std::vector<std::string> args;  // command line after the program name
  std::string answer;             // standard input
  std::string a;                  // bytes of a.zip
  std::string b;                  // bytes of b.zip
};

inline FuzzCase decode_case(const std::string& bytes) {
  FuzzCase c;
  const auto byte = [&bytes](std::size_t at) -> unsigned {
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u;
  };
  const unsigned switches = byte(0), scale = byte(1);
  const std::size_t a_length = byte(2) | (byte(3) << 8);
  const std::size_t start = bytes.size() < 4 ? bytes.size() : 4;
  const std::string a = bytes.substr(start, a_length);
  const std::string rest = bytes.substr(start + a.size());
  const std::size_t copies = std::size_t{1} << (2 * ((scale >> k_copies_shift) & k_scale_field));
  const unsigned pad_bits = (scale >> k_pad_shift) & k_scale_field;
  const std::size_t pad = pad_bits == 0 ? 0 : std::size_t{1} << (pad_bits + 11);
  c.a = scale_archive(a, copies, pad);
  c.b = scale_archive((switches & k_b_extends_a_bit) != 0 ? a + rest : rest, copies, pad);

  c.mode = static_cast<Mode>(switches & k_mode_bits);
  c.test = (scale & k_test_bit) != 0;
  c.two_names = (switches & k_two_names_bit) != 0;
  c.declines =
      c.two_names && (switches & k_assume_yes_bit) == 0 && (switches & k_answer_no_bit) != 0;
  const bool dash = (switches & k_dash_style_bit) != 0;
  std::vector<std::string> switch_words;
  if ((switches & k_quiet_bit) != 0) switch_words.push_back(dash ? "-Q" : "/q");
  if ((switches & k_assume_yes_bit) != 0) switch_words.push_back(dash ? "-Y" : "/y");
  if (c.test) switch_words.push_back(dash ? "-T" : "/t");
  static const char* const slash_modes[] = {nullptr, "/or", "/and", "/sub"};
  static const char* const dash_modes[] = {nullptr, "-OR", "-And", "-SUB"};
  const unsigned mode = switches & k_mode_bits;
  if (mode != 0) switch_words.push_back(dash ? dash_modes[mode] : slash_modes[mode]);

  std::vector<std::string> names = {dash ? "a" : "a.zip", dash ? "b" : "b.zip"};
  if (!c.two_names) names.push_back(dash ? "out" : "out.zip");
  if (dash) {
    c.args = names;
    c.args.insert(c.args.end(), switch_words.begin(), switch_words.end());
  } else {
    c.args = switch_words;
    c.args.insert(c.args.end(), names.begin(), names.end());
  }
  c.answer = (switches & k_answer_no_bit) != 0 ? "n\n" : "y\n";
  return c;
}

// What a run left behind, gathered by whoever ran it.
struct Observation {
  bool signalled = false;
  int status = -1;  // exit status, or the signal number when signalled
  bool a_exists = false;
  std::string a_after;
  bool b_exists = false;
  std::string b_after;
  bool out_exists = false;
  std::string out_after;
  std::vector<std::string> stray_files;    // in the run directory besides a.zip, b.zip, out.zip
  std::vector<std::string> tmp_leftovers;  // /tmp/kiv_<pid>_* of the run
  bool err_captured = false;               // whether `err` holds the run's standard error
  std::string err;
};

namespace detail {

inline std::string check_output(const std::string& out, const InputArchive& a,
                                const InputArchive& b, Mode mode, bool test) {
  if (!a.refusal.empty()) return "A must be refused (" + a.refusal + ")";
  if (!b.refusal.empty()) return "B must be refused (" + b.refusal + ")";
  MatchGroups groups;
  std::vector<Slot> slots = output_slots(a, b, mode, &groups);
  if (test) {
    const std::string failure = apply_tests(&slots);
    if (!failure.empty()) return "the run must fail under /t: " + failure;
  }

  // The local entries, each exactly one of its slot's copies as written for its file.
  std::vector<const InputEntry*> chosen;
  std::vector<std::uint64_t> offsets;
  chosen.reserve(slots.size());
  offsets.reserve(slots.size());
  std::string written;
  // A's prefix first, byte for byte; every offset counts from the start of the file.
  if (out.compare(0, a.prefix.size(), a.prefix) != 0) {
    return "A's prefix of " + std::to_string(a.prefix.size()) + " bytes differs at byte " +
           std::to_string(first_difference(out, 0, a.prefix));
  }
  std::size_t at = a.prefix.size();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& slot = slots[i];
    const auto where = [&]() {
      return "output entry " + std::to_string(i) + " (" + slot.file->name + ")";
    };
    if (!has(out, at, 4) || u32(out, at) != k_local_signature) {
      return where() + " missing: " + std::to_string(slots.size()) + " expected";
    }
    const InputEntry* taken = nullptr;
    const auto tries = [&](const InputEntry* copy) {
      written.clear();
      local_entry(*copy, slot.file->metadata, &written, at, kept_alignment(slot, *copy, a));
      if (out.compare(at, written.size(), written) == 0) taken = copy;
    };
    if (slot.own != nullptr) {
      tries(slot.own);
    } else {
      for (const InputEntry* copy : *slot.smaller) {
        tries(copy);
        if (taken != nullptr) break;
      }
    }
    if (taken == nullptr) {
      const InputEntry& copy = first_copy(slot);
      written.clear();
      local_entry(copy, slot.file->metadata, &written, at, kept_alignment(slot, copy, a));
      const std::size_t d = first_difference(out, at, written);
      return where() + ": " + field_at(d, copy, false) + " differs from the " +
             (slot.own != nullptr ? "file's own copy" : "smaller copy in B") + " (byte " +
             std::to_string(d) + " of " + std::to_string(written.size()) + ")";
    }
    chosen.push_back(taken);
    offsets.push_back(at);
    at += written.size();
  }
  if (has(out, at, 4) && u32(out, at) == k_local_signature) {
    return "more than the " + std::to_string(slots.size()) + " output entries expected";
  }

  const std::size_t directory_at = at;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    written.clear();
    central_header(*chosen[i], slots[i].file->metadata, offsets[i], &written);
    if (out.compare(at, written.size(), written) != 0) {
      const std::size_t d = first_difference(out, at, written);
      return "central header " + std::to_string(i) + " (" + slots[i].file->name + "): " +
             (has(out, at, 4) && u32(out, at) == k_central_signature
                  ? field_at(d, *chosen[i], true) + " differs"
                  : std::string("missing"));
    }
    at += written.size();
  }
  std::string ends = end_records(slots.size(), directory_at, at - directory_at, a.comment);
  // Of the ZIP64 end record's versions (made by, needed) nothing is asked.
  if (ends.size() > 22 + a.comment.size() && has(out, at + 12, 4)) {
    ends.replace(12, 4, out, at + 12, 4);
  }
  if (out.size() - at != ends.size() || out.compare(at, ends.size(), ends) != 0) {
    const std::size_t d = first_difference(out, at, ends);
    const bool zip64 = ends.size() > 22 + a.comment.size();
    if (at + d >= out.size()) return "output ends inside its end records";
    if (d >= ends.size()) return "bytes after the end record";
    if (zip64 && d < 56) return "ZIP64 end record differs at byte " + std::to_string(d);
    if (zip64 && d < 76) return "ZIP64 locator differs at byte " + std::to_string(d - 56);
    const std::size_t e = d - (zip64 ? 76 : 0);
    return e >= 22 ? "end record: A's archive comment differs"
                   : "end record differs at byte " + std::to_string(e);
  }
  return "";
}

}  // namespace detail

// Checks that `out` is the archive kiv must write from inputs `a` and `b` in `mode`: for each
// entry of A in order (less those /sub or /and leave out) and then, under /or, each entry of B
// that matches nothing in A, a local entry whose header fields, name and data are those of
// its copy (A's own, or a smallest matching copy of B when strictly smaller, but A's own for
// a stored first "mimetype" and a package's stored entries that Android reads in place), with
// flag bit 3 cleared, the real CRC and sizes, a ZIP64 field for sizes of 4 GiB and more, the
// metadata fields of the file's own local header and, when A is aligned, the alignment field
// that keeps a stored copy's data on its boundary (kept_alignment); a
// central directory that repeats them with the file's host, version, attributes, metadata
// fields and comment; ZIP64 records where needed and an end record with A's archive comment
// that ends the file. Returns "" or what is wrong.
inline std::string check_output(const std::string& out, const std::string& a, const std::string& b,
                                Mode mode, bool test = false) {
  return detail::check_output(out, detail::read_archive(a), detail::read_archive(b), mode, test);
}

// Checks a whole run of case `c`: exit status 0 or 1 and never a signal; nothing left in /tmp
// or the run directory; B untouched; 1 exactly when an input must be refused or the answer
// declined; after 1, no output and A untouched; after 0, the output check_output expects
// (out.zip, or A itself when the two-name form replaced it, which by default happens exactly
// when the result is smaller). Returns "" or what is wrong.
inline std::string check_run(const FuzzCase& c, const Observation& o) {
  using namespace detail;
  if (o.signalled) return "killed by signal " + std::to_string(o.status);
  if (o.status != 0 && o.status != 1) return "exit status " + std::to_string(o.status);
  if (!o.tmp_leftovers.empty()) return "left in /tmp: " + o.tmp_leftovers.front();
  if (!o.stray_files.empty()) return "left in the run directory: " + o.stray_files.front();
  if (!o.b_exists || o.b_after != c.b) return "B changed";
  const InputArchive a = read_archive(c.a), b = read_archive(c.b);
  // The output's entries, under /t each pinned to the copy its tests leave, or why none is.
  MatchGroups groups;
  std::vector<Slot> slots;
  std::string tests_fail;
  if (a.refusal.empty() && b.refusal.empty() && !c.declines) {
    slots = output_slots(a, b, c.mode, &groups);
    if (c.test) tests_fail = apply_tests(&slots);
  }
  if (o.status == 1) {
    if (o.out_exists) return "output left after exit 1";
    if (!o.a_exists || o.a_after != c.a) return "A changed after exit 1";
    if (a.refusal.empty() && b.refusal.empty() && !c.declines && tests_fail.empty()) {
      return "exit 1, but A (" + std::to_string(a.entries.size()) + " entries) and B (" +
             std::to_string(b.entries.size()) + " entries) are sound";
    }
    // A is read before B; the question, when declined, before either.
    const bool a_first = !a.refusal.empty();
    const std::string& message = a_first ? a.message : b.message;
    if (c.declines || !o.err_captured || message.empty()) return "";
    std::string expected = message;
    if (const std::size_t path = expected.find("%s"); path != std::string::npos) {
      expected.replace(path, 2, a_first ? "a.zip" : "b.zip");
    }
    if (o.err.find(expected) != std::string::npos) return "";
    expected.pop_back();
    return std::string(a_first ? "A" : "B") + " refused (" + (a_first ? a : b).refusal +
           "), but not with \"" + expected + "\": " + o.err.substr(0, o.err.find('\n'));
  }
  if (c.declines) return "exit 0 although the answer was no";
  if (!a.refusal.empty()) return "exit 0, but A must be refused: " + a.refusal;
  if (!b.refusal.empty()) return "exit 0, but B must be refused: " + b.refusal;
  if (!tests_fail.empty()) return "exit 0, but /t finds " + tests_fail;
  if (!o.a_exists) return "A gone after exit 0";
  if (!c.two_names) {
    if (!o.out_exists) return "no output after exit 0";
    if (o.a_after != c.a) return "A changed in the three-name form";
    const std::string why = check_output(o.out_after, a, b, c.mode, c.test);
    return why.empty() ? "" : "out.zip: " + why;
  }
  if (o.out_exists) return "out.zip appeared in the two-name form";
  // By default A is replaced only by something smaller; every other mode always replaces it.
  if (c.mode == Mode::Default && output_size(slots, a) >= c.a.size()) {
    return o.a_after == c.a ? "" : "A replaced by a result that is not smaller";
  }
  // A result may be byte for byte A itself; otherwise A must have been replaced by it.
  const std::string why = check_output(o.a_after, a, b, c.mode, c.test);
  if (why.empty()) return "";
  return (o.a_after == c.a ? "A kept although the result replaces it: " : "replaced A: ") + why;
}

}  // namespace kiv_fuzz
