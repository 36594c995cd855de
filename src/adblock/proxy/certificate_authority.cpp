/*
 * Loads a CA certificate and its private key from PEM files and checks that they form a pair. It
 * then signs leaf certificates per host with one P-256 key made at load time, and wraps each leaf
 * in its own TLS server context. lookup checks the host, lowercases it and serves it from a
 * mutex-guarded most-recently-used cache; on a miss it calls issue outside the lock, then inserts
 * the new entry and evicts from the cold end. server_context and leaf_pem go through lookup and
 * may sign, while cached_server_context only reads the cache. Keys owns the OpenSSL objects for
 * the authority's whole life.
 */
#include "adblock/proxy/certificate_authority.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel::adblock::proxy {

namespace {

// ERR_get_error takes the oldest code in this thread's queue, and clearing the rest keeps leftover
// codes from becoming the cause of a later, unrelated failure.
std::string openssl_cause() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  // The text is cut to fit the 256-byte buffer and is always terminated.
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Joins the two parts as "message: cause", the shape of every error this file returns.
AppError failure(std::string_view message, std::string_view cause) {
  return AppError::other(std::string(message) + ": " + std::string(cause));
}

Result<std::string> read_text(const std::filesystem::path& path) {
  // Binary mode passes the PEM bytes through unchanged; if the file cannot be opened, the errno
  // text is reported together with the path.
  std::ifstream in(path, std::ios::binary);
  if (!in) return AppError::other(std::string(std::strerror(errno)) + " (" + path.string() + ")");
  std::stringstream s;
  s << in.rdbuf();
  // bad() catches a stream failure during the copy; an empty file is no error here and yields an
  // empty string.
  if (in.bad()) return AppError::other("read error (" + path.string() + ")");
  return s.str();
}

// ALPN callback installed on every leaf context: it compares the client's protocol list with a
// one-entry server list in wire format, where each name is preceded by its length byte.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                  void*) {
  // Offer only HTTP/1.1 to the browser: the proxy speaks nothing else.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // With no overlap, NOACK lets the handshake go on without ALPN instead of failing it.
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// The OpenSSL free functions do nothing on null, so a Keys left half filled by a failed load is
// released cleanly.
struct CertificateAuthority::Keys {
  EVP_PKEY* root_key = nullptr;
  X509* root_cert = nullptr;
  EVP_PKEY* leaf_key = nullptr;
  ~Keys() {
    EVP_PKEY_free(root_key);
    X509_free(root_cert);
    EVP_PKEY_free(leaf_key);
  }
};

// An address literal is accepted before the character rules, so "::1" passes despite its colons;
// "news.example" passes as a name, while ".x", "a..b" and "ex ample" fail.
bool is_certificate_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return host.front() != '.' && host.find("..") == std::string_view::npos;
}

Result<std::shared_ptr<CertificateAuthority>> CertificateAuthority::load(const std::filesystem::path& cert_path,
                                                                         const std::filesystem::path& key_path,
                                                                         std::size_t capacity) {
  // Both files are read before any parsing, so a missing file is reported ahead of any OpenSSL
  // parse error.
  auto cert_text = read_text(cert_path);
  if (!cert_text) return failure("Failed to read CA certificate PEM", cert_text.error().text());
  auto key_text = read_text(key_path);
  if (!key_text) return failure("Failed to read CA private key PEM", key_text.error().text());

  // Held by unique_ptr so that every early return frees, through ~Keys, whatever was parsed so
  // far.
  auto keys = std::make_unique<Keys>();
  // The memory BIO reads the string in place; it is freed as soon as the parse is done.
  BIO* key_bio = BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size()));
  keys->root_key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (!keys->root_key) return failure("Failed to parse CA private key", openssl_cause());

  BIO* cert_bio = BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size()));
  keys->root_cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  if (!keys->root_cert) return failure("Failed to parse CA certificate params", openssl_cause());
  // X509_check_ca returns 0 only when the certificate cannot act as a CA; every nonzero kind
  // passes.
  if (X509_check_ca(keys->root_cert) == 0)
    return failure("Failed to parse CA certificate params", "the certificate is not a CA certificate");
  // Leaves signed by a key of another pair would chain to nothing the
  // browser trusts: every intercepted page would fail.
  if (X509_check_private_key(keys->root_cert, keys->root_key) != 1) {
    // Clears the queue so the mismatch leaves no stale code behind for a later openssl_cause.
    ERR_clear_error();
    return failure("CA private key does not match the CA certificate", cert_path.string());
  }
  // Made fresh at each load and held only in memory; every leaf this instance issues carries this
  // same key, so a miss costs one signature and no key generation.
  keys->leaf_key = EVP_EC_gen("P-256");
  if (!keys->leaf_key) return failure("Failed to create CA certificate", openssl_cause());
  return std::shared_ptr<CertificateAuthority>(new CertificateAuthority(std::move(keys), capacity));
}

// A capacity of 0 becomes 1; otherwise the eviction loop in lookup would drop each entry the
// moment it was cached.
CertificateAuthority::CertificateAuthority(std::unique_ptr<Keys> keys, std::size_t capacity)
    : keys_(std::move(keys)), capacity_(capacity == 0 ? 1 : capacity) {}

CertificateAuthority::~CertificateAuthority() = default;

