#pragma once

#include <filesystem>
#include <string>

namespace skerry::testing {

// A throwaway certificate authority that signs certificates for tests, each
// written as PEM files into a directory.
class TestCA {
 public:
  // `name` is the authority's common name.
  explicit TestCA(std::filesystem::path dir, const std::string& name = "skerry test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  struct Issued {
    std::string cert;  // the certificate, then the authority's: a chain
    std::string key;
  };
  // A server certificate for 127.0.0.1 and localhost under common name
  // `name`, into <name>.pem and <name>.key.
  Issued server(const std::string& name) const;
  // A client certificate.
  Issued client(const std::string& name) const;

  // The authority's own certificate.
  const std::string& cert() const { return certPath_; }

 private:
  struct Key;
  Issued issue(const std::string& name, bool server) const;

  std::filesystem::path dir_;
  std::string certPath_;
  Key* key_;
  void* cert_;
};

}  // namespace skerry::testing
