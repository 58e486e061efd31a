// The page process's end of the page link (platform/page_link.h): loaded by
// WebKit into each web process, it connects to the shell's socket, and hands
// each asked event to the page's __NORLA_ASK__ on the page's own thread, as
// the shell's evaluate call would, and writes the answer straight back.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <webkit/webkit-web-process-extension.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_link.h"

namespace {

struct Page {
  WebKitFrame* main_frame = nullptr;  // set once the main frame's window exists
  std::set<std::string> waiting;      // asked ids not yet answered
};

struct Link {
  std::vector<std::string> trusted_origins;
  GSocketConnection* connection = nullptr;
  GString* input = nullptr;
  GString* output = nullptr;    // lines the socket did not take yet
  GSource* writable = nullptr;  // waits for room while `output` holds some
  std::map<WebKitWebPage*, Page> pages;
};

Link* the_link = nullptr;  // one per web process, for the process's life

bool trusted(const char* uri) {
  if (!uri) return false;
  for (const auto& origin : the_link->trusted_origins) {
    std::string_view u(uri);
    if (u == origin || (u.size() > origin.size() && u.starts_with(origin) && u[origin.size()] == '/')) return true;
  }
  return false;
}

void lose_connection() {
  if (the_link->writable) {
    g_source_destroy(the_link->writable);
    g_source_unref(the_link->writable);
    the_link->writable = nullptr;
  }
  g_string_truncate(the_link->output, 0);
  g_clear_object(&the_link->connection);  // the shell went; nothing more is asked
}

gboolean on_writable(GSocket*, GIOCondition, gpointer);

// Writes what the socket takes now and leaves the rest for when it has room:
// the page's thread never waits on the shell.
void flush() {
  if (!the_link->connection) return;
  GSocket* socket = g_socket_connection_get_socket(the_link->connection);
  while (the_link->output->len > 0) {
    GError* error = nullptr;
    gssize n = g_socket_send(socket, the_link->output->str, the_link->output->len, nullptr, &error);
    if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_error_free(error);
      if (!the_link->writable) {
        the_link->writable = g_socket_create_source(socket, G_IO_OUT, nullptr);
        g_source_set_callback(the_link->writable, G_SOURCE_FUNC(on_writable), nullptr, nullptr);
        g_source_attach(the_link->writable, nullptr);
      }
      return;
    }
    if (error) g_error_free(error);
    if (n <= 0) return lose_connection();
    g_string_erase(the_link->output, 0, n);
  }
  if (the_link->writable) {
    g_source_destroy(the_link->writable);
    g_source_unref(the_link->writable);
    the_link->writable = nullptr;
  }
}

