// A certificate authority made at test time and a server certificate for localhost and 127.0.0.1
// signed by it, for loopback HTTPS peers in tests (the client trusts the authority's file; no check is
// ever turned off).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

// Writes ca.pem, ca.key, server.pem and server.key into `dir` with the openssl program. Answers an
// empty text on success, else the command that failed.
inline std::string make_test_certificates(const std::filesystem::path& dir) {
  auto at = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(dir / "san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  const std::string commands[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Vorn Test CA' "
      "-keyout " + at("ca.key") + " -out " + at("ca.pem"),
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
          at("server.key") + " -out " + at("server.csr"),
      "openssl x509 -req -days 2 -in " + at("server.csr") + " -CA " + at("ca.pem") + " -CAkey " + at("ca.key") +
          " -CAcreateserial -extfile " + at("san.cnf") + " -out " + at("server.pem"),
  };
  for (const auto& command : commands)
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) return command;
  return {};
}

}  // namespace test_support
