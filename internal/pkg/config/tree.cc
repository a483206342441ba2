#include "internal/pkg/config/tree.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/pkg/config/duration.h"
#include "orvane-common/jsonutil/jsonutil.h"

namespace tarn::config {
namespace {

using orvane::errs::Fail;
using orvane::errs::Result;
using orvane::errs::Status;

// The merged tree. yaml-cpp nodes are only parsed, never merged: assigning one yaml-cpp
// node to another shares it, which would let a later merge reach into an earlier layer.
struct Value {
  enum Kind { kNull, kScalar, kList, kMap } kind = kNull;
  std::string scalar;
  bool plain = false;  // unquoted and untagged: read as a number or boolean when it is one
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  Value* Find(std::string_view key) {
    for (auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // A repeated key replaces the earlier one, in document order.
  void Set(std::string key, Value v) {
    if (Value* old = Find(key)) {
      *old = std::move(v);
    } else {
      members.emplace_back(std::move(key), std::move(v));
    }
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Copies a parsed document, folding every mapping key to lower case.
Result<Value> FromYaml(const YAML::Node& n) {
  Value v;
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return v;
    case YAML::NodeType::Scalar:
      v.kind = Value::kScalar;
      v.scalar = n.Scalar();
      v.plain = n.Tag() == "?";
      return v;
    case YAML::NodeType::Sequence:
      v.kind = Value::kList;
      for (const auto& item : n) {
        auto child = FromYaml(item);
        if (!child) return child;
        v.items.push_back(std::move(*child));
      }
      return v;
    case YAML::NodeType::Map:
      v.kind = Value::kMap;
      for (const auto& kv : n) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) return Fail("a mapping key is not a scalar");
        auto child = FromYaml(kv.second);
        if (!child) return child;
        v.Set(Lower(kv.first.IsNull() ? "" : kv.first.Scalar()), std::move(*child));
      }
      return v;
  }
  return v;
}

void MergeInto(Value& tree, Value&& doc) {
  for (auto& [key, value] : doc.members) {
    Value* have = tree.Find(key);
    if (have == nullptr) {
      tree.members.emplace_back(key, std::move(value));
    } else if (have->kind == Value::kMap && value.kind == Value::kMap) {
      MergeInto(*have, std::move(value));
    } else if (have->kind != Value::kMap) {
      *have = std::move(value);
    }
    // A mapping is never replaced by a non-mapping: the later value is dropped.
  }
}

void DumpTo(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::kNull:
      out += "~";
      return;
    case Value::kScalar:
      out += v.plain ? v.scalar : "'" + v.scalar + "'";
      return;
    case Value::kList:
      out += "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        DumpTo(v.items[i], out);
      }
      out += "]";
      return;
    case Value::kMap:
      out += "{";
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ", ";
        out += v.members[i].first + ": ";
        DumpTo(v.members[i].second, out);
      }
      out += "}";
      return;
  }
}

// ---- plain scalars ----

bool IsBoolTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool IsBoolFalse(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

struct Int {
  bool negative;
  uint64_t magnitude;
};

// Integers as the YAML resolver reads them: optional sign, 0x / 0o / 0b prefixes and a
// leading 0 for octal, underscores ignored; nullopt when it is no integer of 64 bits.
std::optional<Int> ParseInt(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  std::string_view d = s;
  bool signedText = !d.empty() && (d[0] == '+' || d[0] == '-');
  bool negative = signedText && d[0] == '-';
  if (signedText) d.remove_prefix(1);
  int base = 10;
  if (d.size() > 2 && d[0] == '0') {
    char p = d[1];
    base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : (p == 'b' || p == 'B') ? 2 : 10;
    if (base != 10) d.remove_prefix(2);
  }
  if (base == 10 && d.size() > 1 && d[0] == '0') {
    base = 8;
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  uint64_t m = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), m, base);
  if (ec != std::errc() || end != d.data() + d.size()) return std::nullopt;
  constexpr uint64_t kMaxInt = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative ? m > kMaxInt + 1 : (signedText && m > kMaxInt)) return std::nullopt;
  return Int{negative && m != 0, m};
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  if (!std::regex_match(plain, kFloat)) return std::nullopt;
  std::string_view p = plain;
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), d);
  if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return d;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

