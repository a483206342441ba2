#include "internal/pkg/config/template.h"

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/pkg/env/env.h"

namespace tarn::config {
namespace {

using orvane::errs::Error;
using orvane::errs::Result;

// ---- syntax tree ----

struct Operand {
  // When set, text holds the literal and fields is unused; otherwise fields is a field chain.
  bool isString = false;
  std::string text;                 // the string literal
  std::vector<std::string> fields;  // .A.B → {"A", "B"}; "." alone → {}
};

struct Command {
  std::vector<Operand> words;  // first is the operation or literal, the rest its arguments
  // Line where the action opened, used in execution errors.
  int line = 0;
};

struct Node;
using NodeList = std::vector<Node>;

// then and orElse live on the heap so a Node can hold lists of Nodes; orElse stays null when there
// is no {{else}}.
struct Node {
  enum Kind { kText, kAction, kIf } kind = kText;
  std::string text;
  Command command;                         // kAction, and the condition of kIf
  std::unique_ptr<NodeList> then, orElse;  // kIf
};

// ---- parsing ----

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Digits are allowed inside a name; LexAction refuses one as the first character.
bool IsIdentChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as UTF-8 by its length, e.g. U+00E9 becomes 0xC3 0xA9. Range checks are
// left to the caller.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Token kinds inside one action.
struct Token {
  enum Kind { kField, kString, kIdent } kind;
  Operand operand;  // kField, kString
  std::string word;  // kIdent
};

// Holds a cursor pos_ into src_, the current line, and two flags: trimNextText_ passes an action's
// -}} on to the text after it, and isComment_ tells ParseList that an empty action was a comment.
// stop_ tells a nested ParseList's caller which keyword ended the list.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  Result<NodeList> Parse() {
    NodeList root;
    if (auto s = ParseList(root, /*inIf=*/false); !s) return orvane::errs::Fail(s.error());
    if (stop_ != Stop::kEof) return Syntax(fmt::format("unexpected {{{{{}}}}}", stop_ == Stop::kEnd ? "end" : "else"));
    return root;
  }

 private:
  enum class Stop { kEof, kEnd, kElse };

  std::unexpected<Error> Syntax(std::string_view msg) const {
    return orvane::errs::Fail(fmt::format("line {}: {}", line_, msg));
  }

