// CertManager: the intercepting proxy's root certificate authority, a
// self-signed P-256 certificate ("Quorvel Adblock Root CA") and its key,
// kept as "rootCA.pem" and "rootCA-key.pem" in the ad-block data folder.
// Made on first use and loaded afterwards; made trusted in the user's root
// store by every enable of ad blocking before the system proxy names the
// proxy (and by the install command), and left there when blocking goes
// off.
//
//   auto certs = CertManager::create(data_folder);        // data_folder/adblock/rootCA.pem
//   if (!certs) return certs.error();
//   if (auto trusted = certs->ensure_trusted(*store); !trusted) return trusted.error();
//   run_proxy(certs->ca_cert_path(), certs->ca_key_path());
//
// Both files are PEM with 64-character base64 lines and CRLF line ends;
// the key is PKCS #8. The key file is made owner-only before its first
// byte is written, and an existing key file is set owner-only when loaded.
#pragma once

#include <filesystem>
#include <string>

#include "platform/root_store.h"
#include "util/result.h"

namespace quorvel::adblock {

class CertManager {
 public:
  // Creates data_folder/"adblock" when missing; loads the pair when both
  // files exist, otherwise generates a new pair over whichever exists.
  static Result<CertManager> create(const std::filesystem::path& data_folder);

  const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
  // The key file beside the certificate.
  std::filesystem::path ca_key_path() const;

  // Whether both files can serve the proxy: each readable, not empty, a
  // PEM certificate and a PEM private key of that certificate. Otherwise an
  // AppError::Other that names the file, what is wrong with it and what the
  // user can do, for example: "The ad-block root certificate file
  // /home/u/.local/share/quorvel/adblock/rootCA.pem is empty. To make a new
  // pair, delete rootCA.pem and rootCA-key.pem in
  // /home/u/.local/share/quorvel/adblock and start Quorvel again, then
  // install the new root certificate." Reads the files; blocks briefly.
  Status check_files() const;

  // The certificate as the root stores look for it (its DER bytes and
  // thumbprint). Reads the file.
  Result<platform::RootCertificate> root_certificate() const;
  // Whether the store holds this very certificate (not merely one of its
  // name, made before the pair was made anew).
  Result<bool> installed_in(platform::RootStore& store) const;
  // Adds the certificate to the current user's trusted roots and counts it
  // as done only once the store then holds it: a confirmation text, or the
  // store's error ("certutil failed: ..."; on Windows also the user's
  // refusal of the confirmation) or "The root store does not hold the root
  // certificate after the install".
  Result<std::string> install_root_ca(platform::RootStore& store) const;
  // The root trusted by the store: nothing when it holds it already, else
  // install_root_ca. Runs OS tools; blocks.
  Status ensure_trusted(platform::RootStore& store) const;

 private:
  explicit CertManager(std::filesystem::path cert) : ca_cert_path_(std::move(cert)) {}
  std::filesystem::path ca_cert_path_;
};

// The root's parameters, written into a new certificate.
inline constexpr const char* kRootCommonName = "Quorvel Adblock Root CA";
inline constexpr const char* kRootOrganization = "Quorvel";

// A new root as the two PEM texts (certificate, PKCS #8 key), CRLF lines.
struct RootPem {
  std::string certificate;
  std::string key;
};
Result<RootPem> generate_root_ca();

}  // namespace quorvel::adblock
