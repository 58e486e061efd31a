// The page process's end of the page link (platform/page_link.h): loaded by
// WebKit into each web process, it connects to the shell's socket, and hands
// each asked event to the page's __NORLA_ASK__ on the page's own thread, as
// the shell's evaluate call would, and writes the answer straight back.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <webkit/webkit-web-process-extension.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Page {
  WebKitFrame* main_frame = nullptr;  // set once the main frame's window exists
  std::set<std::string> waiting;      // asked ids not yet answered
};

struct Link {
  std::vector<std::string> trusted_origins;
  GSocketConnection* connection = nullptr;
  GString* input = nullptr;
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

// Blocking, on the page's thread: the shell's side reads without pause.
void send_line(std::string_view text) {
  if (!the_link->connection || text.find('\n') != std::string_view::npos) return;
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(the_link->connection));
  std::string line(text);
  line += '\n';
  if (!g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr)) {
    g_clear_object(&the_link->connection);  // the shell went; nothing more is asked
  }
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
};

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
  if (text && *text)
    send_line(text);
  else
    send_dropped(asked->id);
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

// The id of an asked event, read without a page (none could take it).
std::string id_of(const char* line) {
  static JSCContext* parser = jsc_context_new();
  std::string id;
  JSCValue* message = jsc_value_new_from_json(parser, line);
  if (message && jsc_value_is_object(message)) {
    JSCValue* payload = jsc_value_object_get_property(message, "payload");
    JSCValue* id_key = jsc_value_object_get_property(message, "idKey");
    id = id_in(payload, id_key);
    g_object_unref(payload);
    g_object_unref(id_key);
  }
  if (message) g_object_unref(message);
  jsc_context_clear_exception(parser);
  return id;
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
          context, nullptr, G_CALLBACK(on_answered), new Asked{page, id},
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

gboolean on_readable(GSocket* socket, GIOCondition, gpointer) {
  char buffer[64 * 1024];
  GError* error = nullptr;
  gssize n = g_socket_receive(socket, buffer, sizeof buffer, nullptr, &error);
  if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    g_error_free(error);
    return G_SOURCE_CONTINUE;
  }
  if (error) g_error_free(error);
  if (n <= 0) {
    g_clear_object(&the_link->connection);
    return G_SOURCE_REMOVE;
  }
  g_string_append_len(the_link->input, buffer, n);
  std::size_t start = 0;
  for (;;) {
    auto* end = static_cast<char*>(memchr(the_link->input->str + start, '\n', the_link->input->len - start));
    if (!end) break;
    *end = '\0';
    const char* line = the_link->input->str + start;
    start = static_cast<std::size_t>(end - the_link->input->str) + 1;
    bool taken = false;
    for (auto& [page, state] : the_link->pages) taken = ask_page(page, state, line) || taken;
    // Every event is answered or reported, so the shell holds nothing for a
    // process without our page (a spare one, or one whose page is loading).
    if (!taken)
      if (std::string id = id_of(line); !id.empty()) send_dropped(id);
  }
  g_string_erase(the_link->input, 0, static_cast<gssize>(start));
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
  send_line(std::string("{\"token\":\"") + token + "\"}");

  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
  GSocket* socket = g_socket_connection_get_socket(the_link->connection);
  g_socket_set_blocking(socket, FALSE);
  GSource* source = g_socket_create_source(socket, G_IO_IN, nullptr);
  g_source_set_callback(source, G_SOURCE_FUNC(on_readable), nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}
