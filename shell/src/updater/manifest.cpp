#include "updater/manifest.h"

#include "base/json.h"

namespace norla::updater {
namespace {

Error invalid(const std::string& why) { return make_error("the update manifest is invalid: " + why); }

Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return invalid(std::string("\"") + key + "\" is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

Result<void> read_package(const Json& entry, Update& update, const std::string& where) {
  if (!entry.is_object()) return invalid(where + " is not an object");
  auto url = entry.find("url");
  auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string() || url->get_ref<const std::string&>().empty())
    return invalid(where + " has no \"url\"");
  if (signature == entry.end() || !signature->is_string() || signature->get_ref<const std::string&>().empty())
    return invalid(where + " has no \"signature\"");
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  if (!fetchable(update.url)) return invalid("the package address \"" + update.url + "\" is not https");
  return Ok{};
}

std::string_view host_of(std::string_view url, std::string_view scheme) {
  std::string_view rest = url.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return {};  // no user info
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string_view build_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

bool fetchable(std::string_view url) {
  if (url.substr(0, 8) == "https://") return !host_of(url, "https://").empty();
  if (url.substr(0, 7) != "http://") return false;
  std::string_view host = host_of(url, "http://");
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

Result<std::optional<Update>> read_answer(long status, std::string_view body, const app::SemVer& running,
                                          std::string_view target) {
  if (status == 204) return std::optional<Update>{};
  if (status < 200 || status > 299) return make_error(kBadStatusText);
  Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return invalid("it is not a JSON object");

  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return invalid("\"version\" is missing");
  auto parsed = app::SemVer::parse(version->get_ref<const std::string&>());
  if (!parsed) return invalid("\"" + version->get<std::string>() + "\" is not a semantic version");
  // No downgrades, and nothing to do for the running version itself.
  if (!(running < *parsed)) return std::optional<Update>{};

  Update update;
  update.version = *parsed;
  update.notes = NORLA_TRY(optional_text(manifest, "notes"));
  update.pub_date = NORLA_TRY(optional_text(manifest, "pub_date"));

  auto platforms = manifest.find("platforms");
  if (platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid("\"platforms\" is not an object");
    auto entry = platforms->find(std::string(target));
    if (entry == platforms->end()) return invalid("it offers no package for " + std::string(target));
    NORLA_TRY(read_package(*entry, update, "the entry for " + std::string(target)));
  } else {
    NORLA_TRY(read_package(manifest, update, "the manifest"));
  }
  return std::optional<Update>(std::move(update));
}

}  // namespace norla::updater
