/*
 * Maps log levels to syslog priority prefixes, and RecordWriter puts those prefixes before log
 * record lines. It also decides whether a descriptor is the journal's stream by comparing the
 * descriptor's device and inode with JOURNAL_STREAM. RecordPriority takes a record's level only
 * from the field right after time=, and RecordWriter applies it line by line before making one
 * write to the wrapped writer. The stream check runs from getenv and fstat through ParseStreamId,
 * which accepts only two plain decimal numbers.
 */
#include "orvane-common/journal/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace orvane::journal {

namespace {

// A whole decimal number without sign, space or overflow.
std::optional<uint64_t> parseDecimal(std::string_view text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  // The first character must be a digit, so "+1", " 1" and empty text are refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Out-of-range values and trailing characters both fail: "18446744073709551616" overflows
  // uint64_t, and "1\n" leaves a character unread.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

Priority PriorityOf(slog::Level level) {
  // The thresholds are checked from the top down, so a level between two named ones takes the
  // lower one's priority; the tests give 3 as info and 7 as warning.
  if (level >= slog::kError) return Priority::kError;
  if (level >= slog::kWarn) return Priority::kWarning;
  if (level >= slog::kInfo) return Priority::kInfo;
  return Priority::kDebug;
}

std::string_view Prefix(Priority priority) {
  switch (priority) {
    case Priority::kError: return "<3>";
    case Priority::kWarning: return "<4>";
    case Priority::kInfo: return "<6>";
    case Priority::kDebug: return "<7>";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

std::optional<Priority> RecordPriority(std::string_view line) {
  // The level is the second field, ahead of the message: no text of a record can forge it.
  constexpr std::string_view kLevel = " level=";
  if (!line.starts_with("time=")) return std::nullopt;
  // The first space ends the time value, and " level=" must begin exactly there.
  const size_t timeEnd = line.find(' ');
  if (timeEnd == std::string_view::npos || line.substr(timeEnd, kLevel.size()) != kLevel) return std::nullopt;
  std::string_view level = line.substr(timeEnd + kLevel.size());
  // The level runs to the next space or to the end of the line; "time=T level=" leaves it empty,
  // which fails to parse.
  level = level.substr(0, level.find(' '));
  auto parsed = slog::ParseLevel(level);
  if (!parsed) return std::nullopt;
  return PriorityOf(*parsed);
}

errs::Status RecordWriter::Write(std::string_view data) {
  std::string out;
  // Room for the data plus a few three-character prefixes.
  out.reserve(data.size() + 8);
  while (!data.empty()) {
    const size_t end = data.find('\n');
    // Each line keeps its own newline, and a final piece without one still counts as a line.
    const std::string_view line = data.substr(0, end == std::string_view::npos ? data.size() : end + 1);
    if (auto p = RecordPriority(line)) out += Prefix(*p);
    out += line;
    data.remove_prefix(line.size());
  }
  // The wrapped writer's status is returned as it is.
  return out_->Write(out);
}

std::optional<FileId> ParseStreamId(std::string_view value) {
  const size_t colon = value.find(':');
  // Only the first colon splits, so "1:2:3" leaves "2:3" as the inode, which parseDecimal rejects.
  if (colon == std::string_view::npos) return std::nullopt;
  auto device = parseDecimal(value.substr(0, colon));
  auto inode = parseDecimal(value.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return FileId{*device, *inode};
}

bool IsJournalStream(std::optional<std::string_view> journalStream, std::optional<FileId> stream) {
  if (!journalStream || !stream) return false;
  // An unparsable value gives none, which never equals a stream that is present.
  return ParseStreamId(*journalStream) == stream;
}

bool IsJournalStream(int fd) {
  std::optional<std::string_view> value;
  // An unset variable stays none.
  if (const char* v = std::getenv("JOURNAL_STREAM")) value = v;
  std::optional<FileId> stream;
  struct stat st{};
  // When fstat fails, as on a closed descriptor, the stream stays none and the answer is false.
  if (::fstat(fd, &st) == 0) stream = FileId{st.st_dev, st.st_ino};
  return IsJournalStream(value, stream);
}

}  // namespace orvane::journal
