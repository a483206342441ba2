/*
 * Reads a small JSON file and copies chosen string members of its top-level object into
 * caller-owned strings. ReadFile resolves the file's directory and reads the regular file beneath
 * it under a size cap. Unmarshal parses with a callback that stops at kMaxDepth, accepts only an
 * object or null, looks up each document member with FindMember and then stores it. UnmarshalFile
 * runs the two in order.
 */
#include "orvane-common/jsonutil/jsonutil.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "orvane-common/ioutl/ioutl.h"
#include "orvane-common/sys/safedir.h"
#include "orvane-common/sys/sys.h"

namespace orvane::jsonutil {
namespace {

using Json = nlohmann::ordered_json;

// nlohmann prefixes its messages with an exception id that means nothing to a reader.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  // Everything up to and including the first "] " is dropped; a message without that marker is
  // returned whole.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Makes two passes over all wanted names. An exact match anywhere in the list is taken before any
// EqualFold match, and within a pass the first listed name wins; nullptr means the member is not
// wanted.
std::string* FindMember(const TextMembers& members, std::string_view name) {
  for (const auto& [wanted, target] : members) {
    if (wanted == name) return target;
  }
  for (const auto& [wanted, target] : members) {
    if (EqualFold(wanted, name)) return target;
  }
  return nullptr;
}

}  // namespace

const errs::Error& MaxDepthExceeded() {
  // Built once, so every call returns the same Error object for callers to test against.
  static const errs::Error e = errs::Error::New("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  return e;
}

// Only ASCII A to Z are folded; any other byte, UTF-8 ones included, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

errs::Result<std::string> ReadFile(const std::string& path) {
  auto dir = sys::ResolveDir(sys::DirName(path));
  if (!dir) return errs::Fail(dir.error());
  // The limit is one byte under kMaxFileSize, so a file of exactly 1 << 20 bytes is refused and
  // one of 1048575 bytes is read.
  auto data = ioutl::ReadRegularAt(dir->fd.get(), sys::BaseName(path), kMaxFileSize - 1, path);
  // Callers have always seen the bare reason for a file too large.
  if (!data && data.error().Is(ioutl::ReadLimitExceeded())) return errs::Fail(ioutl::ReadLimitExceeded());
  return data;
}

errs::Status Unmarshal(std::string_view data, const TextMembers& members) {
  Json doc;
  // Thrown from the parser's callback, the only way to stop it there.
  struct TooDeep {};
  try {
    doc = Json::parse(data, [](int depth, Json::parse_event_t event, Json&) {
      // The depth of a container's start is the number of containers around it.
      const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
      // With the outer object at depth 0, the 64th nested container opens at depth 63 and passes.
      // The 65th opens at depth 64 and throws, so the rest of the input is never built.
      if (opens && depth >= kMaxDepth) throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(ParseErrorText(e));
  } catch (const TooDeep&) {
    return errs::Fail(MaxDepthExceeded());
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return errs::Fail(std::string("json: cannot unmarshal ") + doc.type_name() + " into an object");
  }
  for (const auto& [name, value] : doc.items()) {
    std::string* target = FindMember(members, name);
    if (target == nullptr || value.is_null()) continue;
    // Returning here leaves members met earlier in document order already stored.
    if (!value.is_string()) {
      return errs::Fail(std::string("json: cannot unmarshal ") + value.type_name() +
                        " into member \"" + name + "\" of type string");
    }
    *target = value.get<std::string>();
  }
  return {};
}

errs::Status UnmarshalFile(const std::string& path, const TextMembers& members) {
  auto data = ReadFile(path);
  if (!data) return errs::Fail(data.error());
  return Unmarshal(*data, members);
}

}  // namespace orvane::jsonutil