gboolean on_writable(GSocket*, GIOCondition, gpointer) {
  GSource* self = the_link->writable;
  g_source_ref(self);
  flush();
  bool again = the_link->writable == self;
  g_source_unref(self);
  return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void send_line(std::string_view text) {
  if (!the_link->connection || text.find('\n') != std::string_view::npos) return;
  g_string_append_len(the_link->output, text.data(), static_cast<gssize>(text.size()));
  g_string_append_c(the_link->output, '\n');
  flush();
}

void send_dropped(std::set<std::string>& ids) {
  if (ids.empty()) return;
  GString* text = g_string_new("{\"dropped\":[");
  bool first = true;
  for (const auto& id : ids) {
    if (!first) g_string_append_c(text, ',');
    first = false;
    g_string_append_c(text, '"');
    for (char c : id) {  // ids are the shell's own: no control characters
      if (c == '"' || c == '\\') g_string_append_c(text, '\\');
      g_string_append_c(text, c);
    }
    g_string_append_c(text, '"');
  }
  g_string_append(text, "]}");
  send_line(std::string_view(text->str, text->len));
  g_string_free(text, TRUE);
  ids.clear();
}

struct Asked {
  WebKitWebPage* page;
  std::string id;
  std::string command;
};

std::string quoted(std::string_view text) {  // the shell's ids and our own texts: no control characters
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void send_dropped(const std::string& id) {
  std::set<std::string> one{id};
  send_dropped(one);
}

void on_answered(JSCValue* value, gpointer data) {
  auto* asked = static_cast<Asked*>(data);
  auto found = the_link->pages.find(asked->page);
  // An answer for a document that went is nobody's: its id was reported dropped.
  if (found == the_link->pages.end() || found->second.waiting.erase(asked->id) == 0) return;
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::size_t length = text ? std::strlen(text) : 0;
  if (length > norla::platform::kMaxAnswerBytes) {
    // Too long for the line: the agent is told so, as the other road tells it.
    send_line("{\"cmd\":" + quoted(asked->command) + ",\"args\":{\"callId\":" + quoted(asked->id) +
              ",\"ok\":false,\"payload\":" + quoted(norla::platform::answer_too_large(length)) + "}}");
  } else if (length > 0) {
    send_line(text);
  } else {
    send_dropped(asked->id);
  }
  g_free(text);
}

// The event's id: its payload's value under the message's idKey, when a text.
std::string id_in(JSCValue* payload, JSCValue* id_key) {
  std::string id;
  if (!jsc_value_is_object(payload) || !jsc_value_is_string(id_key)) return id;
  char* key = jsc_value_to_string(id_key);
  JSCValue* value = jsc_value_object_get_property(payload, key);
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    id = text;
    g_free(text);
  }
  g_object_unref(value);
  g_free(key);
  return id;
}

std::string text_property(JSCValue* object, const char* name) {
  std::string out;
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

// Hands the event to one page; true when the page will answer it.
bool ask_page(WebKitWebPage* page, Page& state, const char* line) {
  if (!state.main_frame || !trusted(webkit_web_page_get_uri(page))) return false;
  bool taken = false;
  JSCContext* context = webkit_frame_get_js_context(state.main_frame);
  JSCValue* message = jsc_value_new_from_json(context, line);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* ask = jsc_value_object_get_property(global, "__NORLA_ASK__");
  if (message && jsc_value_is_object(message) && jsc_value_is_function(ask)) {
    JSCValue* event = jsc_value_object_get_property(message, "event");
    JSCValue* payload = jsc_value_object_get_property(message, "payload");
    JSCValue* command = jsc_value_object_get_property(message, "command");
    JSCValue* id_key = jsc_value_object_get_property(message, "idKey");
    std::string id = id_in(payload, id_key);
    JSCValue* result = jsc_value_function_call(ask, JSC_TYPE_VALUE, event, JSC_TYPE_VALUE, payload, JSC_TYPE_VALUE,
                                               command, JSC_TYPE_VALUE, id_key, G_TYPE_NONE);
    // A promise when someone listens; null when nobody does.
    if (result && !id.empty() && jsc_value_is_object(result)) {
      taken = true;
      state.waiting.insert(id);
      JSCValue* then = jsc_value_new_function(
          context, nullptr, G_CALLBACK(on_answered), new Asked{page, id, text_property(message, "command")},
          [](gpointer data) { delete static_cast<Asked*>(data); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
      JSCValue* chained = jsc_value_object_invoke_method(result, "then", JSC_TYPE_VALUE, then, G_TYPE_NONE);
      if (chained) g_object_unref(chained);
      g_object_unref(then);
    }
    if (result) g_object_unref(result);
    g_object_unref(event);
    g_object_unref(payload);
    g_object_unref(command);
    g_object_unref(id_key);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(ask);
  g_object_unref(global);
  if (message) g_object_unref(message);
  g_object_unref(context);
  return taken;
}

// What a line from the shell is, read without a page.
struct Message {
  std::string id;       // an asked event's id
  int64_t expires = 0;  // CLOCK_MONOTONIC ms after which it is not started; 0: none
  std::vector<std::string> cancel;
};

Message read_message(const char* line) {
  static JSCContext* parser = jsc_context_new();
  Message out;
  JSCValue* message = jsc_value_new_from_json(parser, line);
  if (message && jsc_value_is_object(message)) {
    JSCValue* payload = jsc_value_object_get_property(message, "payload");
    JSCValue* id_key = jsc_value_object_get_property(message, "idKey");
    out.id = id_in(payload, id_key);
    JSCValue* expires = jsc_value_object_get_property(message, "expires");
    if (jsc_value_is_number(expires)) out.expires = static_cast<int64_t>(jsc_value_to_double(expires));
    JSCValue* cancel = jsc_value_object_get_property(message, "cancel");
    if (jsc_value_is_array(cancel)) {
      for (guint i = 0;; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(cancel, i);
        bool text = jsc_value_is_string(item);
        if (text) {
          char* id = jsc_value_to_string(item);
          out.cancel.emplace_back(id);
          g_free(id);
        }
        g_object_unref(item);
        if (!text) break;
      }
    }
    g_object_unref(cancel);
    g_object_unref(expires);
    g_object_unref(payload);
    g_object_unref(id_key);
  }
  if (message) g_object_unref(message);
  jsc_context_clear_exception(parser);
  return out;
}

gboolean on_readable(GSocket* socket, GIOCondition, gpointer) {
  // Everything the shell sent so far, before any of it is handed out: a call
  // and the cancellation that followed it are seen together.
  char buffer[64 * 1024];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_socket_receive(socket, buffer, sizeof buffer, nullptr, &error);
    if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_error_free(error);
      break;
    }
    if (error) g_error_free(error);
    if (n <= 0) {
      lose_connection();
      return G_SOURCE_REMOVE;
    }
    g_string_append_len(the_link->input, buffer, n);
  }
  std::vector<std::pair<std::string, Message>> lines;
  std::set<std::string> cancelled;
  std::size_t start = 0;
  for (;;) {
    auto* end = static_cast<char*>(memchr(the_link->input->str + start, '\n', the_link->input->len - start));
    if (!end) break;
    std::string line(the_link->input->str + start, end);
    start = static_cast<std::size_t>(end - the_link->input->str) + 1;
    Message message = read_message(line.c_str());
    cancelled.insert(message.cancel.begin(), message.cancel.end());
    if (message.cancel.empty()) lines.emplace_back(std::move(line), std::move(message));
  }
  g_string_erase(the_link->input, 0, static_cast<gssize>(start));
  const int64_t now = g_get_monotonic_time() / 1000;
  for (const auto& [line, message] : lines) {
    // The shell no longer waits for it: it must not run late, unseen.
    if (!message.id.empty() && (cancelled.contains(message.id) || (message.expires && now >= message.expires)))
      continue;
    bool taken = false;
    for (auto& [page, state] : the_link->pages) taken = ask_page(page, state, line.c_str()) || taken;
    // Every event is answered or reported, so the shell holds nothing for a
    // process without our page (a spare one, or one whose page is loading).
    if (!taken && !message.id.empty()) send_dropped(message.id);
  }
  return G_SOURCE_CONTINUE;
}

// A new document in a main frame: the old one's waiting asks will never be answered.
void on_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto found = the_link->pages.find(page);
  if (found == the_link->pages.end()) return;
  found->second.main_frame = frame;
  send_dropped(found->second.waiting);
}

void on_page_gone(gpointer, GObject* page) {
  auto found = the_link->pages.find(reinterpret_cast<WebKitWebPage*>(page));
  if (found == the_link->pages.end()) return;
  send_dropped(found->second.waiting);
  the_link->pages.erase(found);
}

void on_page_created(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
  the_link->pages.emplace(page, Page{});
  g_object_weak_ref(G_OBJECT(page), on_page_gone, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* user_data) {
  // (s socket path, s token, as trusted origins)
  auto* data = const_cast<GVariant*>(user_data);
  if (the_link || !data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ssas)"))) return;
  const char* path = nullptr;
  const char* token = nullptr;
  GVariantIter* origins = nullptr;
  g_variant_get(data, "(&s&sas)", &path, &token, &origins);
  the_link = new Link;
  const char* origin = nullptr;
  while (g_variant_iter_loop(origins, "&s", &origin)) the_link->trusted_origins.emplace_back(origin);
  g_variant_iter_free(origins);

  // Without the line, asked events still come the long way, through WebKit.
  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  the_link->connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  g_object_unref(address);
  g_object_unref(client);
  if (!the_link->connection) return;
  the_link->input = g_string_new(nullptr);
  the_link->output = g_string_new(nullptr);
  g_socket_set_blocking(g_socket_connection_get_socket(the_link->connection), FALSE);
  send_line(std::string("{\"token\":\"") + token + "\"}");

  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
  GSocket* socket = g_socket_connection_get_socket(the_link->connection);
  GSource* source = g_socket_create_source(socket, G_IO_IN, nullptr);
  g_source_set_callback(source, G_SOURCE_FUNC(on_readable), nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}
