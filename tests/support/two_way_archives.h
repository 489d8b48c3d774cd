// Test-only archives that readers read two ways, built from the known ways in which ZIP readers
// part (two directories, end records that disagree, a split archive, a comment cut short,
// headers that disagree on encryption or on the name their Unicode path fields give), each
// beside the nearest archive that every reader reads one way.

#pragma once

#include <string>
#include <vector>

#include "support/zip_builder.h"

namespace kiv_test {

struct TwoWayArchive {
  std::string label;
  std::string bytes;    // read two ways
  std::string message;  // what kiv refuses it with, "%s" standing for the input's name
  // The nearest archive that every reader reads one way, the entries its readers list, in
  // order, and its archive comment.
  std::string neighbour;
  std::vector<ZipEntry> listed;
  std::string comment = {};
  bool readable = true;  // real readers can test what the neighbour re-packs to (no encryption)
};

std::vector<TwoWayArchive> two_way_archives();

// The one of two_way_archives() labelled `label`.
TwoWayArchive two_way_archive(const std::string& label);

// A Unicode path field (0x7075, version 1) naming `utf8`, for a header whose name bytes are
// `name`.
std::string unicode_path_field(const std::string& utf8, const std::string& name);

// `text` with each "%s" replaced by `input`.
std::string naming(std::string text, const std::string& input);

}  // namespace kiv_test
