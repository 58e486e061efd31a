// Messages between the page and the shell: requests from the page's bridge
// (checked for origin and key, uploads joined), events to the page, and the
// page's answers to asked events.

#include "base/log.h"
#include "platform/gtk/shell_impl.h"

namespace norla::platform::gtk {

// The text of a string value; empty for any other value.
std::string text_of(JSCValue* value) {
  std::string out;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text) out = text;
    g_free(text);
  }
  return out;
}

namespace {

std::string string_at(JSCValue* array, guint index) {
  JSCValue* value = jsc_value_object_get_property_at_index(array, index);
  std::string out = text_of(value);
  g_object_unref(value);
  return out;
}

// {argument: upload id} as pairs; false when it is no such object.
bool upload_refs(JSCValue* refs, std::vector<std::pair<std::string, std::string>>& out) {
  if (!jsc_value_is_object(refs)) return false;
  char** keys = jsc_value_object_enumerate_properties(refs);
  bool ok = true;
  for (char** key = keys; key && *key; ++key) {
    JSCValue* ref = jsc_value_object_get_property(refs, *key);
    char* id = jsc_value_is_string(ref) ? jsc_value_to_string(ref) : nullptr;
    g_object_unref(ref);
    if (!id)
      ok = false;
    else
      out.emplace_back(*key, id);
    g_free(id);
  }
  g_strfreev(keys);
  return ok;
}

void refuse(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

}  // namespace

// Whether a message starts with this window's key: a text that begins with
// it, or an array whose first element is it.
bool GtkWindowImpl::keyed(JSCValue* message) const {
  JSCValue* head = message;
  if (jsc_value_is_array(message))
    head = jsc_value_object_get_property_at_index(message, 0);
  else if (!jsc_value_is_string(message))
    return false;
  bool ok = false;
  if (jsc_value_is_string(head)) {
    char* text = jsc_value_to_string(head);
    ok = text && (jsc_value_is_array(message) ? key_ == text : std::string_view(text).substr(0, key_.size()) == key_);
    g_free(text);
  }
  if (head != message) g_object_unref(head);
  return ok;
}

gboolean GtkShell::Impl::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  Impl* impl = window->shell_;
  if (!window->view_ || impl->closed) {
    refuse(reply, "the window was closed");
    return TRUE;
  }
  // Only our own pages may reach native commands, and of those only the top
  // frame, whose bridge alone knows the window's key.
  if (!impl->trusted(webkit_web_view_get_uri(window->view_)) || !window->keyed(message)) {
    refuse(reply, "this page may not call the Norla shell");
    return TRUE;
  }
  PageRequest request;
  std::string text;
  if (jsc_value_is_array(message)) {
    text = string_at(message, 1);
    if (text == "bytes") {
      // [key, "bytes", upload id, base64 piece]: kept until its request names it.
      // The piece is decoded where WebKit put it: a copy of megabytes per
      // piece costs fresh pages every time.
      JSCValue* piece_value = jsc_value_object_get_property_at_index(message, 3);
      char* piece = jsc_value_is_string(piece_value) ? jsc_value_to_string(piece_value) : nullptr;
      g_object_unref(piece_value);
      Result<void> added = make_error("malformed request");
      if (piece) added = window->uploads_.add(string_at(message, 2), piece);
      g_free(piece);
      if (!added) {
        refuse(reply, added.error().message);
        return TRUE;
      }
      JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
      webkit_script_message_reply_return_value(reply, null);
      g_object_unref(null);
      return TRUE;
    }
    // [key, request text, {argument: upload id}]
    std::vector<std::pair<std::string, std::string>> refs;
    JSCValue* refs_value = jsc_value_object_get_property_at_index(message, 2);
    bool well_formed = upload_refs(refs_value, refs);
    g_object_unref(refs_value);
    auto taken = window->uploads_.take(refs);
    if (!well_formed || !taken) {
      refuse(reply, "malformed request");
      return TRUE;
    }
    request.bytes = std::move(taken).value();
  } else {
    // key + request text
    char* raw = jsc_value_to_string(message);
    if (raw) text.assign(raw + window->key_.size());
    g_free(raw);
  }
  if (text.empty()) {
    refuse(reply, "malformed request");
    return TRUE;
  }
  request.text = text;
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  std::shared_ptr<WindowSlot> slot = window->slot_;
  impl->requests(std::move(request), WindowRef(slot), [impl, reply, context, slot](Result<std::string> answer) {
    auto shared = std::make_shared<Result<std::string>>(std::move(answer));
    impl->self->post_to_main([reply, context, shared, slot] {
      // A window that went meanwhile has no page left to answer.
      if (slot->window) {
        if (shared->ok()) {
          JSCValue* value = jsc_value_new_string(context, shared->value().c_str());
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply, shared->error().message.c_str());
        }
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  return TRUE;
}

// The page's answer to an asked event: the text of one request, taken only
// if it is the declared command and the window still shows our page.
void GtkShell::Impl::on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AskedEvent> asked(static_cast<AskedEvent*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // No value: the page went meanwhile. Null: nobody answered this way.
  if (error) g_error_free(error);
  if (!value) return;
  std::string text = text_of(value);
  g_object_unref(value);
  Impl* impl = asked->impl;
  auto* window = static_cast<GtkWindowImpl*>(asked->slot->window);
  if (text.empty() || impl->closed || !window || !window->view_ ||
      !impl->trusted(webkit_web_view_get_uri(window->view_)))
    return;
  Json request = Json::parse(text, nullptr, false);
  auto cmd = request.is_object() ? request.find("cmd") : request.end();
  if (!request.is_object() || cmd == request.end() || !cmd->is_string() ||
      cmd->get_ref<const std::string&>() != asked->command) {
    log::warn("[norla] ignored an answer that is not " + asked->command);
    return;
  }
  PageRequest page_request;
  page_request.text = std::move(text);
  std::string command = asked->command;
  impl->requests(std::move(page_request), WindowRef(asked->slot), [command](Result<std::string> answer) {
    if (!answer) log::warn("[norla] " + command + " failed: " + answer.error().message);
  });
}

void GtkShell::emit(std::string_view event, const Json& payload) {
  std::string script = "window.__NORLA_EMIT__ && window.__NORLA_EMIT__(" + Json(event).dump() + "," +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  post_to_main([impl = impl_.get(), script = std::move(script)] {
    for (auto& w : impl->windows) {
      if (!w->view_ || !impl->trusted(webkit_web_view_get_uri(w->view_))) continue;
      webkit_web_view_evaluate_javascript(w->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// An answer sent as a request of its own adds a WebKit message each way to
// the event's own two. Riding on the event's reply instead, a relayed tool
// call woke the web process's threads about 8 times instead of 16 and the
// shell's main thread 4 times instead of 6.5 (measured on this machine).
void GtkShell::emit_answered(std::string_view event, const Json& payload, const std::string& command,
                             const std::string& id_key) {
  // One constant function, the event's values its arguments: the page
  // compiles the function once, not once per call (a bare page answered in
  // about 0.28 ms instead of 0.44).
  static constexpr std::string_view kBody =
      "return window.__NORLA_ASK__ ? window.__NORLA_ASK__(event, JSON.parse(payload), command, idKey) : null;";
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  post_to_main([impl = impl_.get(), event = std::string(event), text = std::move(text), command, id_key] {
    for (auto& w : impl->windows) {
      if (!w->view_ || !impl->trusted(webkit_web_view_get_uri(w->view_))) continue;
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
      g_variant_builder_add(&args, "{sv}", "command", g_variant_new_string(command.c_str()));
      g_variant_builder_add(&args, "{sv}", "idKey", g_variant_new_string(id_key.c_str()));
      auto* asked = new AskedEvent{impl, w->slot_, command};
      webkit_web_view_call_async_javascript_function(w->view_, kBody.data(), static_cast<gssize>(kBody.size()),
                                                     g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                     &Impl::on_answer, asked);
    }
  });
}

}  // namespace norla::platform::gtk
