#include "internal/pkg/services/selfupdate/service_impl.h"

#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "internal/pkg/archive/archive.h"
#include "internal/pkg/config/app.h"
#include "internal/pkg/config/runtime.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/logutil/logutil.h"
#include "internal/pkg/services/selfupdate/errors.h"
#include "internal/pkg/services/selfupdate/pipeline.h"
#include "orvane-common/commander/commander.h"
#include "orvane-common/jsonutil/jsonutil.h"
#include "orvane-common/urlutil/urlutil.h"

namespace tarn::services::selfupdate {

namespace {

using Clock = std::chrono::steady_clock;
using orvane::sys::Reader;
using orvane::sys::Writer;

// Hands the JSON parser bytes as it asks for them and keeps the stream's own error.
class ReaderBuf : public std::streambuf {
 public:
  explicit ReaderBuf(Reader& r) : r_(r) {}
  const errs::Error& err() const { return err_; }

 protected:
  int_type underflow() override {
    auto n = r_.Read(buf_, sizeof buf_);
    if (!n) {
      err_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  Reader& r_;
  errs::Error err_;
  char buf_[4096];
};

// nlohmann prefixes its messages with an exception id that means nothing to a reader.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Every chunk read from the body goes whole into `copy` before it is handed on, so
// the reader advances no faster than the copy's consumer.
class TeeReader : public Reader {
 public:
  TeeReader(Reader& src, Writer& copy) : src_(src), copy_(copy) {}
  errs::Result<size_t> Read(char* buf, size_t len) override {
    auto n = src_.Read(buf, len);
    if (!n || *n == 0) return n;
    if (auto w = copy_.Write(std::string_view(buf, *n)); !w) return errs::Fail(w.error());
    return n;
  }

 private:
  Reader& src_;
  Writer& copy_;
};

// A download's body: a read that fails is logged as "download failure" (unless the
// context was cancelled) and returned as a download error of the URL. With a limit,
// a body longer than the limit fails in the same way.
class BodyReader : public Reader {
 public:
  BodyReader(Reader& body, std::string url, const orvane::slog::Logger& log,
             std::optional<size_t> limit = std::nullopt)
      : body_(body), url_(std::move(url)), log_(log), limit_(limit) {}

  errs::Result<size_t> Read(char* buf, size_t len) override {
    if (limit_ && read_ == *limit_) {
      char extra;
      auto n = body_.Read(&extra, 1);
      if (n && *n == 0) return n;
      return Failure(n ? errs::Error::New(fmt::format("response body exceeds the limit of {} bytes", *limit_))
                       : n.error());
    }
    auto n = body_.Read(buf, limit_ ? std::min(len, *limit_ - read_) : len);
    if (!n) return Failure(n.error());
    read_ += *n;
    return n;
  }
  // Whether a read failed: the transfer, not what it carried, was at fault.
  bool failed() const { return failed_; }

 private:
  std::unexpected<errs::Error> Failure(const errs::Error& err) {
    failed_ = true;
    if (!errs::IsCanceled(err)) log_.Error("download failure", {{"error", err}});
    return errs::Fail(newDownloadError(err, 0, url_));
  }

  Reader& body_;
  const std::string url_;
  const orvane::slog::Logger& log_;
  const std::optional<size_t> limit_;
  size_t read_ = 0;
  bool failed_ = false;
};

// Reads `src` to its end and forgets what it read.
void Drain(Reader& src) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
  }
}

}  // namespace

bool packageInfo::isEncrypted() const { return FileName.ends_with(".enc"); }

errs::Result<packageInfo> decodePackageInfo(Reader& src) {
  ReaderBuf buf(src);
  std::istream in(&buf);
  nlohmann::ordered_json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    if (buf.err()) return errs::Fail(buf.err());
    return errs::Fail("decode package info: " + ParseErrorText(e));
  } catch (const std::exception&) {
    return errs::Fail(errs::Error::Wrap(errs::CurrentException(), "decode package info"));
  }
  packageInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) {
    return errs::Fail(std::string("decode package info: cannot decode ") + doc.type_name() + " into an object");
  }
  for (const auto& [key, value] : doc.items()) {
    std::string* field = orvane::jsonutil::EqualFold(key, "filename") ? &info.FileName
                         : orvane::jsonutil::EqualFold(key, "version") ? &info.Version
                                                                        : nullptr;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      return errs::Fail("decode package info: cannot decode " + std::string(value.type_name()) +
                        " into the text field \"" + key + "\"");
    }
    *field = value.get<std::string>();
  }
  return info;
}

