/*
 * Decodes the platform's identity answers and checks them before they are used. A body is parsed
 * under a size limit, read field by field through RecordReader, which hides whether a record came
 * as an object or an array, and ends as a CredentialBundle or IdentityResponse. Decoding settles
 * only the shape; check_credential_bundle and check_owner_consistency then judge versions, key and
 * owner, and update_persisted_state carries the lasting fields into the stored state. Decoding
 * stops at the first error.
 */
#include "torvex_compute_core/identity/credentials.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "torvex_base/json.hpp"

namespace torvex_compute_core {

namespace json = torvex_base::json;
using torvex_base::Error;
using torvex_base::unexpected;

namespace {

// 1 << 20 is 1,048,576 bytes, the limit for a whole answer body.
constexpr json::Limits kAnswerLimits{.max_bytes = 1 << 20};
// Must equal the number of fields read_bundle takes: an array of any other length is refused
// before its elements are read. A field added there needs this count raised as well.
constexpr std::size_t kBundleFields = 13;
constexpr std::size_t kResponseFields = 3;

// Reads a record in either of its forms through one accessor: by key from
// an object, by position from an array.
class RecordReader {
public:
    // `fields` matters only for the array form. An object is checked by its keys instead: a
    // missing one fails in get, an unknown one in finish().
    static Result<RecordReader, Error> of(const json::Value& v, std::string_view record, std::size_t fields) {
        if (v.is_object()) {
            auto r = json::FieldReader::of(v, record, json::Unknown::refuse);
            if (!r) return unexpected(std::move(r).error());
            return RecordReader(std::move(*r));
        }
        if (v.is_array()) {
            auto a = json::ArrayReader::of(v, record, json::Unknown::refuse);
            if (!a) return unexpected(std::move(a).error());
            if (a->size() != fields)
                return unexpected(Error(json::JsonError::invalid_value,
                                        fmt::format("{} must have {} elements, not {}", record, fields, a->size())));
            return RecordReader(std::move(*a));
        }
        return unexpected(Error(json::JsonError::wrong_type, fmt::format("{} must be an object or an array", record)));
    }

