// A certificate authority of the test's own and one server certificate it signed, for the local mail
// and web servers of the tests: the client trusts the authority through MG_CA_FILE, so verification
// stays on and no system root is involved.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

struct TestCertificates {
    std::filesystem::path ca_file;    // the authority's certificate (PEM)
    std::filesystem::path cert_file;  // the server's certificate (PEM)
    std::filesystem::path key_file;   // the server's private key (PEM, 0600)
};

// Writes the three files into `dir`. The server certificate names `names` (IP addresses and host
// names; by default 127.0.0.1, ::1 and localhost) and is valid from a day ago for a week.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& names = {"127.0.0.1", "::1", "localhost"});

}  // namespace corvane::test
