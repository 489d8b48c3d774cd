// One fuzz case of kiv and the checks every run of it must pass, shared by the fuzz driver and
// the regression test that replays what the fuzzer found.
//
// A case is one byte string: a switch byte, a scale byte, A's length as a little-endian 16-bit
// number, A's bytes, then B's bytes (the rest). A length beyond the end takes everything. The
// run happens in a directory of its own with the relative names a.zip, b.zip and (three-name
// form) out.zip.
//
// Header-only so that both programs take it without any build glue.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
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

constexpr std::uint32_t k_local_signature = zip::k_local_header_signature;
constexpr std::uint32_t k_central_signature = zip::k_central_header_signature;
constexpr std::uint32_t k_end_signature = zip::k_end_record_signature;
constexpr std::uint32_t k_zip64_end_signature = zip::k_zip64_end_record_signature;
constexpr std::uint32_t k_zip64_locator_signature = zip::k_zip64_locator_signature;

// One local entry: the 24 header bytes from version needed to name length, the name and the
// stored data, as found in an input or in the output.
struct Entry {
  std::string fields;
  std::string name;
  std::string data;
};

// An input's entries, read the way kiv reads them: local headers from offset 0 until a
// central header, an end record before any entry, or the end of the file. Anything else stops
// the walk too; kiv refuses such inputs, so the entries of an accepted input are all found.
inline std::vector<Entry> input_entries(const std::string& s) {
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (has(s, at, 30) && u32(s, at) == k_local_signature) {
    const std::size_t n = u16(s, at + 26), extra = u16(s, at + 28);
    const std::size_t size = u32(s, at + 18);
    const std::size_t data_at = at + 30 + n + extra;
    if (!has(s, data_at, size)) break;
    entries.push_back({s.substr(at + 4, 24), s.substr(at + 30, n), s.substr(data_at, size)});
    at = data_at + size;
  }
  return entries;
}

// Grows an archive for the paths that only large inputs reach: every local entry that lies
// within `s` gets `pad` filler bytes after its data (its compressed size raised to match), and
// the run of local entries is repeated `copies` times in all, up to about k_scaled_limit
// bytes; whatever follows the entries is kept once after them.
constexpr std::size_t k_scaled_limit = std::size_t{3} << 20;

inline std::string scale_archive(const std::string& s, std::size_t copies, std::size_t pad) {
  if (copies <= 1 && pad == 0) return s;
  std::string entries;
  std::size_t at = 0;
  while (has(s, at, 30) && u32(s, at) == k_local_signature) {
    const std::size_t n = u16(s, at + 26), extra = u16(s, at + 28), size = u32(s, at + 18);
    const std::size_t data_at = at + 30 + n + extra;
    if (!has(s, data_at, size) || entries.size() + size + pad > k_scaled_limit) break;
    std::string header = s.substr(at, data_at - at);
    const std::size_t padded = size + pad > 0xFFFFFFFFu ? size : size + pad;
    for (int i = 0; i < 4; ++i) header[18 + i] = static_cast<char>((padded >> (8 * i)) & 0xFF);
    entries += header;
    entries.append(s, data_at, size);
    for (std::size_t i = size; i < padded; ++i) entries += static_cast<char>((i * 131) >> 3);
    at = data_at + size;
  }
  std::string out;
  for (std::size_t i = 0; i < copies && out.size() + entries.size() <= k_scaled_limit; ++i) {
    out += entries;
  }
  if (out.empty()) out = entries;
  out.append(s, at, std::string::npos);
  return out;
}

}  // namespace detail

enum class Mode { Default = 0, Or = 1, And = 2, Sub = 3 };

