// The private directory a package is unpacked into and its installation program
// run from. It is held by descriptor from the moment it is made until it is
// removed, so no rename or symbolic link in the temporary directory can make
// root unpack, run or remove anything else under its name.
#pragma once

#include <string>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::services::selfupdate {

namespace errs = orvane::errs;

class PackageDir {
 public:
  // Opens the temporary directory `tempDir` once, refuses it ("open <tempDir>:
  // refused: <why>") when another user could replace what is made there, and
  // makes a new directory "tarn<random decimal>" of mode 0700 in it.
  [[nodiscard]] static errs::Result<PackageDir> Create(const std::string& tempDir);

  PackageDir(PackageDir&& o) noexcept = default;
  PackageDir& operator=(PackageDir&& o) noexcept;
  PackageDir(const PackageDir&) = delete;
  PackageDir& operator=(const PackageDir&) = delete;
  // Removes the directory with all it holds, unless it was released.
  ~PackageDir();

  // The directory's descriptor, for everything done in it.
  int fd() const { return dir_.get(); }
  // Its path, for records and messages only.
  const std::string& path() const { return path_; }

  // Keeps the directory for a program that outlives this value.
  void Release();

 private:
  PackageDir(orvane::sys::Fd parent, orvane::sys::Fd dir, std::string name, std::string path)
      : parent_(std::move(parent)), dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)) {}
  void Remove();

  orvane::sys::Fd parent_;  // the temporary directory
  orvane::sys::Fd dir_;     // invalid once removed or released
  std::string name_;        // within the temporary directory
  std::string path_;
};

}  // namespace tarn::services::selfupdate
