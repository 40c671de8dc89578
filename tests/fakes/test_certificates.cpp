// Certificates for loopback TLS fakes, made with OpenSSL's own API: EC P-256 keys, SHA-256
// signatures, valid from an hour ago for a day.
#include "fakes/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace corvane::fakes {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("Test certificate: ") + what + " failed");
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Builds one extension from OpenSSL's text form. The context supplies the issuer and subject, from
// which values such as hash and keyid are worked out.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so ours is freed here.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// The issuer's certificate and key sign; a null issuer makes the certificate self-signed.
Cert new_certificate(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // The subject must be set by now: a self-signed certificate takes its own as the issuer's name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key set above. The server certificate's keyid is copied from this
    // extension of the authority.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients check the host they connect to against these names, so both the name and the address
    // work.
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Comes last, because the signature covers all fields set before it. X509_sign returns the
  // signature's length, 0 on failure.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <typename Write>
void write_pem(const std::filesystem::path& path, Write write) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "opening a PEM file");
  bool ok = write(file) == 1;
  // Closes before the check, which may throw and would leave the file open.
  std::fclose(file);
  check(ok, "writing a PEM file");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder, const std::string& common_name) {
  Key ca_key = new_key();
  // No issuer makes this the authority. Its key is never written out, so nothing more can be
  // signed with it once the function returns.
  Cert ca = new_certificate(ca_key.get(), common_name, 1, nullptr, nullptr);
  Key server_key = new_key();
  // Serial 2, since one issuer's certificates need different serials and its own has 1.
  Cert server = new_certificate(server_key.get(), "localhost", 2, ca.get(), ca_key.get());

  TestCertificates files{folder / "test-ca.pem", folder / "server-cert.pem", folder / "server-key.pem"};
  write_pem(files.ca_file, [&](std::FILE* file) { return PEM_write_X509(file, ca.get()); });
  write_pem(files.server_cert_file, [&](std::FILE* file) { return PEM_write_X509(file, server.get()); });
  write_pem(files.server_key_file, [&](std::FILE* file) {
    // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
    return PEM_write_PrivateKey(file, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

}  // namespace corvane::fakes
