#pragma once
// A throw-away certificate authority for TLS tests: a CA certificate written to a file (to hand
// to SSL_CERT_FILE or a client's CA option) and a server certificate for 127.0.0.1 and
// localhost signed by it, with its key, as PEM files.

#include <string>
#include <vector>

namespace pingbot::testing {

struct TestCertificates {
    std::string caCertificatePath;      // PEM, the trusted root
    std::string serverCertificatePath;  // PEM, for 127.0.0.1 / localhost, signed by the CA
    std::string serverKeyPath;          // PEM, the server's private key
};

// Makes the CA and the server certificate in `directory` (which must exist). `extraHostNames`
// are further DNS names the server certificate is valid for.
[[nodiscard]] TestCertificates makeTestCertificates(
    const std::string& directory, const std::vector<std::string>& extraHostNames = {});

}  // namespace pingbot::testing
