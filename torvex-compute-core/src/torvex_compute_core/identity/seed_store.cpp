#include "torvex_compute_core/identity/seed_store.hpp"

#include <libsecret/secret.h>

#include <utility>

#include <fmt/format.h>

namespace torvex_compute_core {

using torvex_base::unexpected;

namespace {

const SecretSchema* seed_schema() {
    static const SecretSchema schema = {
        "io.torvex.desktop.MachineSeed",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown keyring failure"; }
};

// One reference to a GObject, moved, never copied.
template <class T>
struct GObjectRef {
    T* ptr = nullptr;
    GObjectRef() = default;
    GObjectRef(GObjectRef&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& o) noexcept {
        std::swap(ptr, o.ptr);
        return *this;
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (ptr) g_object_unref(ptr);
    }
};

struct AttributesRef {
    GHashTable* table;
    ~AttributesRef() { g_hash_table_unref(table); }
};

ComputeStateError backend(std::string text, bool transient) {
    return ComputeStateError::Backend{std::move(text), transient};
}

// The keyring calls run on the blocking pool. Their D-Bus proxies (the
// service's, and the collections' it loads) deliver the keyring's signals to
// the main context that is the thread's default when they are made: without
// one of our own that is the process's global context, which the windowing
// loop runs on another thread, where they would be handled after we had let
// go of the service (GLib and libsecret criticals at every write). So each
// operation pushes a private context for its duration, and drains it before
// it is dropped; nothing outside the operation sees its objects.
class PrivateMainContext {
public:
    PrivateMainContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~PrivateMainContext() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    PrivateMainContext(const PrivateMainContext&) = delete;
    PrivateMainContext& operator=(const PrivateMainContext&) = delete;

private:
    GMainContext* context_;
};

// A Secret Service session of our own, or the keyring's reason why not. Not
// libsecret's process-wide service object: that one, once made, is kept even
// after its keyring went away, so a keyring started or restarted after us
// would not be seen.
Result<GObjectRef<SecretService>, std::string> open_service() {
    ErrorHolder e;
    GObjectRef<SecretService> service;
    service.ptr = secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr,
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        &e.error);
    if (!service.ptr) return unexpected(e.text());
    return service;
}

// Whether the default collection is locked; a keyring without one counts as
// not locked (writes then fail on their own).
bool default_collection_locked(SecretService* service) {
    ErrorHolder e;
    GObjectRef<SecretCollection> collection;
    collection.ptr = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                      nullptr, &e.error);
    return collection.ptr && secret_collection_get_locked(collection.ptr);
}

class KeyringSeedStore final : public MachineSeedStore {
public:
    explicit KeyringSeedStore(std::string service) : service_(std::move(service)) {}

    Result<std::optional<Secret<std::string>>, ComputeStateError> load() override {
        PrivateMainContext context;  // outlives the service
        auto service = open_service();
        if (!service) return unexpected(backend(fmt::format("keyring unavailable: {}", service.error()), true));
        AttributesRef attributes{attributes_for(kSeedEntry)};

        // Searching without unlocking finds locked items too, so that a
        // locked keyring never reads as a missing seed.
        ErrorHolder e;
        GList* items = secret_service_search_sync(service->ptr, seed_schema(), attributes.table, SECRET_SEARCH_ALL,
                                                  nullptr, &e.error);
        if (e.error) return unexpected(backend(fmt::format("keyring read failed: {}", e.text()), true));
        struct ListRef {
            GList* list;
            ~ListRef() { g_list_free_full(list, g_object_unref); }
        } list{items};

        if (!items) {
            if (default_collection_locked(service->ptr))
                return unexpected(backend("keyring read failed: the keyring is locked", true));
            return std::optional<Secret<std::string>>();
        }
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) return unexpected(backend("keyring read failed: the keyring is locked", true));
        ErrorHolder le;
        if (!secret_item_load_secret_sync(item, nullptr, &le.error))
            return unexpected(backend(fmt::format("keyring read failed: {}", le.text()), true));
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return unexpected(backend("keyring read failed: the entry holds no secret", false));
        const gchar* text = secret_value_get_text(value);
        std::optional<Secret<std::string>> seed;
        if (text) seed = Secret<std::string>(std::string(text));
        secret_value_unref(value);
        if (!seed) return unexpected(backend("keyring read failed: the secret is not text", false));
        return seed;
    }

    Result<void, ComputeStateError> store(const Secret<std::string>& seed) override {
        PrivateMainContext context;  // outlives the service
        auto service = open_service();
        if (!service) return unexpected(backend(fmt::format("keyring unavailable: {}", service.error()), true));
        auto written = write(service->ptr, kSeedEntry, seed.expose());
        if (!written) return unexpected(backend(fmt::format("keyring write failed: {}", written.error()), false));
        return {};
    }

    Result<void, ComputeStateError> remove() override {
        PrivateMainContext context;  // outlives the service
        auto service = open_service();
        if (!service) return unexpected(backend(fmt::format("keyring unavailable: {}", service.error()), true));
        auto removed = erase(service->ptr, kSeedEntry);
        if (!removed) return unexpected(backend(fmt::format("keyring delete failed: {}", removed.error()), false));
        return {};
    }

    Result<void, ComputeStateError> probe() override {
        auto refused = [this](const std::string& why) {
            return unexpected(ComputeStateError(ComputeStateError::NotStorable{
                fmt::format("the OS keyring did not take a write (service {}): {}", service_, why)}));
        };
        PrivateMainContext context;  // outlives the service
        auto service = open_service();
        if (!service) return refused(service.error());
        if (auto written = write(service->ptr, kSeedProbeEntry, "probe"); !written) return refused(written.error());
        if (auto removed = erase(service->ptr, kSeedProbeEntry); !removed) return refused(removed.error());
        return {};
    }

private:
    GHashTable* attributes_for(std::string_view user) const {
        return secret_attributes_build(seed_schema(), "service", service_.c_str(), "username", std::string(user).c_str(),
                                       nullptr);
    }

    Result<void, std::string> write(SecretService* service, std::string_view user, const std::string& text) const {
        AttributesRef attributes{attributes_for(user)};
        SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
        auto label = fmt::format("{} {}", service_, user);
        ErrorHolder e;
        gboolean ok = secret_service_store_sync(service, seed_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &e.error);
        secret_value_unref(value);
        if (!ok) return unexpected(e.text());
        return {};
    }

    Result<void, std::string> erase(SecretService* service, std::string_view user) const {
        AttributesRef attributes{attributes_for(user)};
        ErrorHolder e;
        // FALSE without an error: nothing matched, which is what we want.
        secret_service_clear_sync(service, seed_schema(), attributes.table, nullptr, &e.error);
        if (e.error) return unexpected(e.text());
        return {};
    }

    std::string service_;
};

}  // namespace

std::shared_ptr<MachineSeedStore> make_keyring_seed_store(std::string service) {
    return std::make_shared<KeyringSeedStore>(std::move(service));
}

}  // namespace torvex_compute_core
