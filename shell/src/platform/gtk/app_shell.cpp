#include "platform/app_shell.h"

#include "platform/gtk/gtk_shell.h"

namespace norla::platform {

std::unique_ptr<AppShell> make_app_shell(ShellOptions options, RequestHandler requests, AssetHandler assets) {
  return std::make_unique<gtk::GtkShell>(std::move(options), std::move(requests), std::move(assets));
}

}  // namespace norla::platform
