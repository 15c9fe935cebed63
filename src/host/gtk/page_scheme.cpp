/*
 * Serves the page's files to WebKit out of the asset table. Registration gives WebKit a callback
 * and a plain pointer to the configuration; for each request the callback looks up the asset by
 * path and lets the request's Accept-Encoding decide between stored and decompressed bytes. Each
 * path through it finishes the request exactly once, with an error or with a 200 response.
 */
#include "host/gtk/page_scheme.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

namespace host::gtk {

namespace {

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  const AppConfig& config = *static_cast<const AppConfig*>(data);
  auto table = config.assets;
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(table, path ? path : "/");
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page is embedded");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* accept = request_headers ? soup_message_headers_get_list(request_headers, "Accept-Encoding") : nullptr;
  auto served = serve_asset(*asset, accept ? accept : "");
  if (!served) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the embedded file %s is damaged", asset->path);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GBytes* body;
  if (!served->decoded) {
    // Wraps the stored bytes without copying, so they must stay valid until WebKit has read the
    // stream, which may be after this function returns.
    body = g_bytes_new_static(served->stored.data(), served->stored.size());
  } else {
    // `served` ends with this function while the stream may still be read, so the text moves into
    // a heap string that is deleted with the last reference to the bytes.
    auto* owned = new std::string(std::move(served->decompressed));
    body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  }
  const auto length = static_cast<gint64>(g_bytes_get_size(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime);
  // Once custom headers are set, Content-Type must be among them too, or
  // style sheets are refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (served->encoding) soup_message_headers_append(headers, "Content-Encoding", served->encoding);
  if (is_html(*asset)) {
    const std::string* policy = config.policy_for(asset->path);
    // Built only when the configuration has no policy for this path.
    std::string made = policy ? std::string() : content_security_policy(table, *asset);
    soup_message_headers_append(headers, "Content-Security-Policy", policy ? policy->c_str() : made.c_str());
  }
  // The response takes over `headers`, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const AppConfig& config) {
  // The cast only fits the pointer to the C signature; the callback reads it as const. With no
  // destroy function, WebKit never frees the configuration.
  webkit_web_context_register_uri_scheme(context, kScheme, &answer_request, const_cast<AppConfig*>(&config), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace host::gtk
