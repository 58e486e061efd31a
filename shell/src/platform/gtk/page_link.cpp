#include "platform/gtk/page_link.h"

#include <glib/gstdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/log.h"

namespace norla::platform::gtk {
namespace {

// An installed app carries the extension beside its executable; a build
// finds it in the build tree.
std::string find_extension_dir() {
  std::error_code ec;
  auto beside = std::filesystem::canonical("/proc/self/exe", ec).parent_path() / "page-extension";
  if (!ec && g_file_test((beside / "libnorla_page_link.so").c_str(), G_FILE_TEST_IS_REGULAR)) return beside.string();
  return NORLA_PAGE_EXTENSION_DIR;
}

}  // namespace

std::unique_ptr<PageLinkHost> PageLinkHost::open(WebKitWebContext* context,
                                                 const std::vector<std::string>& trusted_origins, std::string token) {
  const std::string dir = find_extension_dir();
  const char* extension_dir = dir.c_str();
  std::string module = dir + "/libnorla_page_link.so";
  if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR)) {
    log::debug("[norla] no page link: " + module + " is missing");
    return nullptr;
  }
  std::unique_ptr<PageLinkHost> host(new PageLinkHost);
  // Only this user may reach the socket (mkdtemp makes the directory 0700);
  // the token keeps out their other programs.
  host->dir_ = std::string(g_get_user_runtime_dir()) + "/norla-link-XXXXXX";
  if (!mkdtemp(host->dir_.data())) {
    log::warn("[norla] no page link: cannot make a directory in " + std::string(g_get_user_runtime_dir()));
    host->dir_.clear();
    return nullptr;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = host->dir_ + "/page.sock";
  if (path.size() >= sizeof address.sun_path) {
    log::warn("[norla] no page link: the socket path is too long: " + path);
    return nullptr;
  }
  path.copy(address.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    log::warn("[norla] no page link: cannot listen on " + path);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  host->socket_path_ = path;
  host->endpoint_ = {fd, token};

  webkit_web_context_add_path_to_sandbox(context, host->dir_.c_str(), FALSE);
  webkit_web_context_add_path_to_sandbox(context, extension_dir, TRUE);
  webkit_web_context_set_web_process_extensions_directory(context, extension_dir);
  GVariantBuilder origins;
  g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
  for (const auto& origin : trusted_origins) g_variant_builder_add(&origins, "s", origin.c_str());
  webkit_web_context_set_web_process_extensions_initialization_user_data(
      context, g_variant_new("(ssas)", path.c_str(), token.c_str(), &origins));
  return host;
}

PageLinkHost::~PageLinkHost() {
  if (endpoint_.listen_fd >= 0) close(endpoint_.listen_fd);
  if (!socket_path_.empty()) g_unlink(socket_path_.c_str());
  if (!dir_.empty()) g_rmdir(dir_.c_str());
}

std::optional<PageLinkEndpoint> PageLinkHost::take() {
  if (endpoint_.listen_fd < 0) return std::nullopt;
  return std::exchange(endpoint_, PageLinkEndpoint{});
}

}  // namespace norla::platform::gtk