// Steps: fields, subject alternative name, extensions, signature, TLS context, PEM. Any failing
// step returns with the OpenSSL cause, and the unique_ptr frees the unfinished certificate.
Result<CertificateAuthority::Entry> CertificateAuthority::issue(const std::string& host) {
  constexpr std::string_view message = "Failed to issue a host certificate";
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failure(message, openssl_cause());
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Keeps the first byte between 1 and 127 (0xFF becomes 0x7F, 0x00 becomes 0x01), so the DER
  // integer is positive, nonzero and keeps all 16 bytes.
  serial_bytes[0] = static_cast<unsigned char>((serial_bytes[0] & 0x7F) | 0x01);
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);

  X509_NAME* name = X509_get_subject_name(cert.get());
  // A longer host gets no common name; the subject alternative name below still names it.
  if (host.size() <= 64)  // the longest common name X.509 allows
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                               -1, 0);
  // The issuer must equal the root's subject for verifiers to link the leaf to the root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->root_cert));
  // The root's validity, the same for every leaf: dates taken from the
  // moment of issue would tell anyone who can ask the proxy for a
  // certificate when its user first visited the host.
  if (X509_set1_notBefore(cert.get(), X509_get0_notBefore(keys_->root_cert)) != 1 ||
      X509_set1_notAfter(cert.get(), X509_get0_notAfter(keys_->root_cert)) != 1)
    return failure(message, openssl_cause());
  // Set before the extensions, because "hash" below derives the subject key identifier from this
  // public key.
  X509_set_pubkey(cert.get(), keys_->leaf_key);

  // The name goes in as one typed value, never through a configuration
  // text where a "," would add names of the requester's choosing.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  // Once pushed, entry is owned by names, and GENERAL_NAMES_free on 165 releases it along with its
  // string.
  GENERAL_NAME* entry = GENERAL_NAME_new();
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      ASN1_OCTET_STRING_set(ip, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      const auto bytes = address.to_v6().to_bytes();
      ASN1_OCTET_STRING_set(ip, bytes.data(), static_cast<int>(bytes.size()));
    }
    GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size()));
    GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
  }
  sk_GENERAL_NAME_push(names, entry);
  // The stack is encoded into the extension, which is why names can be freed right after.
  const int san_added = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (san_added != 1) return failure(message, openssl_cause());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With the root as issuer and the leaf as subject, "keyid:always" copies the root's key
  // identifier into the leaf; the null database is enough because the values are literals.
  X509V3_set_ctx(&ctx, keys_->root_cert, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_ext_key_usage, "serverAuth"},
                                   std::pair{NID_subject_key_identifier, "hash"},
                                   std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return failure(message, openssl_cause());
    // X509_add_ext stores a copy, so the local extension is freed each round.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension, since the signature covers them all.
  if (X509_sign(cert.get(), keys_->root_key, EVP_sha256()) <= 0) return failure(message, openssl_cause());

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // Each host gets its own context, accepting TLS 1.2 and newer.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The chain cert makes the server send the root along with the leaf.
  if (SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, keys_->leaf_key) != 1 ||
      SSL_CTX_add1_chain_cert(native, keys_->root_cert) != 1)
    return failure(message, openssl_cause());
  SSL_CTX_set_alpn_select_cb(native, &select_http11, nullptr);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  // data points into the BIO's buffer, so the string copy must be made before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return Entry{std::move(context), std::move(pem)};
}

Result<CertificateAuthority::Entry> CertificateAuthority::lookup(std::string_view host_view) {
  // The check runs before lowercasing, and only ASCII letters are folded, so "News.Example" and
  // "news.example" share one cache entry.
  if (!is_certificate_host(host_view))
    return AppError::other("Failed to issue a host certificate: not a host name: " + std::string(host_view));
  std::string host(host_view);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(host); it != index_.end()) {
      // splice moves the node to the front without invalidating the iterators stored in index_.
      lru_.splice(lru_.begin(), lru_, it->second);
      // Returns a copy of Entry; the copy's shared_ptr points to the same TLS context.
      return it->second->second;
    }
  }
  // Signing runs outside the lock; two first requests for one host may
  // both sign, and the later one is kept.
  auto entry = issue(host);
  if (!entry) return entry.error();
  std::lock_guard lock(mutex_);
  // Both the list node and its index slot are removed, so no index entry is left pointing at an
  // erased node.
  if (auto it = index_.find(host); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(host, *entry);
  index_[host] = lru_.begin();
  // Evicts from the cold end: with capacity 2 and b, a cached, issuing c gives c, b, a, and a is
  // dropped.
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return entry;
}

Result<std::shared_ptr<boost::asio::ssl::context>> CertificateAuthority::server_context(std::string_view host) {
  auto entry = lookup(host);
  if (!entry) return entry.error();
  return entry->context;
}

std::shared_ptr<boost::asio::ssl::context> CertificateAuthority::cached_server_context(std::string_view host_view) {
  // Folded exactly as in lookup so the keys agree; nothing is checked here, so an invalid host
  // simply finds no entry.
  std::string host(host_view);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::lock_guard lock(mutex_);
  const auto it = index_.find(host);
  if (it == index_.end()) return nullptr;
  // A hit counts as a use and moves the host to the front.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second.context;
}

Result<std::string> CertificateAuthority::leaf_pem(std::string_view host) {
  // May sign a new certificate on a miss, just as server_context does.
  auto entry = lookup(host);
  if (!entry) return entry.error();
  return entry->pem;
}

std::size_t CertificateAuthority::cached_hosts() const {
  // mutex_ is mutable, so this const method can still lock it.
  std::lock_guard lock(mutex_);
  return lru_.size();
}

}  // namespace quorvel::adblock::proxy
