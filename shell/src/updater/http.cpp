#include "updater/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "updater/manifest.h"

namespace norla::updater {
namespace {

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;

struct Transfer {
  const FetchOptions* options = nullptr;
  uint64_t received = 0;
  bool too_large = false;
  std::string* text = nullptr;
  int fd = -1;
  bool write_failed = false;
  const DownloadListener* listener = nullptr;
  bool started = false;
  CURL* curl = nullptr;
};

void announce(Transfer& t) {
  if (t.started || !t.listener) return;
  t.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.listener->started) t.listener->started(length > 0 ? std::optional<uint64_t>(length) : std::nullopt);
}

size_t on_data(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.received += size;
  if (t.received > t.options->max_bytes) {
    t.too_large = true;
    return 0;
  }
  if (t.text) {
    t.text->append(data, size);
    return size;
  }
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return size;  // an error page: the status says it all
  announce(t);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(t.fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      t.write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  if (t.listener && t.listener->progress) t.listener->progress(size);
  return size;
}

int on_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.options->cancel && t.options->cancel->load()) return 1;
  // Refuse an announced size above the limit before any of it arrives.
  if (total > 0 && static_cast<uint64_t>(total) > t.options->max_bytes) {
    t.too_large = true;
    return 1;
  }
  return 0;
}

Result<long> perform(const std::string& url, const FetchOptions& options, Transfer& transfer) {
  if (!fetchable(url)) return make_error("refused to download from \"" + url + "\": only https addresses are allowed");
  Easy curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return make_error("the download could not start");
  transfer.options = &options;
  transfer.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);

  CURLcode rc = curl_easy_perform(c);
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) return make_error("the update is larger than allowed");
  if (options.cancel && options.cancel->load()) return make_error("the download was cancelled");
  if (transfer.write_failed) return make_error(std::string("the update could not be saved: ") + std::strerror(errno));
  if (rc != CURLE_OK)
    return make_error(std::string("the download failed: ") + (message[0] ? message : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Result<HttpAnswer> fetch_text(const std::string& url, const FetchOptions& options) {
  HttpAnswer answer;
  Transfer transfer;
  transfer.text = &answer.body;
  answer.status = NORLA_TRY(perform(url, options, transfer));
  return answer;
}

Result<void> fetch_file(const std::string& url, const std::filesystem::path& file, const FetchOptions& options,
                        const DownloadListener& listener) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(std::string("the update could not be saved: ") + std::strerror(errno));
  Transfer transfer;
  transfer.fd = fd;
  transfer.listener = &listener;
  auto status = perform(url, options, transfer);
  bool synced = status && fsync(fd) == 0;
  ::close(fd);
  if (!status) return std::move(status).take_error();
  if (*status < 200 || *status > 299)
    return make_error("the update could not be downloaded (status " + std::to_string(*status) + ")");
  if (!synced) return make_error(std::string("the update could not be saved: ") + std::strerror(errno));
  return Ok{};
}

}  // namespace norla::updater
