#include "platform/gtk/web_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <tessary/settings.hpp>

#include "platform/gtk/app.hpp"
#include "platform/gtk/asset_scheme.hpp"
#include "platform/user_folders.hpp"

namespace tessary::platform::gtk {

namespace {

using AppInfoPtr = ref_ptr<WebKitApplicationInfo, webkit_application_info_ref, webkit_application_info_unref>;

// WebGPU is a preview feature of WebKitGTK (2.50): turned on where this WebKitGTK
// offers it, so the page's WebGPU test answers for the machine it runs on.
void enable_webgpu(WebKitSettings* web_settings) {
  ref_ptr<WebKitFeatureList, webkit_feature_list_ref, webkit_feature_list_unref> features(
      webkit_settings_get_all_features());
  for (gsize i = 0; features && i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "WebGPU") == 0)
      webkit_settings_set_feature_enabled(web_settings, feature, TRUE);
  }
}

// Test builds only: the loopback services of the tests serve HTTPS with a test
// certificate, which the web views accept for the loopback hosts when
// TESSARY_TEST_TLS_CERT names it; and TESSARY_TEST_USER_AGENT makes the page
// see another user agent (a phone's). Any other build reads neither.
void apply_test_seams(WebKitWebContext* ctx, WebKitSettings* web_settings) {
  if constexpr (settings::test_seams) {
    if (const char* path = std::getenv("TESSARY_TEST_TLS_CERT"); path && *path) {
      GError* raw = nullptr;
      GObjectPtr<GTlsCertificate> cert(g_tls_certificate_new_from_file(path, &raw));
      if (cert) {
        for (const char* host : {"127.0.0.1", "localhost"}) {
          webkit_web_context_allow_tls_certificate_for_host(ctx, cert.get(), host);
        }
      } else {
        GErrorPtr err(raw);
        g_log(kLogDomain, G_LOG_LEVEL_WARNING, "test certificate not loaded: %s", error_text(err.get()).c_str());
      }
    }
    if (const char* agent = std::getenv("TESSARY_TEST_USER_AGENT"); agent && *agent) {
      webkit_settings_set_user_agent(web_settings, agent);
    }
  } else {
    (void)ctx;
    (void)web_settings;
  }
}

// A WebDriver session drives a window of the configuration (automation_view) and
// names the application after the configuration's product and "major.minor.micro"
// version.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  AppInfoPtr owned_info(webkit_application_info_new());
  WebKitApplicationInfo* info = owned_info.get();
  webkit_application_info_set_name(info, app->config().package.product_name.c_str());
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  std::sscanf(app->config().package.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     return static_cast<GtkApp*>(d)->automation_view();
                   }),
                   app);
}

}  // namespace

GObjectPtr<WebKitWebContext> make_web_context(GtkApp& app) {
  const AppConfig& config = app.config();
  // Site data (local storage) lives in the application's data folder, the web cache
  // in its cache folder. Where no home folder can be found, WebKit's own defaults hold.
  auto webkit_dir = [&](UserFolder which) -> std::optional<std::string> {
    auto folder = app_folder(which, config.bundle_id);
    if (!folder) {
      g_log(kLogDomain, G_LOG_LEVEL_WARNING, "no folder for the web views' data: %s", folder.error().c_str());
      return std::nullopt;
    }
    return *folder + "/webkit";
  };
  const auto data_dir = webkit_dir(UserFolder::Data), cache_dir = webkit_dir(UserFolder::Cache);
  GObjectPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir ? data_dir->c_str() : nullptr,
                   "base-cache-directory", cache_dir ? cache_dir->c_str() : nullptr, nullptr)));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* ctx = context.get();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(ctx, app);
  if (config.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  return context;
}

GObjectPtr<WebKitSettings> make_web_settings(WebKitWebContext* ctx) {
  GObjectPtr<WebKitSettings> web_settings(webkit_settings_new());
  g_object_set(web_settings.get(), "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, nullptr);
  apply_test_seams(ctx, web_settings.get());
  enable_webgpu(web_settings.get());
  return web_settings;
}

}  // namespace tessary::platform::gtk
