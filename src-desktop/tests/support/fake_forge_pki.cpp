// The fake forge's test certificate authority and server certificate, made with OpenSSL when
// the server starts, and its scratch folder.

#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/fake_forge_parts.hpp"

namespace test_support::fake_forge_detail {

namespace {

// ---- The test CA and the server's certificate, made with OpenSSL when the server starts ----

struct KeyDeleter {
  // Frees the key when a Key handle goes out of scope, so an early throw from check() leaks
  // nothing.
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  // Frees the certificate when a Cert handle goes out of scope, including when a later check()
  // throws.
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Turns a failed OpenSSL step into an exception whose message names the step, e.g. "fake forge
// certificate: sign".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake forge certificate: ") + what);
}

// Each call makes a fresh EC key on the P-256 curve; check() throws when OpenSSL returns null.
Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// Builds one extension from its text form (as in OpenSSL config files) and appends it to `cert`.
// The context carries `issuer` so that "keyid:always" can copy the issuer's subject key
// identifier. X509_add_ext stores its own copy, which is why the built extension is freed
// afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (the issuer's certificate, or itself when null).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      const std::vector<std::string>& dns_names) {
  // When `issuer` is null the certificate signs itself and becomes a CA; otherwise it is a leaf
  // for TLS servers.
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // The value 2 means an X.509 version 3 certificate, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour before now, so a client whose clock runs slightly behind still accepts it,
  // until seven days after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Added before the authority key identifier, so a self-signed CA has an identifier that its
  // leaves can point back to.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string alt = "IP:127.0.0.1";
    for (const auto& dns : dns_names) alt += ",DNS:" + dns;
    add_extension(cert.get(), signer, NID_subject_alt_name, alt);
  }
  // Signs with the issuer's key, or with the certificate's own key when no issuer key is given.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Returns the certificate in PEM text, read out of a memory BIO.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// Returns the key in unencrypted PEM text, because the cipher and passphrase arguments are null.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

// Makes a CA with serial 1 and a server certificate with serial 2 signed by it. The server's
// common name is the first entry of `names`, or "localhost" when `names` is empty. The result
// holds the CA's PEM, then the server PEM followed by the CA PEM as one chain, then the server
// key's PEM.
TestPki make_pki(const std::vector<std::string>& names) {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Vantrel fake forge test CA", nullptr, nullptr, 1, {});
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), names.empty() ? "localhost" : names.front(), ca.get(), ca_key.get(), 2, names);
  return {pem_of(ca.get()), pem_of(server.get()) + pem_of(ca.get()), pem_of(server_key.get())};
}


// mkdtemp replaces the trailing XXXXXX in place and creates the folder, so `pattern` holds the
// real path afterwards.
ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-forge-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
  path_ = pattern;
}

// Deletes the folder and everything in it; the error_code overload keeps a failed removal from
// throwing out of the destructor.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support::fake_forge_detail