  // Parses nodes until the end of input or an {{end}} / {{else}} action, which it
  // records in stop_.
  orvane::errs::Status ParseList(NodeList& out, bool inIf) {
    for (;;) {
      size_t open = src_.find("{{", pos_);
      std::string_view text = src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // Set by the previous action's -}}: leading whitespace of this text is dropped.
      if (trimNextText_) {
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
        trimNextText_ = false;
      }
      // {{- trims only when whitespace follows the dash; without that whitespace, the dash stays
      // inside the action and fails there as an unexpected "-".
      bool trimBefore = open != std::string_view::npos && open + 3 < src_.size() && src_[open + 2] == '-' &&
                        IsSpace(src_[open + 3]);
      if (trimBefore) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      // Text that trimming emptied adds no node.
      if (!text.empty()) out.push_back(Node{Node::kText, std::string(text), {}, nullptr, nullptr});
      // Counts newlines over the untrimmed span, so line_ keeps matching the source.
      CountLines(pos_, open == std::string_view::npos ? src_.size() : open);
      if (open == std::string_view::npos) {
        stop_ = Stop::kEof;
        // An if block that reaches the end of input without {{end}} fails.
        if (inIf) return Syntax("unexpected EOF");
        return {};
      }
      pos_ = open + (trimBefore ? 3 : 2);
      auto tokens = LexAction();
      if (!tokens) return orvane::errs::Fail(tokens.error());
      // An empty action is either a comment, which yields nothing, or {{}}, which fails.
      if (tokens->empty()) {
        if (isComment_) continue;
        return Syntax("missing value for command");
      }
      auto stop = Dispatch(*tokens, out);
      if (!stop) return orvane::errs::Fail(stop.error());
      if (*stop) {
        stop_ = **stop;
        // At top level, no if is open for {{end}} or {{else}} to close.
        if (!inIf) return Syntax(stop_ == Stop::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
        return {};
      }
    }
  }

  // Handles one action; returns the stop it represents, if any.
  Result<std::optional<Stop>> Dispatch(std::vector<Token>& tokens, NodeList& out) {
    // tokens is not empty here, because ParseList has already handled the empty case.
    const Token& first = tokens.front();
    if (first.kind == Token::kIdent) {
      if (first.word == "end" || first.word == "else") {
        if (tokens.size() > 1) return Syntax(fmt::format("unexpected operand in {{{{{}}}}}", first.word));
        return std::optional<Stop>(first.word == "end" ? Stop::kEnd : Stop::kElse);
      }
      // Only if, end and else are known words; any other leading identifier is reported as an
      // undefined function.
      if (first.word == "if") return ParseIf(tokens, out);
      return Syntax(fmt::format("function \"{}\" not defined", first.word));
    }
    auto cmd = MakeCommand(tokens, 0);
    if (!cmd) return orvane::errs::Fail(cmd.error());
    Node n;
    n.kind = Node::kAction;
    n.command = std::move(*cmd);
    out.push_back(std::move(n));
    return std::optional<Stop>();
  }

  Result<std::optional<Stop>> ParseIf(std::vector<Token>& tokens, NodeList& out) {
    if (tokens.size() < 2) return Syntax("missing value for if");
    // Parsing, running and freeing the tree all recurse once per level, so the depth
    // must stay far below what the stack holds, whatever the document's size.
    if (ifDepth_ >= kMaxIfDepth) return Syntax(fmt::format("if nested deeper than {} levels", kMaxIfDepth));
    // The increment and decrement bracket the body, so the count is the current nesting, not a
    // running total.
    ++ifDepth_;
    auto done = ParseIfBody(tokens, out);
    --ifDepth_;
    return done;
  }

  // The condition is every token after "if". After an else branch a second {{else}} fails; {{end}}
  // closes the node.
  Result<std::optional<Stop>> ParseIfBody(std::vector<Token>& tokens, NodeList& out) {
    auto cond = MakeCommand(tokens, 1);
    if (!cond) return orvane::errs::Fail(cond.error());
    Node n;
    n.kind = Node::kIf;
    n.command = std::move(*cond);
    n.then = std::make_unique<NodeList>();
    if (auto s = ParseList(*n.then, true); !s) return orvane::errs::Fail(s.error());
    if (stop_ == Stop::kElse) {
      n.orElse = std::make_unique<NodeList>();
      if (auto s = ParseList(*n.orElse, true); !s) return orvane::errs::Fail(s.error());
      if (stop_ == Stop::kElse) return Syntax("unexpected {{else}}");
    }
    out.push_back(std::move(n));
    return std::optional<Stop>();
  }

  // Turns the tokens from position from onward into operands. Any identifier fails here, since
  // only keywords may head an action. words ends up non-empty because Dispatch passes whole
  // non-empty actions and ParseIf passes at least two tokens, so front() below is safe.
  Result<Command> MakeCommand(std::vector<Token>& tokens, size_t from) {
    Command cmd;
    cmd.line = actionLine_;
    for (size_t i = from; i < tokens.size(); ++i) {
      if (tokens[i].kind == Token::kIdent) {
        if (tokens[i].word == "if" || tokens[i].word == "else" || tokens[i].word == "end") {
          return Syntax(fmt::format("unexpected \"{}\" in command", tokens[i].word));
        }
        return Syntax(fmt::format("function \"{}\" not defined", tokens[i].word));
      }
      cmd.words.push_back(std::move(tokens[i].operand));
    }
    // A string literal takes no arguments; a field chain may, and Eval checks their count when it
    // runs.
    if (cmd.words.front().isString && cmd.words.size() > 1) {
      return Syntax("can't give argument to non-function");
    }
    return cmd;
  }

  void CountLines(size_t from, size_t to) {
    for (size_t i = from; i < to && i < src_.size(); ++i) {
      if (src_[i] == '\n') ++line_;
    }
  }

  // Reads the inside of one action up to its closing braces.
  Result<std::vector<Token>> LexAction() {
    // Keeps the line where the action opens before lexing moves line_ past newlines inside it.
    actionLine_ = line_;
    isComment_ = false;
    std::vector<Token> tokens;
    size_t p = pos_;
    while (p < src_.size() && IsSpace(src_[p])) ++p;
    // A comment must start right after the braces and optional whitespace, and it fills the whole
    // action.
    if (src_.substr(p).starts_with("/*")) return LexComment(p);
    for (;;) {
      while (p < src_.size() && IsSpace(src_[p])) ++p;
      if (p >= src_.size()) return Syntax("unclosed action");
      std::string_view rest = src_.substr(p);
      // -}} closes with a trim only when whitespace comes before the dash inside the action. So
      // {{.X -}} trims, while {{.X-}} fails with an unexpected "-".
      if (rest.starts_with("}}") || (rest.starts_with("-}}") && p > pos_ && IsSpace(src_[p - 1]))) {
        trimNextText_ = rest[0] == '-';
        size_t end = p + (trimNextText_ ? 3 : 2);
        // Counts the newlines inside the action, so the following text starts on the right line.
        CountLines(pos_, end);
        pos_ = end;
        return tokens;
      }
      char c = src_[p];
      if (c == '.') {
        auto tok = LexField(p);
        if (!tok) return orvane::errs::Fail(tok.error());
        tokens.push_back(std::move(*tok));
      } else if (c == '"' || c == '`') {
        auto tok = c == '"' ? LexQuoted(p) : LexRaw(p);
        if (!tok) return orvane::errs::Fail(tok.error());
        tokens.push_back(std::move(*tok));
      } else if (IsIdentChar(c) && !(c >= '0' && c <= '9')) {
        size_t start = p;
        while (p < src_.size() && IsIdentChar(src_[p])) ++p;
        tokens.push_back(Token{Token::kIdent, {}, std::string(src_.substr(start, p - start))});
      } else {
        return Syntax(fmt::format("unexpected \"{}\" in command", c));
      }
    }
  }

  Result<std::vector<Token>> LexComment(size_t p) {
    size_t end = src_.find("*/", p + 2);
    if (end == std::string_view::npos) return Syntax("unclosed comment");
    size_t q = end + 2;
    while (q < src_.size() && IsSpace(src_[q])) ++q;
    std::string_view rest = src_.substr(q);
    if (!rest.starts_with("}}") && !rest.starts_with("-}}")) return Syntax("comment ends before closing delimiter");
    trimNextText_ = rest[0] == '-';
    size_t close = q + (trimNextText_ ? 3 : 2);
    CountLines(pos_, close);
    pos_ = close;
    isComment_ = true;
    return std::vector<Token>{};
  }

  // Reads one or more .Name segments. A bare dot gives an empty chain, which means the data
  // itself. A dot with no name after an earlier segment, as in .A., fails as a bad field name.
  Result<Token> LexField(size_t& p) {
    Operand op;
    while (p < src_.size() && src_[p] == '.') {
      size_t start = ++p;
      while (p < src_.size() && IsIdentChar(src_[p])) ++p;
      if (p == start) {
        if (op.fields.empty() && (p >= src_.size() || !IsIdentChar(src_[p]))) break;  // "." alone
        return Syntax("bad field name");
      }
      op.fields.emplace_back(src_.substr(start, p - start));
    }
    // After a field only whitespace, a closing brace or a trim dash may follow, so .A"x" fails.
    if (p < src_.size() && !IsSpace(src_[p]) && src_[p] != '}' && src_[p] != '-') {
      return Syntax(fmt::format("unexpected \"{}\" after field", src_[p]));
    }
    return Token{Token::kField, std::move(op), {}};
  }

  // A raw string takes no escapes and may span lines; its newlines are counted when the action
  // closes.
  Result<Token> LexRaw(size_t& p) {
    size_t end = src_.find('`', p + 1);
    if (end == std::string_view::npos) return Syntax("unterminated raw quoted string");
    Operand op{true, std::string(src_.substr(p + 1, end - p - 1)), {}};
    p = end + 1;
    return Token{Token::kString, std::move(op), {}};
  }

  Result<Token> LexQuoted(size_t& p) {
    std::string out;
    ++p;
    for (;;) {
      // A raw newline ends a double-quoted string with an error; only \n puts one in.
      if (p >= src_.size() || src_[p] == '\n') return Syntax("unterminated quoted string");
      char c = src_[p++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= src_.size()) return Syntax("unterminated quoted string");
      auto s = Unescape(p, out);
      if (!s) return orvane::errs::Fail(s.error());
    }
    return Token{Token::kString, Operand{true, std::move(out), {}}, {}};
  }

  orvane::errs::Status Unescape(size_t& p, std::string& out) {
    char e = src_[p++];
    switch (e) {
      case 'a': out += '\a'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'v': out += '\v'; return {};
      case '\\': out += '\\'; return {};
      case '"': out += '"'; return {};
      case 'x': case 'u': case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t v = 0;
        for (size_t i = 0; i < n; ++i, ++p) {
          if (p >= src_.size() || Hex(src_[p]) < 0) return Syntax("invalid syntax in quoted string");
          v = v * 16 + static_cast<char32_t>(Hex(src_[p]));
        }
        if (e == 'x') {
          out += static_cast<char>(v);
        } else if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
          return Syntax("invalid syntax in quoted string");
        } else {
          AppendUtf8(out, v);
        }
        return {};
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0');
          for (int i = 0; i < 2; ++i, ++p) {
            if (p >= src_.size() || src_[p] < '0' || src_[p] > '7') return Syntax("invalid syntax in quoted string");
            v = v * 8 + static_cast<unsigned>(src_[p] - '0');
          }
          if (v > 255) return Syntax("invalid syntax in quoted string");
          out += static_cast<char>(v);
          return {};
        }
        return Syntax("invalid syntax in quoted string");
    }
  }

  static constexpr int kMaxIfDepth = 100;

  // A view only: the source must outlive the Parser, as it does within RenderTemplate.
  std::string_view src_;
  size_t pos_ = 0;
  int ifDepth_ = 0;
  int line_ = 1;
  int actionLine_ = 1;
  bool trimNextText_ = false;
  bool isComment_ = false;
  Stop stop_ = Stop::kEof;
};

