#include "assets/assets.h"

#include <brotli/decode.h>

#include <array>

namespace norla::assets {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const Entry* find(Table table, std::string_view path) {
  for (const auto& e : table)
    if (e.path == path) return &e;
  return nullptr;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes)
    if (ends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

const Entry* resolve(Table table, std::string_view request_path) {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  if (path.empty() || path == "/") path = "/index.html";
  if (const Entry* e = find(table, path)) return e;
  if (const Entry* e = find(table, path + ".html")) return e;
  return find(table, "/index.html");
}

Result<std::string> decompress(std::span<const uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return make_error("out of memory");
  std::string out;
  size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  BrotliDecoderResult r;
  do {
    std::array<uint8_t, 64 * 1024> buffer;
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    r = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return make_error("corrupt embedded asset");
  return out;
}

Result<Response> serve(Table table, std::string_view request_path, std::string_view csp) {
  const Entry* entry = resolve(table, request_path);
  if (!entry) return make_error("asset not found: " + std::string(request_path));
  Response response;
  response.path = std::string(entry->path);
  response.content_type = content_type_for(entry->path);
  response.body = NORLA_TRY(decompress(entry->compressed));
  if (ends_with(entry->path, ".html")) response.csp = std::string(csp);
  return response;
}

}  // namespace norla::assets