std::string serviceImpl::buildURLWithStage(const std::string& fileName, config::Stage stage) const {
  std::string host = stage.HostPrefix() + downloadHost_;
  return orvane::urlutil::MakeUniqueURL(host, "tarn/linux/amd64/" + fileName);
}

std::string serviceImpl::buildURL(const std::string& fileName) const {
  return buildURLWithStage(fileName, config::Runtime().Stage());
}

errs::Result<std::unique_ptr<HTTPResponse>> serviceImpl::startDownload(const ctx::Context& c,
                                                                       const std::string& url) const {
  auto req = httpClient_->NewRequest(url);
  if (!req) {
    logger_.Error("download failure", {{"error", req.error()}});
    return errs::Fail(req.error());
  }
  logutil::TraceHTTPRequest(logger_, {req->method, req->url, ""});
  auto resp = httpClient_->Do(c, *req);
  if (!resp) {
    // The URL is named here: a stalled or refused connection says nothing of it.
    if (!errs::IsCanceled(resp.error())) {
      logger_.Error("download failure", {{"url", url}, {"error", resp.error()}});
    }
    return errs::Fail(newDownloadError(resp.error(), 0, url));
  }
  HTTPResponse& r = **resp;
  logutil::TraceHTTPResponse(logger_, {r.StatusCode(), r.ContentLength(), r.ContentType()});
  if (r.StatusCode() != 200) {
    int status = r.StatusCode();
    r.Close();
    logger_.Error("download failure", {{"statusCode", status}});
    return errs::Fail(newDownloadError({}, status, url));
  }
  return resp;
}

errs::Result<std::string> serviceImpl::downloadFile(const ctx::Context& c, const std::string& fileName,
                                                    config::Stage stage, size_t limit) const {
  std::string url = buildURLWithStage(fileName, stage);
  auto log = logger_.With({{"url", url}});
  auto body = startDownload(c, url);
  if (!body) return errs::Fail(body.error());
  BodyReader src(**body, url, log);
  std::string data;
  while (data.size() < limit) {
    size_t old = data.size();
    data.resize(std::min(limit, old + 64 * 1024));
    auto n = src.Read(data.data() + old, data.size() - old);
    if (!n) return errs::Fail(n.error());
    data.resize(old + *n);
    if (*n == 0) break;
  }
  return data;
}

errs::Result<packageInfo> serviceImpl::getLatestPackageInfo(const ctx::Context& c) const {
  std::string url = buildURL("current.json");
  auto log = logger_.With({{"url", url}});
  log.Debug("starting package info download");
  const auto policy = config::WaitForNetworkPolicy();
  for (size_t attempt = 0;; ++attempt) {
    const Clock::time_point start = Clock::now();
    if (auto body = startDownload(c, url)) {
      BodyReader src(**body, url, log, kMaxIndexSize);
      auto info = decodePackageInfo(src);
      (*body)->Close();
      if (info) {
        log.Debug("package info download done", {{"executionTime", Clock::now() - start},
                                                 {"stage", config::Runtime().Stage().String()},
                                                 {"pkgInfo.FileName", info->FileName},
                                                 {"pkgInfo.Version", info->Version}});
        return info;
      }
      if (!src.failed()) {
        logger_.Error("JSON decoding failure", {{"error", info.error()}});
        return errs::Fail(info.error());
      }
    }
    // Every failed transfer was logged; only the context ends the retries.
    if (auto s = ctx::Sleep(c, policy.Duration(attempt)); !s) return errs::Fail(s.error());
  }
}

errs::Result<crypto::PublicKey> serviceImpl::publicKey() const {
  auto block = crypto::DecodePEM(signingKey_);
  errs::Error err;
  if (!block) {
    err = errs::Error::New("failed to parse signing key");
  } else if (auto key = crypto::ParsePKIXPublicKey(block->bytes); key) {
    return key;
  } else {
    err = key.error();
  }
  logger_.Error("get public key", {{"error", err}});
  return errs::Fail(err);
}

