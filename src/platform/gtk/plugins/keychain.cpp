// Named secrets of the page in the system keychain: the Secret Service, through
// libsecret. Each secret is one item of the default collection, found by the
// application's identifier and the secret's name. When no Secret Service answers,
// the operation fails with that reason: nothing is ever kept anywhere else.
#include <libsecret/secret.h>

#include <memory>

#include "platform/gtk/ref_ptr.hpp"
#include "platform/plugins/core.hpp"
#include "platform/plugins/op_args.hpp"

namespace tessary::platform::core {
namespace {

using SecretValuePtr = gtk::ref_ptr<SecretValue, secret_value_ref, secret_value_unref>;

const SecretSchema* schema() {
  static const SecretSchema s = {"app.tessary.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

// What an asynchronous call needs until its callback: the reply and the error text
// to compose. Owned by the call; freed in the callback.
struct Pending {
  Reply reply;
};

std::string keychain_error(GError* error) {
  std::string text = "keychain unavailable: ";
  text += error && error->message ? error->message : "unknown error";
  return text;
}

// Answers null, or the keychain's error when there is one.
void answer_done(std::unique_ptr<Pending> p, const gtk::GErrorPtr& error) {
  if (error) return p->reply(std::unexpected(keychain_error(error.get())));
  p->reply(nullptr);
}

std::expected<std::string, std::string> secret_name(const json& args) {
  auto name = op::text(args, "name");
  if (!name) return name;
  if (name->empty()) return std::unexpected(std::string("invalid argument `name`: a secret needs a name"));
  return name;
}

}  // namespace

void register_keychain_operations(OperationTable& table) {
  table.add("plugin:keychain|get", [](Application& app, const Caller&, const json& args, Reply reply) {
    auto name = secret_name(args);
    if (!name) return reply(std::unexpected(name.error()));
    auto* pending = new Pending{std::move(reply)};
    secret_password_lookup(
        schema(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          gtk::GErrorPtr error;
          SecretValuePtr value(secret_password_lookup_binary_finish(result, error.out()));
          if (error) return p->reply(std::unexpected(keychain_error(error.get())));
          if (!value) return p->reply(nullptr);
          gsize length = 0;
          const gchar* bytes = secret_value_get(value.get(), &length);
          p->reply(json(std::string(bytes, length)));
        },
        pending, "application", app.config().bundle_id.c_str(), "name", name->c_str(), nullptr);
  });

  table.add("plugin:keychain|set", [](Application& app, const Caller&, const json& args, Reply reply) {
    auto name = secret_name(args);
    if (!name) return reply(std::unexpected(name.error()));
    auto value = op::text(args, "value");
    if (!value) return reply(std::unexpected(value.error()));
    const std::string label =
        app.config().package.product_name.empty() ? *name : app.config().package.product_name + ": " + *name;
    // Stored with its length, so a value holding a NUL is kept whole.
    SecretValuePtr secret(secret_value_new(value->data(), static_cast<gssize>(value->size()), "text/plain"));
    auto* pending = new Pending{std::move(reply)};
    secret_password_store_binary(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          gtk::GErrorPtr error;
          secret_password_store_finish(result, error.out());
          answer_done(std::unique_ptr<Pending>(static_cast<Pending*>(data)), error);
        },
        pending, "application", app.config().bundle_id.c_str(), "name", name->c_str(), nullptr);
  });

  table.add("plugin:keychain|delete", [](Application& app, const Caller&, const json& args, Reply reply) {
    auto name = secret_name(args);
    if (!name) return reply(std::unexpected(name.error()));
    auto* pending = new Pending{std::move(reply)};
    secret_password_clear(
        schema(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          gtk::GErrorPtr error;
          // False without an error: there was nothing to remove, which is fine.
          secret_password_clear_finish(result, error.out());
          answer_done(std::unique_ptr<Pending>(static_cast<Pending*>(data)), error);
        },
        pending, "application", app.config().bundle_id.c_str(), "name", name->c_str(), nullptr);
  });
}

}  // namespace tessary::platform::core
