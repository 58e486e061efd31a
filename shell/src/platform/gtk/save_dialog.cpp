// The native save dialog: one answer per dialog, given on response or when
// the last window goes.

#include "platform/gtk/shell_impl.h"

namespace norla::platform::gtk {

void GtkShell::show_save_dialog(const SaveDialogOptions& options, std::function<void(SaveChoice)> done) {
  GtkWindow* parent = nullptr;
  for (auto& w : impl_->windows)
    if (w->window_) parent = parent ? parent : w->window_;
  if (impl_->closed || !parent) return done(make_error("the window was closed"));
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, options.filter_name.c_str());
  gtk_file_filter_add_suffix(filter, options.extension.c_str());
  gtk_file_chooser_add_filter(chooser, filter);
  gtk_file_chooser_set_filter(chooser, filter);
  g_object_unref(filter);
  gtk_file_chooser_set_current_name(chooser, options.proposed_name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);

  auto open = std::make_unique<OpenDialog>();
  open->dialog = dialog;
  open->done = std::move(done);
  auto on_response = +[](GtkNativeDialog* native, int response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    Impl* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(native), "norla-shell"));
    SaveChoice choice = std::optional<std::filesystem::path>{};
    if (response == GTK_RESPONSE_ACCEPT) {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
      char* path = file ? g_file_get_path(file) : nullptr;
      if (path) {
        choice = std::optional<std::filesystem::path>(path);
      } else {
        char* uri = file ? g_file_get_uri(file) : nullptr;
        choice = make_error(std::string("invalid save path: ") + (uri ? uri : "no file was chosen") +
                            " is not a local file");
        g_free(uri);
      }
      g_free(path);
      if (file) g_object_unref(file);
    }
    // Off the list first: the answer is given once, here or on close.
    std::unique_ptr<OpenDialog> owned;
    for (auto it = impl->dialogs.begin(); it != impl->dialogs.end(); ++it)
      if (it->get() == open) {
        owned = std::move(*it);
        impl->dialogs.erase(it);
        break;
      }
    if (!owned) return;
    g_signal_handlers_disconnect_by_data(native, open);
    g_object_unref(native);
    owned->done(std::move(choice));
  };
  g_object_set_data(G_OBJECT(dialog), "norla-shell", impl_.get());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open.get());
  impl_->dialogs.push_back(std::move(open));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::Impl::close_dialogs() {
  auto owed = std::move(dialogs);
  for (auto& open : owed) {
    g_signal_handlers_disconnect_by_data(open->dialog, open.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->dialog));
    g_object_unref(open->dialog);
    open->done(make_error("the window was closed"));
  }
}

}  // namespace norla::platform::gtk