// Bits of the scale byte: A and B are each made of 4^k copies of their local entries (k from
// the low three bits; up to 16384 copies, enough for more than 65535 entries) and every entry
// is padded by 2^(p + 11) bytes (p from the next three, 0 for none), through scale_archive.
// The top two bits are unused.
constexpr unsigned k_copies_shift = 0, k_pad_shift = 3, k_scale_field = 0x07;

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
  bool two_names = false;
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
  c.a = detail::scale_archive(a, copies, pad);
  c.b = detail::scale_archive((switches & k_b_extends_a_bit) != 0 ? a + rest : rest, copies, pad);

  c.mode = static_cast<Mode>(switches & k_mode_bits);
  c.two_names = (switches & k_two_names_bit) != 0;
  const bool dash = (switches & k_dash_style_bit) != 0;
  std::vector<std::string> switch_words;
  if ((switches & k_quiet_bit) != 0) switch_words.push_back(dash ? "-Q" : "/q");
  if ((switches & k_assume_yes_bit) != 0) switch_words.push_back(dash ? "-Y" : "/y");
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
};

// Checks that `out` is an archive kiv may have written from inputs `a` and `b` in `mode`: local
// entries without extra fields back to back from offset 0, a central directory that repeats
// them in order, ZIP64 records where they are present, an end record that closes the file, and
// every entry's header fields, name and data equal to those of a copy in A or B. Returns "" or
// what is wrong.
inline std::string check_output(const std::string& out, const std::string& a, const std::string& b,
                                Mode mode) {
  using namespace detail;
  std::vector<Entry> entries;
  std::vector<std::uint64_t> offsets;
  std::size_t at = 0;
  while (has(out, at, 4) && u32(out, at) == k_local_signature) {
    if (!has(out, at, 30)) return "local header cut short at " + std::to_string(at);
    if (u16(out, at + 28) != 0) return "local extra field at " + std::to_string(at);
    const std::size_t n = u16(out, at + 26), size = u32(out, at + 18);
    if (!has(out, at + 30, n + size)) return "local entry cut short at " + std::to_string(at);
    entries.push_back(
        {out.substr(at + 4, 24), out.substr(at + 30, n), out.substr(at + 30 + n, size)});
    offsets.push_back(at);
    at += 30 + n + size;
  }

  const std::size_t directory_at = at;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string where = "central header " + std::to_string(i);
    if (!has(out, at, 46) || u32(out, at) != k_central_signature) return where + " missing";
    const Entry& e = entries[i];
    const std::size_t n = u16(out, at + 28), extra = u16(out, at + 30);
    if (!has(out, at + 46, n + extra)) return where + " cut short";
    std::uint64_t offset = u32(out, at + 42);
    if (extra == 12 && offset == 0xFFFFFFFFu) {
      if (u16(out, at + 46 + n) != 1 || u16(out, at + 48 + n) != 8)
        return where + " bad ZIP64 field";
      offset = u64(out, at + 50 + n);
    } else if (extra != 0) {
      return where + " has an extra field";
    }
    // With a ZIP64 field the version needed may be raised; everything else repeats the local
    // header.
    const bool same_fields = out.compare(at + 6, 24, e.fields) == 0 ||
                             (extra == 12 && out.compare(at + 8, 22, e.fields, 2, 22) == 0);
    if (u16(out, at + 4) != 20 || !same_fields || u16(out, at + 32) != 0 ||
        u16(out, at + 34) != 0 || u16(out, at + 36) != 0 || u32(out, at + 38) != 0x20 ||
        offset != offsets[i] || out.compare(at + 46, n, e.name) != 0) {
      return where + " disagrees with its local header";
    }
    at += 46 + n + extra;
  }

  const std::uint64_t count = entries.size();
  const std::uint64_t directory_size = at - directory_at;
  bool zip64 = false;
  if (has(out, at, 4) && u32(out, at) == k_zip64_end_signature) {
    if (!has(out, at, 76) || u64(out, at + 4) != 44 || u32(out, at + 16) != 0 ||
        u32(out, at + 20) != 0 || u64(out, at + 24) != count || u64(out, at + 32) != count ||
        u64(out, at + 40) != directory_size || u64(out, at + 48) != directory_at ||
        u32(out, at + 56) != k_zip64_locator_signature || u32(out, at + 60) != 0 ||
        u64(out, at + 64) != at || u32(out, at + 72) != 1) {
      return "bad ZIP64 end record or locator";
    }
    zip64 = true;
    at += 76;
  }
  if (!has(out, at, 22) || u32(out, at) != k_end_signature)
    return "no end record after the central directory";
  if (at + 22 != out.size()) return "bytes after the end record";
  const auto capped = [zip64](std::uint64_t value, std::uint64_t max) {
    return value < max ? value : (zip64 ? max : value);
  };
  if (u16(out, at + 4) != 0 || u16(out, at + 6) != 0 || u16(out, at + 8) != u16(out, at + 10) ||
      u16(out, at + 8) != capped(count, 0xFFFF) ||
      u32(out, at + 12) != capped(directory_size, 0xFFFFFFFF) ||
      u32(out, at + 16) != capped(directory_at, 0xFFFFFFFF) || u16(out, at + 20) != 0) {
    return "end record disagrees with the central directory";
  }
  if (!zip64 && (count > 0xFFFF || directory_at >= 0xFFFFFFFF || directory_size >= 0xFFFFFFFF)) {
    return "ZIP64 records missing";
  }

  const std::vector<Entry> a_entries = input_entries(a), b_entries = input_entries(b);
  // Each copy as its header fields, name and data; the fields fix the lengths of the other two.
  const auto whole = [](const Entry& e) { return e.fields + e.name + e.data; };
  std::unordered_set<std::string> copies;
  for (const std::vector<Entry>* input : {&a_entries, &b_entries}) {
    for (const Entry& e : *input) copies.insert(whole(e));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (copies.count(whole(entries[i])) == 0) {
      return "output entry " + std::to_string(i) + " matches no stored copy in A or B";
    }
  }
  // Each entry of A gives at most one output entry (exactly one unless /sub or /and leaves it
  // out); only /or adds entries of B.
  const std::size_t a_count = a_entries.size();
  const std::size_t most = a_count + (mode == Mode::Or ? b_entries.size() : 0);
  const bool drops = mode == Mode::Sub || mode == Mode::And;
  if (entries.size() > most || (!drops && entries.size() < a_count)) {
    return std::to_string(entries.size()) + " output entries from " + std::to_string(a_count) +
           " of A and " + std::to_string(b_entries.size()) + " of B";
  }
  return "";
}

