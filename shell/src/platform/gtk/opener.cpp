// Handing addresses and files to the desktop: web, mail and phone addresses to
// the default application, folders to the file manager.

#include "platform/gtk/shell_impl.h"
#include "platform/reveal.h"

namespace norla::platform::gtk {
namespace {

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon + 1));
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme;
}

}  // namespace

bool openable(std::string_view url) {
  auto scheme = scheme_of(url);
  return scheme == "http:" || scheme == "https:" || scheme == "mailto:" || scheme == "tel:";
}

Result<void> GtkShell::open_url(const std::string& url) {
  // Only web, mail and phone addresses: a page must never launch local files or programs.
  if (!openable(url))
    return make_error("refused to open \"" + url + "\": only http, https, mailto and tel addresses open");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "failed to open " + url;
    if (error) g_error_free(error);
    return make_error(message);
  }
  return Ok{};
}

namespace {

Result<void> launch_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  GError* error = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  std::string message = error ? error->message : "failed to open " + folder.string();
  if (error) g_error_free(error);
  g_free(uri);
  g_object_unref(file);
  if (!ok) return make_error(message);
  return Ok{};
}

// Asks the file manager to select the item (org.freedesktop.FileManager1).
bool show_in_file_manager(const std::filesystem::path& item) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GFile* file = g_file_new_for_path(item.c_str());
  char* uri = g_file_get_uri(file);
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_free(uri);
  g_object_unref(file);
  g_object_unref(bus);
  if (error) g_error_free(error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

Result<void> GtkShell::reveal_item(const std::filesystem::path& path) {
  // The page must never launch a file or a program: only folders are opened,
  // and a file is shown selected by the file manager or by opening its folder.
  auto target = reveal_target(path);
  if (!target) return std::move(target).take_error();
  if (target->select && show_in_file_manager(target->item)) return Ok{};
  return launch_folder(target->folder);
}

}  // namespace norla::platform::gtk
