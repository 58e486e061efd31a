#pragma once

#include <chrono>
#include <future>
#include <string>

#include "app/command_handler.h"

namespace norla::testing {

// Sends one bridge request text through the handler and waits for the answer.
inline commands::Reply call(app::CommandHandler& handler, const std::string& text,
                            const commands::Invocation& invocation = {},
                            std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto request = handler.parse(text);
  if (!request) return std::move(request).take_error();
  auto answer = std::make_shared<std::promise<commands::Reply>>();
  auto future = answer->get_future();
  std::string name = request->name;
  if (!handler.handle(std::move(request).value(), invocation,
                      [answer](commands::Reply r) { answer->set_value(std::move(r)); }))
    return make_error(app::CommandHandler::not_found(name));
  if (future.wait_for(timeout) != std::future_status::ready) return make_error("no answer from " + name);
  return future.get();
}

}  // namespace norla::testing
