#include "app/command_handler.h"

#include <cassert>
#include <cmath>
#include <exception>
#include <optional>

#include "base/log.h"
#include "runtime/runtime.h"

namespace norla::app {
namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "text";
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::Number:
      return "a number";
    case ArgType::Array:
      return "an array";
    case ArgType::Object:
      return "an object";
    case ArgType::Bytes:
      return "an array of byte values (0-255)";
  }
  return "a value";
}

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unsupported value";
  }
}

bool has_type(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::Text:
      return v.is_string();
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::Number:
      return v.is_number();
    case ArgType::Array:
      return v.is_array();
    case ArgType::Object:
      return v.is_object();
    case ArgType::Bytes:
      return v.is_array();
  }
  return false;
}

std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

bool byte_value(const Json& v, uint8_t& out) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < 0 || n > 255) return false;
    out = static_cast<uint8_t>(n);
    return true;
  }
  return false;
}

// Builds the request tree event by event. Arrays under "args" whose key the
// named command declares as bytes go straight into a byte buffer: an archive
// of 64 MiB would otherwise become 64 million JSON nodes.
class RequestBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit RequestBuilder(std::function<const Command*(std::string_view)> lookup) : lookup_(std::move(lookup)) {}

  bool null() {
    if (bytes_) return push_byte(false, 0);
    return value(nullptr);
  }
  bool boolean(bool b) {
    if (bytes_) return push_byte(false, 0);
    return value(b);
  }
  bool number_integer(number_integer_t n) {
    if (bytes_) return push_byte(n >= 0 && n <= 255, static_cast<uint8_t>(n));
    return value(n);
  }
  bool number_unsigned(number_unsigned_t n) {
    if (bytes_) return push_byte(n <= 255, static_cast<uint8_t>(n));
    return value(n);
  }
  bool number_float(number_float_t f, const string_t&) {
    if (bytes_) return push_byte(false, 0);
    return value(f);
  }
  bool string(string_t& s) {
    if (bytes_) return push_byte(false, 0);
    if (stack_.size() == 1 && key_ == "cmd") name_ = s;
    return value(std::move(s));
  }
  bool binary(binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) {
    if (bytes_) return push_byte(false, 0);
    return open(Json::object());
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    if (stack_.size() == 2) in_args_ = false;
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (bytes_) return push_byte(false, 0);
    // Only a direct member of the top-level "args" object can be a byte argument.
    if (stack_.size() == 2 && in_args_ && declared_bytes(key_)) {
      bytes_ = &request_.bytes[key_];
      bytes_key_ = key_;
      return true;
    }
    return open(Json::array());
  }
  bool end_array() {
    if (bytes_) {
      bytes_ = nullptr;
      return true;
    }
    if (stack_.size() == 2) in_args_ = false;
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("malformed request: ") + e.what();
    return false;
  }

  Result<Request> finish(bool parsed) {
    if (!error_.empty()) return make_error(error_);
    if (!parsed || !root_.is_object()) return make_error("malformed request");
    auto cmd = root_.find("cmd");
    if (cmd == root_.end() || !cmd->is_string()) return make_error("malformed request: missing command name");
    request_.name = cmd->get<std::string>();
    auto args = root_.find("args");
    if (args != root_.end() && !args->is_null()) {
      if (!args->is_object()) return make_error("malformed request: arguments must be an object");
      request_.args = std::move(*args);
    }
    // The name came after the arguments: route declared byte arrays now, so
    // extraction meets every byte argument in one place.
    if (const Command* command = lookup_(request_.name)) {
      for (const auto& param : command->args) {
        if (param.type != ArgType::Bytes || request_.bytes.count(param.key)) continue;
        auto value = request_.args.find(param.key);
        if (value == request_.args.end() || !value->is_array()) continue;
        std::vector<uint8_t> out;
        out.reserve(value->size());
        for (const auto& v : *value) {
          uint8_t b;
          if (!byte_value(v, b))
            return make_error(invalid(param.key, request_.name, "expected an array of byte values (0-255)"));
          out.push_back(b);
        }
        request_.bytes[param.key] = std::move(out);
        request_.args.erase(value);
      }
    }
    return std::move(request_);
  }

 private:
  bool declared_bytes(const std::string& key) const {
    if (!name_) return false;
    const Command* c = lookup_(*name_);
    if (!c) return false;
    for (const auto& a : c->args)
      if (a.key == key) return a.type == ArgType::Bytes;
    return false;
  }

  bool push_byte(bool in_range, uint8_t b) {
    if (!in_range) {
      error_ = invalid(bytes_key_, *name_, "expected an array of byte values (0-255)");
      return false;
    }
    bytes_->push_back(b);
    return true;
  }

  bool open(Json container) {
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    Json* parent = stack_.back();
    Json* child;
    if (parent->is_object()) {
      if (stack_.size() == 1 && key_ == "args") {
        // A repeated "args" replaces the earlier one, bytes included.
        request_.bytes.clear();
        in_args_ = container.is_object();
      }
      child = &((*parent)[key_] = std::move(container));
    } else {
      parent->push_back(std::move(container));
      child = &parent->back();
    }
    stack_.push_back(child);
    return true;
  }

  bool value(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json* parent = stack_.back();
    if (parent->is_object()) {
      if (stack_.size() == 1 && key_ == "args") request_.bytes.clear();
      (*parent)[key_] = std::move(v);
    } else {
      parent->push_back(std::move(v));
    }
    return true;
  }

  std::function<const Command*(std::string_view)> lookup_;
  Request request_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::optional<std::string> name_;
  bool in_args_ = false;  // inside the top-level "args" object
  std::vector<uint8_t>* bytes_ = nullptr;
  std::string bytes_key_;
  std::string error_;
};

}  // namespace

