#include "internal/pkg/config/tree.h"

#include <libfyaml.h>

#if defined(__SANITIZE_ADDRESS__)
#define RUNTARN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNTARN_LEAK_CHECKED 1
#endif
#endif
#if RUNTARN_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <charconv>
#include <cmath>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane-common/jsonutil/jsonutil.h"
#include "orvane-common/timeutil/duration.h"

namespace tarn::config {
namespace {

using orvane::errs::Fail;
using orvane::errs::Result;
using orvane::errs::Status;

// A mapping entry. A named type rather than std::pair, because a pair of an incomplete
// Value cannot be named inside Value with clang.
struct Member;

// The merged tree, built from the parser's events; libfyaml's types never leave this file.
struct Value {
  enum Kind { kNull, kScalar, kList, kMap } kind = kNull;
  std::string scalar;
  bool plain = false;  // unquoted and untagged: read as a number or boolean when it is one
  std::vector<Value> items;
  std::vector<Member> members;

  Value* Find(std::string_view key);
  // A repeated key replaces the earlier one, in document order.
  void Set(std::string key, Value v);
};

struct Member {
  std::string first;
  Value second;
};

Value* Value::Find(std::string_view key) {
  for (auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Value::Set(std::string key, Value v) {
  if (Value* old = Find(key)) {
    *old = std::move(v);
  } else {
    members.push_back(Member{std::move(key), std::move(v)});
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Why a document could not be read. A `positioned` failure comes from the YAML layer and
// its message may quote the document; the others are fixed texts.
struct ParseFailure {
  bool positioned = true;
  int line = 0, column = 0;  // from 1; 0 when the parser gave no position
  std::string message;
};

// A failure at the start of an event or token; libfyaml counts lines and columns from 0.
ParseFailure At(const fy_mark* m, std::string message) {
  return ParseFailure{true, m ? m->line + 1 : 0, m ? m->column + 1 : 0, std::move(message)};
}

// Deeper documents are refused: the tree is walked recursively when merged and decoded.
constexpr int kMaxDepth = 512;
// Aliases are copied where they stand, so a few lines can ask for exponentially many
// nodes; no configuration comes near this.
constexpr size_t kMaxAliasNodes = 1 << 16;

size_t CountNodes(const Value& v) {
  size_t n = 1;
  for (const auto& item : v.items) n += CountNodes(item);
  for (const auto& [key, value] : v.members) n += CountNodes(value);
  return n;
}

std::string_view TokenText(fy_token* token) {
  size_t len = 0;
  const char* text = token ? fy_token_get_text(token, &len) : nullptr;
  return text ? std::string_view(text, len) : std::string_view();
}

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The raw text of a token: its place in `document`, which the parser reads.
std::string_view RawText(std::string_view document, fy_token* token) {
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (!start || !end || start->input_pos > end->input_pos || end->input_pos > document.size()) return {};
  return document.substr(start->input_pos, end->input_pos - start->input_pos);
}

// Plain untagged null forms are nothing; every other scalar keeps its text.
Value ScalarValue(fy_event* e, std::string_view document) {
  Value v;
  fy_token* token = e->scalar.value;
  std::string_view raw = token ? RawText(document, token) : std::string_view();
  bool singleQuoted = token && fy_token_scalar_style(token) == FYSS_SINGLE_QUOTED;
  // libfyaml 0.7 reads a run of escaped quotes ('''') as one quote too many and leaks
  // its buffer while it recovers; such a scalar is read here instead.
  std::string text = singleQuoted && raw.find("''''") != std::string_view::npos ? SingleQuotedText(raw)
                                                                              : std::string(TokenText(token));
  bool plain = e->scalar.tag == nullptr && (token == nullptr || fy_token_scalar_style(token) == FYSS_PLAIN);
  if (plain && IsNullText(text)) return v;
  v.kind = Value::kScalar;
  v.scalar = std::move(text);
  v.plain = plain;
  return v;
}

// Builds the first document of a stream from the parser's events, folding every mapping
// key to lower case, copying aliases where they stand. The rest of the stream is parsed
// too, so that a later document cannot hide a syntax error.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::string_view document) : document_(document) {}

  // Takes one event; false when the document cannot be read (see failure()).
  bool Add(fy_event* e) {
    // An implicit document start has no position: the second one is placed at its
    // first event that has one.
    if (e->type == FYET_DOCUMENT_START) ++documents_;
    if (documents_ == 2 && !secondAt_ && fy_event_start_mark(e)) secondAt_ = *fy_event_start_mark(e);
    if (documents_ != 1) return true;
    switch (e->type) {
      case FYET_SCALAR:
        Begin(e->scalar.anchor);
        return Complete(ScalarValue(e, document_));
      case FYET_ALIAS:
        return Alias(e);
      case FYET_SEQUENCE_START:
        Begin(e->sequence_start.anchor);
        return Open(Value::kList, e);
      case FYET_MAPPING_START:
        Begin(e->mapping_start.anchor);
        return Open(Value::kMap, e);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        return Close();
      default:
        return true;
    }
  }

  // After the stream ended without a syntax error: the document, or why it is refused.
  std::expected<Value, ParseFailure> Finish() {
    if (documents_ > 1) return std::unexpected(At(secondAt_ ? &*secondAt_ : nullptr, "more than one document"));
    if (!shapeError_.empty()) return std::unexpected(ParseFailure{false, 0, 0, shapeError_});
    return std::move(root_);
  }

  const ParseFailure& failure() const { return failure_; }

 private:
  struct Frame {
    Value value;
    std::string anchor;  // registered when the node is complete
    std::optional<std::string> key;  // mappings: a key waiting for its value
  };
  struct Anchor {
    std::optional<Value> value;  // empty while the anchored node is still open
    size_t nodes = 0;
  };

  bool Refuse(fy_event* e, std::string message) {
    failure_ = At(fy_event_start_mark(e), std::move(message));
    return false;
  }

  // Registers the node's anchor, if any, as open.
  void Begin(fy_token* anchor) {
    pendingAnchor_ = anchor ? std::string(TokenText(anchor)) : std::string();
    if (!pendingAnchor_.empty()) anchors_[pendingAnchor_] = Anchor{};
  }

  bool Open(Value::Kind kind, fy_event* e) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      return Refuse(e, fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    Frame f;
    f.value.kind = kind;
    f.anchor = std::move(pendingAnchor_);
    stack_.push_back(std::move(f));
    return true;
  }

  bool Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    pendingAnchor_ = std::move(f.anchor);
    return Complete(std::move(f.value));
  }

  bool Alias(fy_event* e) {
    auto it = anchors_.find(std::string(TokenText(e->alias.anchor)));
    if (it == anchors_.end()) return Refuse(e, "alias of an undefined anchor");
    if (!it->second.value) return Refuse(e, "alias inside the node it refers to");
    aliasNodes_ += it->second.nodes;
    if (aliasNodes_ > kMaxAliasNodes) {
      return Refuse(e, fmt::format("aliases expand to more than {} nodes", kMaxAliasNodes));
    }
    pendingAnchor_.clear();
    return Complete(*it->second.value);
  }

  // Places a finished node in its parent, or makes it the document.
  bool Complete(Value v) {
    if (!pendingAnchor_.empty()) {
      Anchor& a = anchors_[pendingAnchor_];
      a.nodes = CountNodes(v);
      a.value = v;
      pendingAnchor_.clear();
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.value.kind == Value::kList) {
      parent.value.items.push_back(std::move(v));
    } else if (!parent.key) {
      if (v.kind != Value::kScalar && v.kind != Value::kNull && shapeError_.empty()) {
        shapeError_ = "a mapping key is not a scalar";
      }
      parent.key = Lower(v.scalar);
    } else {
      parent.value.Set(std::move(*parent.key), std::move(v));
      parent.key.reset();
    }
    return true;
  }

  std::string_view document_;
  int documents_ = 0;
  std::optional<fy_mark> secondAt_;
  std::vector<Frame> stack_;
  std::string pendingAnchor_;
  std::map<std::string, Anchor, std::less<>> anchors_;
  size_t aliasNodes_ = 0;
  Value root_;
  std::string shapeError_;
  ParseFailure failure_;
};

// Where the first byte that does not belong to well-formed UTF-8 stands (no overlong
// forms, surrogates or code points past U+10FFFF), or nullopt when there is none.
std::optional<size_t> FirstInvalidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > s.size()) return i;
    char32_t r = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      r = (r << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

// The line and column (from 1, in characters) of byte `at`, all of whose predecessors
// are well-formed UTF-8.
ParseFailure AtByte(std::string_view s, size_t at, std::string message) {
  int line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (s[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return ParseFailure{true, line, column, std::move(message)};
}

using DiagPtr = std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)>;
using ParserPtr = std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)>;

// libfyaml 0.7 recycles one simple key twice when the value of a key inside an explicit
// key is followed by a tab and a block indicator ("? -a:\t-"): it reports this error and
// then crashes when the parser is destroyed. Such a parser is kept, reachable, for the
// life of the process instead; a configuration error ends start-up anyway.
constexpr std::string_view kDoubleRecycleError = "cannot use tab for indentation of block entry";

void KeepForever(ParserPtr parser, DiagPtr diag) {
  static std::mutex mu;
  static std::vector<std::pair<fy_parser*, fy_diag*>> kept;
  std::lock_guard lock(mu);
  kept.emplace_back(parser.release(), diag.release());
#if RUNTARN_LEAK_CHECKED
  // Kept on purpose; LeakSanitizer reports these all the same, so it is told.
  __lsan_ignore_object(kept.back().first);
  __lsan_ignore_object(kept.back().second);
#endif
}

// Parses a whole stream. The parser's diagnostics are collected, never printed: they
// would show lines of a secret document on standard error.
std::expected<Value, ParseFailure> ParseDocument(std::string_view document) {
  // A YAML stream is Unicode text. libfyaml takes malformed UTF-8 silently in most
  // places, and in a reserved directive ("%X \xcd") it never returns at all.
  if (auto bad = FirstInvalidUtf8(document)) return std::unexpected(AtByte(document, *bad, "invalid UTF-8"));
  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  diagCfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  diagCfg.level = FYET_ERROR;
  DiagPtr diag(fy_diag_create(&diagCfg), fy_diag_destroy);
  if (!diag) return std::unexpected(ParseFailure{false, 0, 0, "cannot start the YAML parser"});
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_AUTO | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  ParserPtr parser(fy_parser_create(&cfg), fy_parser_destroy);
  if (!parser || fy_parser_set_string(parser.get(), document.data(), document.size()) != 0) {
    return std::unexpected(ParseFailure{false, 0, 0, "cannot start the YAML parser"});
  }

  DocumentBuilder builder(document);
  auto freeEvent = [p = parser.get()](fy_event* e) { fy_parser_event_free(p, e); };
  while (std::unique_ptr<fy_event, decltype(freeEvent)> e{fy_parser_parse(parser.get()), freeEvent}) {
    if (!builder.Add(e.get())) return std::unexpected(builder.failure());
  }
  void* iter = nullptr;
  while (const fy_diag_error* err = fy_diag_errors_iterate(diag.get(), &iter)) {
    if (err->type < FYET_ERROR) continue;
    ParseFailure failure{true, err->line, err->column, err->msg};
    if (failure.message == kDoubleRecycleError) KeepForever(std::move(parser), std::move(diag));
    return std::unexpected(std::move(failure));
  }
  if (fy_parser_get_stream_error(parser.get())) return std::unexpected(ParseFailure{true, 0, 0, "invalid YAML"});
  return builder.Finish();
}

void MergeInto(Value& tree, Value&& doc) {
  for (auto& [key, value] : doc.members) {
    Value* have = tree.Find(key);
    if (have == nullptr) {
      tree.members.push_back(Member{key, std::move(value)});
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

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, matched by hand: std::regex
// recurses once per character and overflows the stack on a long number.
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  if (!IsFloatText(plain)) return std::nullopt;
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
  auto d = orvane::timeutil::ParseDuration(v.scalar);
  if (!d) return DecodeError(path, d.error().Text());
  out = *d;
  return {};
}

// A count of bytes or things: a plain non-negative integer of 64 bits.
Status DecodeCount(const Value& v, const std::string& path, uint64_t& out) {
  if (v.kind == Value::kNull) {
    out = 0;
    return {};
  }
  if (v.kind != Value::kScalar) return DecodeError(path, fmt::format("expected a count, found {}", KindName(v)));
  auto i = v.plain ? ParseInt(v.scalar) : std::nullopt;
  // The value is not quoted: a secrets document may have put it there.
  if (!i || i->negative) return DecodeError(path, "expected a non-negative integer");
  out = i->magnitude;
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

FieldFn Count(uint64_t& out) {
  return [&out](const Value& v, const std::string& p) { return DecodeCount(v, p, out); };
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

std::string SingleQuotedText(std::string_view content) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  auto trimFront = [&](std::string_view l) {
    while (!l.empty() && isBlank(l.front())) l.remove_prefix(1);
    return l;
  };
  auto trimBack = [&](std::string_view l) {
    while (!l.empty() && isBlank(l.back())) l.remove_suffix(1);
    return l;
  };
  std::vector<std::string_view> lines;
  for (size_t i = 0;;) {
    size_t br = content.find_first_of("\r\n", i);
    lines.push_back(content.substr(i, br == std::string_view::npos ? std::string_view::npos : br - i));
    if (br == std::string_view::npos) break;
    i = br + (content.compare(br, 2, "\r\n") == 0 ? 2 : 1);
  }
  std::string out;
  auto append = [&out](std::string_view l) {
    for (size_t i = 0; i < l.size(); ++i) {
      out += l[i];
      if (l[i] == '\'' && i + 1 < l.size() && l[i + 1] == '\'') ++i;
    }
  };
  const size_t last = lines.size() - 1;
  append(last == 0 ? lines[0] : trimBack(lines[0]));
  for (size_t i = 1; i <= last; ++i) {
    // Lines of blanks between two lines give a line feed each; a lone break, a space.
    size_t empty = 0;
    while (i + empty < last && trimFront(lines[i + empty]).empty()) ++empty;
    out += empty > 0 ? std::string(empty, '\n') : std::string(" ");
    i += empty;
    append(i == last ? trimFront(lines[i]) : trimBack(trimFront(lines[i])));
  }
  return out;
}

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
  auto doc = ParseDocument(document);
  if (!doc) {
    const ParseFailure& f = doc.error();
    if (!f.positioned) return Fail(fmt::format("While parsing config: {}: {}", origin, f.message));
    // The parser's messages can quote pieces of the document; a secret one gets none.
    std::string where = f.line > 0 ? fmt::format("line {}, column {}", f.line, f.column) : "unknown position";
    return Fail(fmt::format("While parsing config: {}: {}: {}", origin, where, secret ? "invalid YAML" : f.message));
  }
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
      {"Installer", Record({{"StopTimeout", Duration(c.Installer.StopTimeout)},
                            {"MaxUnpackedSize", Count(c.Installer.MaxUnpackedSize)},
                            {"MaxEntries", Count(c.Installer.MaxEntries)},
                            {"StallTimeout", Duration(c.Installer.StallTimeout)}})},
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
