#pragma once

#include <string>

namespace vesk::test {

// A throw-away certificate authority and a server certificate that it signed, in PEM.
struct TestCertificates {
    std::string caPem;
    std::string certificatePem;
    std::string privateKeyPem;
};

// Makes fresh keys and certificates, valid from an hour ago for a day. The server certificate
// names the subject alternative names given in OpenSSL's notation, such as
// "IP:127.0.0.1,DNS:localhost". Throws std::runtime_error when OpenSSL fails.
TestCertificates MakeTestCertificates(const std::string& subjectAltNames);

}  // namespace vesk::test
