// The key that verifies packages when the service is given none.
#pragma once

#include <string_view>

namespace tarn::services::selfupdate {

// The PKIX public key (one PEM block) built into the program: the release key
// of the build. It is defined in a library of its own, so that a test build of
// the launcher can link another key in its place.
std::string_view BuiltInSigningKey();

}  // namespace tarn::services::selfupdate