// Checks a whole run of case `c`: exit status 0 or 1 and never a signal; nothing left in /tmp
// or the run directory; B untouched; after 1, no output and A untouched; after 0, a sound
// output (out.zip, or A itself when the two-name form replaced it). Returns "" or what is wrong.
inline std::string check_run(const FuzzCase& c, const Observation& o) {
  if (o.signalled) return "killed by signal " + std::to_string(o.status);
  if (o.status != 0 && o.status != 1) return "exit status " + std::to_string(o.status);
  if (!o.tmp_leftovers.empty()) return "left in /tmp: " + o.tmp_leftovers.front();
  if (!o.stray_files.empty()) return "left in the run directory: " + o.stray_files.front();
  if (!o.b_exists || o.b_after != c.b) return "B changed";
  if (o.status == 1) {
    if (o.out_exists) return "output left after exit 1";
    if (!o.a_exists || o.a_after != c.a) return "A changed after exit 1";
    return "";
  }
  if (!o.a_exists) return "A gone after exit 0";
  if (!c.two_names) {
    if (!o.out_exists) return "no output after exit 0";
    if (o.a_after != c.a) return "A changed in the three-name form";
    const std::string why = check_output(o.out_after, c.a, c.b, c.mode);
    return why.empty() ? "" : "out.zip: " + why;
  }
  if (o.out_exists) return "out.zip appeared in the two-name form";
  // By default A is replaced only by something smaller; every other mode always replaces it.
  const bool replaced = c.mode != Mode::Default || o.a_after != c.a;
  if (!replaced) return "";
  if (c.mode == Mode::Default && o.a_after.size() >= c.a.size()) {
    return "A replaced by a result that is not smaller";
  }
  const std::string why = check_output(o.a_after, c.a, c.b, c.mode);
  return why.empty() ? "" : "replaced A: " + why;
}

}  // namespace kiv_fuzz
