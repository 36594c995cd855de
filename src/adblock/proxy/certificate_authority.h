// CertificateAuthority: issues the per-host certificates with which the
// proxy terminates intercepted TLS, signed by the root of CertManager. A
// host's certificate is made once and kept, with its server TLS context,
// in a cache of the most recently used hosts (1,000 by default).
//
//   auto ca = CertificateAuthority::load(cert_path, key_path);
//   if (!ca) return ca.error();                 // unreadable, unparsable, or key of another certificate
//   auto context = (*ca)->server_context("news.example");   // ALPN: http/1.1 only
//
// Leaf certificates: P-256 (one key for all hosts of this authority),
// ECDSA with SHA-256, the host as common name and as the only subject
// alternative name (a DNS name, or an IP address for an address literal),
// server authentication only, valid from the root's start to its end (the
// same dates for every leaf, whenever it was issued). Safe to use from
// several threads.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.h"

namespace quorvel::adblock::proxy {

class CertificateAuthority {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;

  // Fails with "Failed to read CA certificate PEM", "Failed to read CA
  // private key PEM", "Failed to parse CA private key", "Failed to parse CA
  // certificate params" or "CA private key does not match the CA
  // certificate", each with its cause.
  static Result<std::shared_ptr<CertificateAuthority>> load(const std::filesystem::path& cert_path,
                                                            const std::filesystem::path& key_path,
                                                            std::size_t capacity = kDefaultCapacity);

  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  // The TLS server context presenting `host`'s certificate. Fails for a
  // host that is neither a DNS name nor an IP address.
  Result<std::shared_ptr<boost::asio::ssl::context>> server_context(std::string_view host);

  // The context of a host whose certificate is made already; nothing when
  // it is still to be issued (a key signature and a TLS context, about a
  // millisecond of CPU: the proxy issues off its serving threads).
  std::shared_ptr<boost::asio::ssl::context> cached_server_context(std::string_view host);

  // The leaf certificate for `host` in PEM (tests and diagnostics).
  Result<std::string> leaf_pem(std::string_view host);

  std::size_t cached_hosts() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Keys;
  struct Entry {
    std::shared_ptr<boost::asio::ssl::context> context;
    std::string pem;
  };
  CertificateAuthority(std::unique_ptr<Keys> keys, std::size_t capacity);
  Result<Entry> issue(const std::string& host);
  Result<Entry> lookup(std::string_view host);

  std::unique_ptr<Keys> keys_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Most recently used first.
  std::list<std::pair<std::string, Entry>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Entry>>::iterator> index_;
};

// Whether `host` can be named in a certificate: an IP address literal, or
// a DNS name of letters, digits, "-", "_" and "." of at most 253 bytes.
bool is_certificate_host(std::string_view host);

}  // namespace quorvel::adblock::proxy