// ---- decoding ----

const char* KindName(const Value& v) {
  switch (v.kind) {
    case Value::kNull: return "nothing";
    case Value::kScalar: return "a scalar";
    case Value::kList: return "a list";
    case Value::kMap: return "a mapping";
  }
  return "?";
}

std::unexpected<orvane::errs::Error> DecodeError(const std::string& path, std::string_view what) {
  return Fail(fmt::format("decoding {}: {}", path, what));
}

Status DecodeText(const Value& v, const std::string& path, std::string& out) {
  if (v.kind == Value::kNull) {
    out.clear();
    return {};
  }
  if (v.kind != Value::kScalar) return DecodeError(path, fmt::format("expected text, found {}", KindName(v)));
  out = v.plain ? PlainScalarText(v.scalar) : v.scalar;
  return {};
}

Status DecodeDuration(const Value& v, const std::string& path, std::chrono::nanoseconds& out) {
  if (v.kind == Value::kNull) {
    out = {};
    return {};
  }
  if (v.kind != Value::kScalar) return DecodeError(path, fmt::format("expected a duration, found {}", KindName(v)));
  if (v.plain) {
    // A bare number counts nanoseconds.
    if (IsBoolTrue(v.scalar) || IsBoolFalse(v.scalar)) {
      out = std::chrono::nanoseconds(IsBoolTrue(v.scalar) ? 1 : 0);
      return {};
    }
    if (auto i = ParseInt(v.scalar)) {
      if (i->magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (i->negative ? 1 : 0)) {
        return DecodeError(path, "duration out of range");
      }
      out = std::chrono::nanoseconds(i->negative ? static_cast<int64_t>(0 - i->magnitude)
                                                 : static_cast<int64_t>(i->magnitude));
      return {};
    }
    if (auto f = ParseFloat(v.scalar)) {
      if (!std::isfinite(*f) || std::fabs(*f) >= 9.2e18) return DecodeError(path, "duration out of range");
      out = std::chrono::nanoseconds(static_cast<int64_t>(*f));
      return {};
    }
  }
  auto d = ParseDuration(v.scalar);
  if (!d) return DecodeError(path, d.error().Text());
  out = *d;
  return {};
}

using FieldFn = std::function<Status(const Value&, const std::string&)>;
struct Field {
  std::string_view name;
  FieldFn decode;
};

std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

Status DecodeRecord(const Value& v, const std::string& path, const std::vector<Field>& fields) {
  if (v.kind == Value::kNull) return {};
  if (v.kind != Value::kMap) return DecodeError(path, fmt::format("expected a mapping, found {}", KindName(v)));
  for (const auto& [key, value] : v.members) {
    for (const Field& f : fields) {
      if (!orvane::jsonutil::EqualFold(f.name, key)) continue;
      if (auto s = f.decode(value, Join(path, f.name)); !s) return s;
    }
  }
  return {};
}

FieldFn Text(std::string& out) {
  return [&out](const Value& v, const std::string& p) { return DecodeText(v, p, out); };
}

FieldFn Duration(std::chrono::nanoseconds& out) {
  return [&out](const Value& v, const std::string& p) { return DecodeDuration(v, p, out); };
}

template <class T>
FieldFn Map(std::map<std::string, T>& out, std::function<FieldFn(T&)> element) {
  return [&out, element](const Value& v, const std::string& p) -> Status {
    out.clear();
    if (v.kind == Value::kNull) return {};
    if (v.kind != Value::kMap) return DecodeError(p, fmt::format("expected a mapping, found {}", KindName(v)));
    for (const auto& [name, value] : v.members) {
      if (auto s = element(out[name])(value, Join(p, name)); !s) return s;
    }
    return {};
  };
}

FieldFn Record(std::vector<Field> fields) {
  return [fields = std::move(fields)](const Value& v, const std::string& p) { return DecodeRecord(v, p, fields); };
}

}  // namespace

