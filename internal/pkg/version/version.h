// The build's version record, fixed when the program is built.
#pragma once

#include <string>

namespace tarn::version {

struct Version {
  std::string GitHash;      // source revision, 40 hexadecimal digits
  std::string Version;      // release number
  std::string Branch;       // source branch
  std::string BuildNumber;  // build counter

  // Release, then "-<branch>" unless the branch is "main", then "+<build number>".
  std::string String() const;
};

// The record of this build.
struct Version Get();

}  // namespace tarn::version
