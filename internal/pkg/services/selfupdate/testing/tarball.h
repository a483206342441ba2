// Builds tar and gzip streams byte by byte, including entries that ordinary
// archivers refuse to write (escaping names, links, devices), for unpacker tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::services::selfupdate::testing {

struct TarEntry {
  std::string name;
  char type = '0';      // tar type flag: '0' file, '5' directory, '2' symlink, '1' hard link, '6' FIFO...
  uint32_t mode = 0644;
  std::string data;     // contents of a regular file
  std::string link;     // target of a symbolic or hard link
};

TarEntry File(std::string name, std::string data, uint32_t mode = 0644);
TarEntry Dir(std::string name, uint32_t mode = 0755);
TarEntry Symlink(std::string name, std::string target);

// A ustar archive of `entries`; names longer than 100 bytes get a PAX header.
// Without `end_marker` the two closing zero blocks are left out.
std::string MakeTar(const std::vector<TarEntry>& entries, bool end_marker = true);

// One gzip member holding `data`.
std::string Gzip(std::string_view data, int level = 6);

inline std::string MakeTarGz(const std::vector<TarEntry>& entries) { return Gzip(MakeTar(entries)); }

}  // namespace tarn::services::selfupdate::testing