// ---- execution ----

struct DataRef {};
// DataRef and EnvRef carry no data; they mark which getter set the next field in a chain reads
// from.
struct EnvRef {};
using Value = std::variant<std::string, std::vector<std::string>, DataRef, EnvRef>;

// Rebuilds the chain for messages, e.g. {"Env", "Path"} gives ".Env.Path" and an empty chain gives
// ".".
std::string ChainText(const Operand& op) {
  if (op.fields.empty()) return ".";
  std::string s;
  for (const auto& f : op.fields) s += "." + f;
  return s;
}

class Executor {
 public:
  explicit Executor(const TemplateData& data) : data_(data) {}

  // Appends to out as it goes, so after a failure out holds the output of the nodes before the
  // failing one.
  orvane::errs::Status Run(const NodeList& nodes, std::string& out) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::kText:
          out += n.text;
          break;
        case Node::kAction: {
          auto v = Eval(n.command);
          if (!v) return orvane::errs::Fail(v.error());
          auto s = Print(*v, n.command);
          if (!s) return orvane::errs::Fail(s.error());
          out += *s;
          break;
        }
        case Node::kIf: {
          auto v = Eval(n.command);
          if (!v) return orvane::errs::Fail(v.error());
          // With no {{else}}, orElse is null and a false condition prints nothing.
          const NodeList* branch = Truth(*v) ? n.then.get() : n.orElse.get();
          if (branch != nullptr) {
            if (auto s = Run(*branch, out); !s) return s;
          }
          break;
        }
      }
    }
    return {};
  }

 private:
  // Empty strings and empty lists are false; the data and the environment themselves are always
  // true.
  static bool Truth(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return !s->empty();
    if (auto* l = std::get_if<std::vector<std::string>>(&v)) return !l->empty();
    return true;
  }

  static std::unexpected<Error> ExecError(const Command& cmd, std::string_view msg) {
    return orvane::errs::Fail(fmt::format("line {}: at <{}>: {}", cmd.line, ChainText(cmd.words.front()), msg));
  }

  // A list prints as its items joined by spaces in brackets, e.g. {"a", "b"} gives "[a b]".
  // References cannot print, so {{.}} and {{.Env}} fail.
  static Result<std::string> Print(const Value& v, const Command& cmd) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
      std::string joined = "[";
      for (size_t i = 0; i < l->size(); ++i) joined += (i ? " " : "") + (*l)[i];
      return joined + "]";
    }
    return ExecError(cmd, "value cannot be printed");
  }

  // Applies each field of the chain to the previous result, starting from the data. Only the last
  // field receives the action's arguments, so {{.Env.Path "x"}} calls Env with none and Path with
  // "x".
  Result<Value> Eval(const Command& cmd) {
    const Operand& head = cmd.words.front();
    if (head.isString) return Value(head.text);
    std::vector<const Operand*> args;
    for (size_t i = 1; i < cmd.words.size(); ++i) args.push_back(&cmd.words[i]);
    if (head.fields.empty()) {
      if (!args.empty()) return ExecError(cmd, "can't give argument to non-function");
      return Value(DataRef{});
    }
    Value v = DataRef{};
    for (size_t i = 0; i < head.fields.size(); ++i) {
      bool last = i + 1 == head.fields.size();
      auto next = Call(cmd, v, head.fields[i], last ? args : std::vector<const Operand*>{});
      if (!next) return next;
      v = std::move(*next);
    }
    return v;
  }

  // Checks the argument count and returns the single string argument, if any.
  static Result<std::string> Args(const Command& cmd, std::string_view name, const std::vector<const Operand*>& args,
                                  size_t want) {
    if (args.size() != want) {
      return ExecError(cmd, fmt::format("wrong number of args for {}: want {} got {}", name, want, args.size()));
    }
    if (want == 0) return std::string();
    if (!args[0]->isString) return ExecError(cmd, fmt::format("wrong type for value of {}; expected string", name));
    return args[0]->text;
  }

  Result<Value> Call(const Command& cmd, const Value& recv, const std::string& name,
                     const std::vector<const Operand*>& args) {
    // Strings and lists have no fields, so a chain that continues past one fails.
    if (std::holds_alternative<DataRef>(recv)) return CallData(cmd, name, args);
    if (std::holds_alternative<EnvRef>(recv)) return CallEnv(cmd, name, args);
    return ExecError(cmd, fmt::format("can't evaluate field {} in a text value", name));
  }

  Result<Value> CallData(const Command& cmd, const std::string& name, const std::vector<const Operand*>& args) {
    if (name != "Env" && name != "ExeDir" && name != "ProgramName") {
      return ExecError(cmd, fmt::format("can't evaluate field {} in the template data", name));
    }
    if (auto a = Args(cmd, name, args, 0); !a) return orvane::errs::Fail(a.error());
    if (name == "Env") return Value(EnvRef{});
    if (name == "ProgramName") return Value(data_.programName);
    // An empty exeDir callable counts as a failure, reported through the same wrapping as an error
    // from the callable.
    Result<std::string> dir =
        data_.exeDir ? data_.exeDir() : orvane::errs::Fail("the executable's directory is unknown");
    if (!dir) return Failed(cmd, name, dir.error());
    return Value(*dir);
  }

  static std::unexpected<Error> Failed(const Command& cmd, std::string_view name, Error cause) {
    return orvane::errs::Fail(
        Error::Wrap(std::move(cause), fmt::format("line {}: at <{}>: error calling {}", cmd.line, ChainText(cmd.words.front()), name)));
  }

  // data_.env must be set. Path, Address and URL take one string key, and the other names take
  // none.
  Result<Value> CallEnv(const Command& cmd, const std::string& name, const std::vector<const Operand*>& args) {
    const env::Environment& e = *data_.env;
    bool keyed = name == "Path" || name == "Address" || name == "URL";
    bool plain = name == "WebPathPrefix" || name == "UserName" || name == "GroupName" || name == "Platform" ||
                 name == "SupplementaryGroupNames";
    if (!keyed && !plain) return ExecError(cmd, fmt::format("can't evaluate field {} in the environment", name));
    auto arg = Args(cmd, name, args, keyed ? 1 : 0);
    if (!arg) return orvane::errs::Fail(arg.error());
    try {
      if (name == "Path") return Value(e.Path(env::Path(*arg)));
      if (name == "WebPathPrefix") return Value(e.WebPathPrefix());
      if (name == "UserName") return Value(e.UserName());
      if (name == "GroupName") return Value(e.GroupName());
      if (name == "Platform") return Value(e.Platform());
      if (name == "SupplementaryGroupNames") return Value(e.SupplementaryGroupNames());
      // Address and URL may fail with an error of their own, which is wrapped with the call's
      // position.
      auto r = name == "Address" ? e.Address(env::Address(*arg)) : e.URL(env::URL(*arg));
      if (!r) return Failed(cmd, name, r.error());
      return Value(*r);
    } catch (const env::UnknownKeyError& ex) {
      // A key that comes from a document is data, not a programming error of this process.
      return Failed(cmd, name, Error::New(ex.what()));
    }
  }

  const TemplateData& data_;
};

}  // namespace

// The whole source is parsed before anything runs, so a syntax error anywhere means no output at
// all. name appears only in the error messages.
Result<std::string> RenderTemplate(std::string_view source, std::string_view name, const TemplateData& data) {
  auto tree = Parser(source).Parse();
  if (!tree) return orvane::errs::Fail(Error::Wrap(tree.error(), fmt::format("parsing template {}", name)));
  std::string out;
  if (auto s = Executor(data).Run(*tree, out); !s) {
    return orvane::errs::Fail(Error::Wrap(s.error(), fmt::format("applying template {}", name)));
  }
  return out;
}

}  // namespace tarn::config
