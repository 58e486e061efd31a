#include "files/save_archive.h"

#include <exception>
#include <future>
#include <memory>

#include "base/file_io.h"

namespace norla::files {

Result<bool> save_export_archive(platform::Shell& shell, const std::string& default_name,
                                 const std::vector<uint8_t>& bytes) {
  auto chosen = std::make_shared<std::promise<platform::SaveChoice>>();
  auto future = chosen->get_future();
  platform::SaveDialogOptions options{"Norla archive", "zip", default_name};
  shell.post_to_main([&shell, options, chosen] {
    shell.show_save_dialog(options, [chosen](platform::SaveChoice choice) { chosen->set_value(std::move(choice)); });
  });
  // The user may take as long as they like.
  auto choice = NORLA_TRY(future.get());
  if (!choice) return false;
  if (auto written = write_file(*choice, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !written)
    return make_error("write failed: " + written.error().message);
  return true;
}

std::vector<commands::Command> commands() {
  return {
      {"save_export_archive",
       {{"defaultName", commands::ArgType::Text}, {"bytes", commands::ArgType::Bytes}},
       commands::CommandKind::AsyncBlocking,
       [](commands::Args& args, const commands::Invocation& inv) -> commands::Reply {
         try {
           return Json(NORLA_TRY(save_export_archive(*inv.shell, args.text("defaultName"), args.bytes("bytes"))));
         } catch (const std::exception& e) {
           return make_error(std::string("dialog task failed: ") + e.what());
         }
       }},
  };
}

}  // namespace norla::files