void CommandHandler::add(Command command) {
  auto name = command.name;
  commands_[name] = std::make_shared<const Command>(std::move(command));
}

std::string CommandHandler::not_found(std::string_view name) { return "command " + std::string(name) + " not found"; }

Result<Request> CommandHandler::parse(std::string_view text) const {
  RequestBuilder builder([this](std::string_view name) -> const Command* {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : it->second.get();
  });
  bool parsed = Json::sax_parse(text, &builder);
  return builder.finish(parsed);
}

Result<Args> CommandHandler::extract(const Command& command, Request& request) const {
  Args args;
  for (const auto& param : command.args) {
    if (param.type == ArgType::Bytes) {
      if (auto decoded = request.bytes.find(param.key); decoded != request.bytes.end()) {
        args.set_bytes(param.key, std::move(decoded->second));
        continue;
      }
    }
    auto it = request.args.find(param.key);
    if (param.type == ArgType::Bytes) {
      // Parsing put every byte array in `request.bytes`; what is left is some other value.
      if (it == request.args.end()) return make_error(invalid(param.key, command.name, "missing required key"));
      return make_error(invalid(param.key, command.name,
                                std::string("expected ") + type_name(param.type) + ", got " + json_type_name(*it)));
    }
    if (auto decoded = request.bytes.find(param.key); decoded != request.bytes.end() && it == request.args.end()) {
      // Arrays of small numbers may travel as bytes; other argument types see them as the array they were.
      request.args[param.key] = Json(decoded->second);
      it = request.args.find(param.key);
    }
    if (it == request.args.end()) return make_error(invalid(param.key, command.name, "missing required key"));
    if (!has_type(*it, param.type))
      return make_error(invalid(param.key, command.name,
                                std::string("expected ") + type_name(param.type) + ", got " + json_type_name(*it)));
    args.set(param.key, std::move(*it));
  }
  return args;
}

namespace {

Reply run_body(const Command& command, Args& args, const Invocation& invocation) {
  try {
    return command.body(args, invocation);
  } catch (const std::exception& e) {
    log::error("command " + command.name + " threw: " + e.what());
    return make_error(e.what());
  }
}

}  // namespace

bool CommandHandler::handle(Request request, const Invocation& invocation, Responder respond) {
  auto it = commands_.find(request.name);
  if (it == commands_.end()) return false;
  std::shared_ptr<const Command> command = it->second;

  auto extracted = extract(*command, request);
  if (!extracted) {
    respond(std::move(extracted).take_error());
    return true;
  }
  if (command->kind == CommandKind::Sync) {
    respond(run_body(*command, *extracted, invocation));
    return true;
  }
  auto task = [command, args = std::make_shared<Args>(std::move(extracted).value()), invocation,
               respond = std::move(respond)]() mutable { respond(run_body(*command, *args, invocation)); };
  switch (command->kind) {
    case CommandKind::Async:
      runtime_.spawn(std::move(task));
      break;
    case CommandKind::AsyncBlocking:
      runtime_.spawn_blocking(std::move(task));
      break;
    default:
      runtime_.spawn_serial(std::move(task));
      break;
  }
  return true;
}

}  // namespace norla::app
