/*
 * Answers the app scheme's requests inside WebKitGTK. The handler rejects other authorities,
 * unescapes the path, asks serve_asset for status, type, body and policy, and hands WebKit a
 * response stream over that body with its headers. register_asset_scheme installs the handler with
 * the GtkApp as its data, then marks the scheme secure and CORS-enabled in the context's security
 * manager.
 */
#include "platform/gtk/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "platform/gtk/app.hpp"
#include "platform/page_protocol.hpp"

namespace tessary::platform::gtk {

namespace {

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse r;
  // A null URI is passed as the empty string; any authority other than the app's gets 404 before
  // its path is read.
  if (origin_of(uri ? uri : "") != app_origin) {
    r = AssetResponse{404, "text/plain", "Not Found", std::nullopt};
  } else {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // g_uri_unescape_string returns null for a malformed escape such as "%zz", which then takes
    // the 404 branch.
    GCharPtr path(g_uri_unescape_string(raw_path ? raw_path : "", nullptr));
    r = path ? serve_asset(path.get(), app->config().csp.to_string())
             : AssetResponse{404, "text/plain", "Not Found", std::nullopt};
  }
  // The body moves to the heap so GBytes can own it without a copy; the free function deletes the
  // string once the last reference to the bytes is dropped.
  auto* heap = new std::string(std::move(r.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), r.status, r.status == 200 ? "OK" : "Not Found");
  // The header set replaces every header of the response, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  if (r.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy->c_str());
  // Tells the page not to guess a type from the body other than the one declared.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* ctx, GtkApp& app) {
  const std::string scheme(app_scheme);
  // The GtkApp goes in as user data with no destroy notify.
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tessary::platform::gtk
