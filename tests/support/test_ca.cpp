/*
 * Builds a chain of two P-256 certificates in memory, a self-signed authority and a server
 * certificate signed with the authority's key, then writes them out as PEM. OpenSSL objects sit in
 * unique_ptrs with their own deleters, so they are freed when a failed check throws. Each
 * certificate has to be complete before it is signed, because the signature covers its names,
 * dates and extensions. Every call makes new keys.
 */
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace corvane::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "no key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // X509V3_set_ctx leaves the database field alone, so this call has to clear it in the
    // uninitialised context.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "bad extension");
    // Adds a copy of the extension, so the one made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned, so the caller can still add extensions. A null issuer means
// self-issued: the subject name is reused as issuer and the authority's extensions are added.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer) {
    Cert cert(X509_new());
    check(cert != nullptr, "no certificate");
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (!issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // "hash" is computed from the certificate's public key, so X509_set_pubkey must have run
        // before.
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    }
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing failed"); }

void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "cannot write a file");
    const int ok = write(f);
    // Closed before the result is checked, so a failed write does not leak the handle.
    std::fclose(f);
    check(ok == 1, "cannot write PEM");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    std::filesystem::create_directories(dir);
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Corvane Test CA", 1, nullptr);
    sign(ca.get(), ca_key.get());

    Key server_key = new_key();
    Cert server = new_cert(server_key.get(), names.empty() ? "localhost" : names.front(), 2, ca.get());
    std::string alt;
    for (const std::string& n : names) {
        unsigned char buf[16];
        const bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
        if (!alt.empty()) alt += ",";
        alt += (ip ? "IP:" : "DNS:") + n;
    }
    add_extension(server.get(), ca.get(), NID_subject_alt_name, alt);
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    sign(server.get(), ca_key.get());

    TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_pem(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    write_pem(out.key_file, [&](FILE* f) {
        // The null cipher leaves the key unencrypted, so a server can load it without a pass
        // phrase.
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    std::filesystem::permissions(out.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return out;
}

}  // namespace corvane::test
