#include "torvex_fakes/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace torvex_fakes {

// Named, not file-local: TestCa::Impl (external linkage) holds these.
namespace test_ca_detail {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

}  // namespace test_ca_detail

namespace {

using test_ca_detail::Bio;
using test_ca_detail::Cert;
using test_ca_detail::Pkey;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

Pkey new_key() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation failed");
    return key;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_to_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write certificate");
    return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write key");
    return bio_text(bio.get());
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext) fail("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subject_cn` with the common fields filled in; signed later.
Cert new_cert(const std::string& subject_cn, EVP_PKEY* key) {
    Cert cert(X509_new());
    if (!cert) fail("out of memory");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // A little in the past so that clock skew between test processes never matters.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

}  // namespace

struct TestCa::Impl {
    Pkey key;
    Cert cert;
    std::string cert_pem;
    std::filesystem::path ca_file;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    impl_->cert = new_cert("Torvex Test CA", impl_->key.get());
    X509* cert = impl_->cert.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, impl_->key.get(), EVP_sha256()) == 0) fail("cannot sign CA certificate");
    impl_->cert_pem = cert_to_pem(cert);

    std::filesystem::path dir = std::filesystem::temp_directory_path();
    std::string templ = (dir / "torvex-test-ca-XXXXXX").string();
    int fd = mkstemp(templ.data());
    if (fd < 0) fail("cannot create CA file");
    ::close(fd);
    impl_->ca_file = templ;
    std::ofstream(impl_->ca_file, std::ios::binary | std::ios::trunc) << impl_->cert_pem;
}

TestCa::~TestCa() {
    std::error_code ec;
    std::filesystem::remove(impl_->ca_file, ec);
}

const std::string& TestCa::cert_pem() const { return impl_->cert_pem; }

const std::filesystem::path& TestCa::ca_file() const { return impl_->ca_file; }

TlsIdentity TestCa::issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const {
    if (dns_names.empty() && ip_addresses.empty()) fail("a certificate needs a name");
    Pkey key = new_key();
    Cert cert = new_cert(dns_names.empty() ? ip_addresses.front() : dns_names.front(), key.get());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, impl_->cert.get(), cert.get(), nullptr, nullptr, 0);
    std::string san;
    for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + n);
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, san);
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail("cannot sign certificate");
    return TlsIdentity{cert_to_pem(cert.get()) + impl_->cert_pem, key_to_pem(key.get())};
}

TlsIdentity TestCa::issue_localhost() const { return issue({"localhost"}, {"127.0.0.1"}); }

}  // namespace torvex_fakes
