// Single-quoted scalars read by SingleQuotedText must read as libfyaml reads them
// wherever libfyaml reads them right: over the YAML test suite and folding cases.
#include <libfyaml.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/config/tree.h"

namespace tarn::config {
namespace {

namespace fs = std::filesystem;

struct Quoted {
  std::string content;  // between the quotes, as written
  std::string parsed;   // as libfyaml reads it
};

// Every single-quoted scalar of `doc` that libfyaml reads, with libfyaml's reading.
std::vector<Quoted> ParsedByLibfyaml(const std::string& doc) {
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_AUTO | FYPCF_JSON_NONE);
  std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)> parser(fy_parser_create(&cfg), fy_parser_destroy);
  std::vector<Quoted> out;
  if (!parser || fy_parser_set_string(parser.get(), doc.data(), doc.size()) != 0) return out;
  while (fy_event* e = fy_parser_parse(parser.get())) {
    fy_token* t = e->type == FYET_SCALAR ? e->scalar.value : nullptr;
    if (t && fy_token_scalar_style(t) == FYSS_SINGLE_QUOTED) {
      size_t start = fy_token_start_mark(t)->input_pos, end = fy_token_end_mark(t)->input_pos;
      std::string content = doc.substr(start, end - start);
      // libfyaml misreads runs of escaped quotes; those have their own test.
      if (content.find("''''") == std::string::npos) {
        size_t len = 0;
        const char* text = fy_token_get_text(t, &len);
        out.push_back({content, text ? std::string(text, len) : std::string()});
      }
    }
    fy_parser_event_free(parser.get(), e);
  }
  return out;
}

TEST(SingleQuotedText, ReadsAsLibfyaml) {
  std::vector<std::string> docs = {
      "a: 'plain'\n", "a: ''\n", "a: 'it''s'\n", "a: '  lead and trail  '\n", "a: 'x\n  y'\n",
      "a: 'x  \n\t y'\n", "a: 'x\n\n  y'\n", "a: 'x\n \n\t\n  y'\n", "a: 'x\n  '\n", "a: 'x\n\n  '\n",
      "a: '\n  x'\n", "a: '  \n  x'\n", "a: 'x\r\n  y'\n", "a: 'x\r  y'\n", "a: 'x''\n  ''y'\n",
      "- 'one\n  two\n\n  three  \n  four'\n", "{ 'k\n  k': 'v\n\n  v' }\n", "a: 'x\n    y\n  z'\n"};
  const fs::path root = TARN_YAML_SUITE_DIR;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "in.yaml" || fs::exists(it->path().parent_path() / "error")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    docs.push_back(text.str());
  }
  size_t compared = 0;
  for (const std::string& doc : docs) {
    for (const Quoted& q : ParsedByLibfyaml(doc)) {
      EXPECT_EQ(SingleQuotedText(q.content), q.parsed) << "content: [" << q.content << "]";
      ++compared;
    }
  }
  EXPECT_GT(compared, 40u);
}

// Where libfyaml reads one quote too many, and leaks while it recovers.
TEST(SingleQuotedText, RunsOfEscapedQuotes) {
  EXPECT_EQ(SingleQuotedText("''''"), "''");
  EXPECT_EQ(SingleQuotedText("x''''''y"), "x'''y");
  EXPECT_EQ(SingleQuotedText("''''''''''  \n\n  ''''"), "'''''\n''");
  ConfigTree t;
  ASSERT_TRUE(t.Merge("a: 'x''''''''''y'\nb: ''''''\n", "doc", false));
  EXPECT_EQ(t.Dump(), "{a: 'x'''''y', b: ''''}");
}

}  // namespace
}  // namespace tarn::config
