// Lines read by the journal: whether a stream is the journal's, and the syslog
// priority prefix ("<3>") by which the journal files each line it reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "orvane-common/errs/errs.h"
#include "orvane-common/slog/slog.h"
#include "orvane-common/sys/sys.h"

namespace orvane::journal {

// The syslog priorities our lines are filed at.
enum class Priority : int { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// error and above: error; warn: warning; info: info; below info (debug, trace): debug.
Priority PriorityOf(slog::Level level);

// "<3>", "<4>", "<6>" or "<7>".
std::string_view Prefix(Priority priority);

// The priority of a log record line ("time=T level=L msg=..."), by its level;
// none for a line of another form.
std::optional<Priority> RecordPriority(std::string_view line);

// Hands log record lines to `out`, each after the prefix of its own level, in
// one write per call. A line of another form passes unchanged.
class RecordWriter final : public sys::Writer {
 public:
  explicit RecordWriter(std::shared_ptr<sys::Writer> out) : out_(std::move(out)) {}
  errs::Status Write(std::string_view data) override;

 private:
  std::shared_ptr<sys::Writer> out_;
};

// The device and inode numbers of an open file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Parses JOURNAL_STREAM's "<device>:<inode>", both in decimal; none for any other text.
std::optional<FileId> ParseStreamId(std::string_view value);

// True when `journalStream` (the value of JOURNAL_STREAM, none when unset) names
// `stream` (none when it could not be examined). The variable alone proves
// nothing: it is inherited by programs whose standard error goes elsewhere.
bool IsJournalStream(std::optional<std::string_view> journalStream, std::optional<FileId> stream);

// The same for descriptor `fd`, from this process's JOURNAL_STREAM and fstat(fd).
bool IsJournalStream(int fd);

}  // namespace orvane::journal