    // For an array the key is ignored and each call takes the next element, so the calls must
    // follow the order of the wire format. In a bundle, "computeId" takes element 0 and "orgId"
    // element 1; swapping these two reads would still work for objects but exchange the values for
    // arrays.
    template <class T>
    torvex_base::Result<T> get(std::string_view key) {
        if (object_) return object_->get<T>(key);
        return array_->get<T>(next_++);
    }
    // The raw value, or nullptr when absent.
    const json::Value* raw(std::string_view key) {
        // Also moves the position on in the array form, so that the field read after this one gets
        // its own element.
        if (object_) return object_->raw(key);
        return array_->raw(next_++);
    }
    // An array needs no check here because its length was compared with the field count in of().
    torvex_base::Status finish() const { return object_ ? object_->finish() : torvex_base::Status(); }

private:
    explicit RecordReader(json::FieldReader r) : object_(std::move(r)) {}
    explicit RecordReader(json::ArrayReader a) : array_(std::move(a)) {}
    // Exactly one of the two readers is set, by the constructor that ran; the accessors choose by
    // testing object_.
    std::optional<json::FieldReader> object_;
    std::optional<json::ArrayReader> array_;
    std::size_t next_ = 0;
};

// The statements below follow the positions of the array form and must not be reordered. `v` may
// be a whole document or the nested "credentials" value of an identity answer.
torvex_base::Result<CredentialBundle> read_bundle(const json::Value& v) {
    auto r = TORVEX_TRY(RecordReader::of(v, "CredentialBundle", kBundleFields));
    CredentialBundle b;
    b.compute_id = TORVEX_TRY(r.get<std::string>("computeId"));
    b.org_id = TORVEX_TRY(r.get<std::string>("orgId"));
    b.workspace_id = TORVEX_TRY(r.get<std::string>("workspaceId"));
    b.public_nkey = TORVEX_TRY(r.get<std::string>("publicNkey"));
    b.session_id = TORVEX_TRY(r.get<std::string>("sessionId"));
    b.api_access_token = Secret<std::string>(TORVEX_TRY(r.get<std::string>("apiAccessToken")));
    b.api_access_expires_at_unix_ms = TORVEX_TRY(r.get<std::int64_t>("apiAccessExpiresAtUnixMs"));
    b.nats_user_jwt = Secret<std::string>(TORVEX_TRY(r.get<std::string>("natsUserJwt")));
    b.nats_expires_at_unix_ms = TORVEX_TRY(r.get<std::int64_t>("natsExpiresAtUnixMs"));
    b.nats_servers = TORVEX_TRY(r.get<std::vector<std::string>>("natsServers"));
    b.connection_epoch = TORVEX_TRY(r.get<std::uint64_t>("connectionEpoch"));
    b.inventory_revision = TORVEX_TRY(r.get<std::uint64_t>("inventoryRevision"));
    b.control_protocol_version = TORVEX_TRY(r.get<std::uint32_t>("controlProtocolVersion"));
    TORVEX_TRY(r.finish());
    return b;
}

}  // namespace

torvex_base::Result<CredentialBundle> decode_credential_bundle(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    return read_bundle(doc.value());
}

torvex_base::Result<IdentityResponse> decode_identity_response(std::string_view body) {
    auto doc = TORVEX_TRY(json::read(body, kAnswerLimits));
    auto r = TORVEX_TRY(RecordReader::of(doc.value(), "IdentityResponse", kResponseFields));
    IdentityResponse answer;
    answer.protocol_version = TORVEX_TRY(r.get<std::uint32_t>("protocolVersion"));
    // Absent and null both leave credentials empty, which is no decoding error;
    // check_credential_bundle is where a missing bundle gets refused. In an array this is element
    // 1, and null keeps its place there.
    if (const auto* credentials = r.raw("credentials"); credentials && !credentials->is_null())
        answer.credentials = TORVEX_TRY(read_bundle(*credentials).context("credentials"));
    answer.owner_user_id = TORVEX_TRY(r.get<std::string>("ownerUserId"));
    TORVEX_TRY(r.finish());
    return answer;
}

// The answer's own protocol version is judged first, so an unsupported version is reported as such
// even when the bundle is missing too.
Result<CredentialBundle, MachineIdentityError> check_credential_bundle(const ProofKind& kind,
                                                                      std::uint32_t protocol_version,
                                                                      std::optional<CredentialBundle> bundle,
                                                                      const NKeyPair& key) {
    if (protocol_version != kind.protocol_version)
        return unexpected(protocol_error(fmt::format("unsupported {} protocol version {}", kind.word, protocol_version)));
    if (!bundle) return unexpected(protocol_error("response is missing the credential bundle"));
    if (bundle->control_protocol_version != 1)
        return unexpected(
            protocol_error(fmt::format("unsupported control protocol version {}", bundle->control_protocol_version)));
    // The credentials must be issued for the key pair held here; a bundle for another key is
    // refused even if it is otherwise complete.
    if (bundle->public_nkey != key.public_key())
        return unexpected(protocol_error("credential bundle names a different public NKey"));
    return std::move(*bundle);
}

// An owner must come back exactly when an owner token was sent. Token and "u1" give "u1", no token
// and an empty id give an empty optional; the two mixed cases are protocol errors.
Result<std::optional<std::string>, MachineIdentityError> check_owner_consistency(std::string_view kind_word,
                                                                                bool owner_token_given,
                                                                                std::string_view owner_user_id) {
    std::optional<std::string> owner;
    // The wire field is a required string, so an empty one stands for no owner.
    if (!owner_user_id.empty()) owner = std::string(owner_user_id);
    if (owner && !owner_token_given)
        return unexpected(protocol_error(fmt::format("server returned an owner for a {} with no sign-in", kind_word)));
    if (!owner && owner_token_given)
        return unexpected(protocol_error(fmt::format("server returned no owner for a {} with a sign-in", kind_word)));
    return owner;
}

// Tells whether anything differed, so a second call with the same bundle returns false. The API
// token, the NATS JWT and their expiry times are not copied into the state.
bool update_persisted_state(PersistedComputeState& s, const CredentialBundle& b) {
    bool changed = false;
    // `changed` is only ever set, not cleared, so one differing field is enough whatever the later
    // ones do.
    auto copy = [&changed](auto& to, const auto& from) {
        if (to != from) {
            to = from;
            changed = true;
        }
    };
    copy(s.org_id, b.org_id);
    copy(s.workspace_id, b.workspace_id);
    copy(s.compute_id, b.compute_id);
    copy(s.session_id, b.session_id);
    copy(s.public_nkey, b.public_nkey);
    copy(s.nats_servers, b.nats_servers);
    copy(s.inventory_revision, b.inventory_revision);
    copy(s.connection_epoch, b.connection_epoch);
    copy(s.control_protocol_version, b.control_protocol_version);
    return changed;
}

}  // namespace torvex_compute_core