errs::Result<PackageDir> serviceImpl::getPackage(const ctx::Context& c, const packageInfo& info) const {
  const config::Stage stage = config::Runtime().Stage();
  auto log = logger_.With({{"fileName", info.FileName}, {"stage", stage.String()}, {"version", info.Version}});

  auto dir = PackageDir::Create(env::Env().Path(env::kTempDir));
  if (!dir) {
    log.Error("could not create temporary directory", {{"error", dir.error()}});
    return errs::Fail(dir.error());
  }

  auto signature = downloadFile(c, info.FileName + ".sig", stage, kMaxSignatureSize);
  if (!signature) return errs::Fail(signature.error());

  std::string url = buildURLWithStage(info.FileName, stage);
  auto log2 = log.With({{"packageURL", url}});
  log2.Debug("starting package download");
  const auto start = Clock::now();
  auto body = startDownload(c, url);
  if (!body) return errs::Fail(body.error());

  // Nothing vouches for the archive until its last byte has been verified, so what it
  // may put on disk until then is bounded.
  const config::Installer& installer = config::App().Installer;
  const archive::UnpackLimits limits{installer.MaxUnpackedSize, installer.MaxEntries};

  // Pipe A carries the file as served to the verifier, pipe B the plain archive to
  // the unpacker; the pipes' closings are the only way the three tasks stop each other.
  SyncPipe served, plain;
  TaskGroup tasks;
  BodyReader source(**body, url, log2);
  tasks.Go(
      [&]() -> errs::Status {
        TeeReader tee(source, served.writer());
        if (!info.isEncrypted()) return Copy(plain.writer(), tee);
        auto key = config::EncryptionKey();
        if (!key) return errs::Fail(key.error());
        auto s = crypto::Decrypt(tee, plain.writer(), *key);
        ::explicit_bzero(key->data(), key->size());
        return s;
      },
      [&] {
        plain.CloseWrite();
        served.CloseWrite();
      });
  tasks.Go(
      [&]() -> errs::Status {
        auto key = publicKey();
        if (!key) return errs::Fail(key.error());
        auto s = crypto::Verify(served.reader(), std::span(reinterpret_cast<const uint8_t*>(signature->data()),
                                                           signature->size()),
                                *key);
        if (!s) log2.Error("signature verification failed", {{"error", s.error()}});
        return s;
      },
      [&] { served.CloseRead(); });
  tasks.Go(
      [&]() -> errs::Status {
        auto s = archive::TarGzExtract(plain.reader(), dir->fd(), dir->path(), limits);
        if (!s) {
          log2.Error("unpacking package failed", {{"error", s.error()}});
          return s;
        }
        // Whatever follows the archive's end is read and dropped, so the feeder can
        // always finish and the verifier still sees every byte.
        Drain(plain.reader());
        return {};
      },
      [&] { plain.CloseRead(); });
  if (auto s = tasks.Wait(); !s) return errs::Fail(s.error());

  log2.Debug("package download done", {{"executionTime", Clock::now() - start}});
  return dir;
}

serviceImpl::serviceImpl(ServiceSettings s)
    : commanderFactory_(std::move(s.commanderFactory)),
      downloadHost_(std::move(s.downloadHost)),
      httpClient_(std::move(s.httpClient)),
      logger_(std::move(s.logger)),
      sched_(std::move(s.scheduler)),
      superService_(std::move(s.superService)),
      signingKey_(std::move(s.signingKey)),
      clock_(std::move(s.clock)),
      installedVersion_(std::move(s.installedVersion)),
      installingVersion_(std::move(s.installingVersion)) {}

errs::Status serviceImpl::Install(const ctx::Context& c) {
  try {
    return install(c);
  } catch (...) {
    // Nothing of an attempt may end the process; the package directory, if any, has
    // been removed on the way out.
    errs::Error err = errs::CurrentException();
    try {
      logger_.Error("installation failed", {{"error", err}});
    } catch (...) {
      // The record needed memory too; the error still reaches the caller.
    }
    return errs::Fail(err);
  }
}

errs::Status serviceImpl::install(const ctx::Context& c) {
  auto info = getLatestPackageInfo(c);
  if (!info) return errs::Fail(info.error());
  if (installingVersion_) installingVersion_(info->Version);
  auto log = logger_.With({{"latestVersion", info->Version}});
  auto dir = getPackage(c, *info);
  if (!dir) return errs::Fail(dir.error());
  log.Info("starting installation");
  // Started through the directory's descriptor, which is also its working
  // directory; the records name it by its path.
  orvane::commander::Options options;
  options.Program = orvane::commander::ProgramInDir{dir->fd(), "helpers/install"};
  auto cmd = commanderFactory_->NewCommander(orvane::sys::JoinPath({dir->path(), "helpers", "install"}));
  return cmd->RunWithOptions(c, &options);
}

}  // namespace tarn::services::selfupdate
