#include "files/save_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>

namespace norla::files {
namespace {

Result<void> write_all(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(std::string("write failed: ") + std::strerror(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return make_error(std::string("write failed: ") + std::strerror(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return make_error(std::string("write failed: ") + std::strerror(errno));
  return Ok{};
}

}  // namespace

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
  NORLA_TRY(write_all(*choice, bytes));
  return true;
}

std::vector<app::Command> commands() {
  return {
      {"save_export_archive",
       {{"defaultName", app::ArgType::Text}, {"bytes", app::ArgType::Bytes}},
       app::CommandKind::AsyncBlocking,
       [](app::Args& args, const app::Invocation& inv) -> app::Reply {
         try {
           return app::Json(NORLA_TRY(save_export_archive(*inv.shell, args.text("defaultName"), args.bytes("bytes"))));
         } catch (const std::exception& e) {
           return make_error(std::string("dialog task failed: ") + e.what());
         }
       }},
  };
}

}  // namespace norla::files