std::string PlainScalarText(std::string_view plain) {
  if (IsBoolTrue(plain)) return "1";
  if (IsBoolFalse(plain)) return "0";
  if (auto i = ParseInt(plain)) return (i->negative ? "-" : "") + std::to_string(i->magnitude);
  if (auto f = ParseFloat(plain)) return FormatFloat(*f);
  return std::string(plain);
}

struct ConfigTree::Impl {
  Value root{Value::kMap, {}, false, {}, {}};
};

ConfigTree::ConfigTree() : impl_(std::make_unique<Impl>()) {}
ConfigTree::~ConfigTree() = default;

Status ConfigTree::Merge(std::string_view document, std::string_view origin, bool secret) {
  YAML::Node parsed;
  try {
    parsed = YAML::Load(std::string(document));
  } catch (const YAML::Exception& e) {
    // The parser's messages can quote pieces of the document; a secret one gets none.
    std::string where = fmt::format("line {}, column {}", e.mark.line + 1, e.mark.column + 1);
    if (e.mark.is_null()) where = "unknown position";
    return Fail(fmt::format("While parsing config: {}: {}: {}", origin, where, secret ? "invalid YAML" : e.msg));
  } catch (const std::exception&) {
    return Fail(fmt::format("While parsing config: {}: invalid YAML", origin));
  }
  auto doc = FromYaml(parsed);
  if (!doc) return Fail(fmt::format("While parsing config: {}: {}", origin, doc.error().Text()));
  if (doc->kind == Value::kNull) return {};
  if (doc->kind != Value::kMap) {
    return Fail(fmt::format("While parsing config: {}: the document is not a mapping", origin));
  }
  MergeInto(impl_->root, std::move(*doc));
  return {};
}

Result<AppConfig> ConfigTree::Decode() const {
  AppConfig c;
  std::vector<Field> fields{
      {"APIServer", Record({{"ListenAddress", Text(c.APIServer.ListenAddress)}, {"Token", Text(c.APIServer.Token)}})},
      {"CABundle", Text(c.CABundle)},
      {"Certificates", Map<Certificate>(c.Certificates,
                                        [](Certificate& e) {
                                          return Record({{"Cert", Text(e.Cert)}, {"Key", Text(e.Key)}});
                                        })},
      {"Orvane", Record({{"ApplicationID", Text(c.Orvane.ApplicationID)}, {"ClientType", Text(c.Orvane.ClientType)}})},
      {"ContainerImageEncryptionPassword",
       Map<std::string>(c.ContainerImageEncryptionPassword, [](std::string& e) { return Text(e); })},
      {"ControlAPIServer", Record({{"SocketPath", Text(c.ControlAPIServer.SocketPath)}})},
      {"EncryptionKey", Text(c.EncryptionKey)},
      {"GatewayAPIServer", Record({{"ListenAddress", Text(c.GatewayAPIServer.ListenAddress)}})},
      {"Installer", Record({{"StopTimeout", Duration(c.Installer.StopTimeout)}})},
      {"Burrow", Map<Application>(c.Burrow,
                                  [](Application& e) { return Record({{"ID", Text(e.ID)}, {"Secret", Text(e.Secret)}}); })},
      {"Logging", Record({{"FileName", Text(c.Logging.FileName)}, {"Level", Text(c.Logging.Level)}})},
      {"Manager", Record({{"ListenAddress", Text(c.Manager.ListenAddress)}})},
      {"RuntimeConfigFile", Text(c.RuntimeConfigFile)},
      {"WebServer", Record({{"ListenAddress", Text(c.WebServer.ListenAddress)},
                            {"PathPrefix", Text(c.WebServer.PathPrefix)},
                            {"CSRFAuthKey", Text(c.WebServer.CSRFAuthKey)}})},
  };
  if (auto s = DecodeRecord(impl_->root, "", fields); !s) return Fail(s.error());
  return c;
}

std::string ConfigTree::Dump() const {
  std::string out;
  DumpTo(impl_->root, out);
  return out;
}

}  // namespace tarn::config
