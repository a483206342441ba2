// Builds tar and gzip streams byte by byte, including entries that ordinary
// archivers refuse to write (escaping names, links, devices), for unpacker tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::archive::testing {

struct TarEntry {
  std::string name;
  char type = '0';      // tar type flag: '0' file, '5' directory, '2' symlink, '1' hard link, '6' FIFO...
  uint32_t mode = 0644;
  std::string data;     // the entry's body: a file's contents, an extended header's records...
  std::string link;     // target of a symbolic or hard link
  // GNU form: magic "ustar  ", names and link targets over 100 bytes in 'L' and 'K'
  // headers instead of a PAX header.
  bool gnu = false;
  // GNU form only: the size a sparse file declares; `data` is its one extent, at the end.
  uint64_t sparseSize = 0;
  // Records of a PAX 'x' header written before the entry.
  std::vector<std::pair<std::string, std::string>> pax;
};

TarEntry File(std::string name, std::string data, uint32_t mode = 0644);
TarEntry Dir(std::string name, uint32_t mode = 0755);
TarEntry Symlink(std::string name, std::string target);

// A ustar archive of `entries`; names longer than 100 bytes get a PAX header (or 'L'
// and 'K' headers in the GNU form). Every entry's header claims `data` as its body.
// Without `end_marker` the two closing zero blocks are left out.
std::string MakeTar(const std::vector<TarEntry>& entries, bool end_marker = true);

// One "length key=value\n" record of a PAX extended header.
std::string PaxRecord(std::string_view key, std::string_view value);

// One gzip member holding `data`.
std::string Gzip(std::string_view data, int level = 6);

inline std::string MakeTarGz(const std::vector<TarEntry>& entries) { return Gzip(MakeTar(entries)); }

}  // namespace tarn::archive::testing
