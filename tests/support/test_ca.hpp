// A throw-away certificate authority for TLS tests, made with the openssl command in a
// temporary directory once per test program.
#pragma once

#include <string>

struct TestCa {
  std::string dir;
  std::string ca_file;   // the authority's certificate: what SSL_CERT_FILE should name
  std::string cert_file; // a server certificate for 127.0.0.1 and localhost
  std::string key_file;
  std::string other_cert; // signed by the same authority for another name only
  std::string other_key;
  std::string relay_test_cert; // for the name relay.test, which only the test proxy resolves
  std::string relay_test_key;
  std::string error; // empty when everything was made
  bool ok() const { return error.empty(); }

  // Made on first use.
  static const TestCa& shared();
};
