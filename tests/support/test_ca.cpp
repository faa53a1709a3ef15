// The test certificate authority: an EC key and certificate for the authority, and three server
// certificates it signs, all made by the openssl command.
#include "support/test_ca.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

TestCa makeCa() {
  TestCa ca;
  char pattern[] = "/tmp/ostrevan-ca-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ca.error = "cannot make a temporary directory";
    return ca;
  }
  ca.dir = pattern;
  ca.ca_file = ca.dir + "/ca.pem";
  ca.cert_file = ca.dir + "/server.pem";
  ca.key_file = ca.dir + "/server.key";
  ca.other_cert = ca.dir + "/other.pem";
  ca.other_key = ca.dir + "/other.key";
  ca.relay_test_cert = ca.dir + "/relay-test.pem";
  ca.relay_test_key = ca.dir + "/relay-test.key";
  const std::string key_options = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string& d = ca.dir;

  bool made = run("openssl req -x509" + key_options + " -keyout " + d + "/ca.key -out " +
                  ca.ca_file + " -days 2 -subj '/CN=Ostrevan Test CA'");
  // Server certificates: the names go in subjectAltName, which is what verification checks.
  const auto issue = [&](const std::string& name, const std::string& alt_names,
                         const std::string& cert, const std::string& key) {
    std::ofstream(d + "/" + name + ".ext")
        << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n";
    return run("openssl req" + key_options + " -keyout " + key + " -out " + d + "/" + name +
               ".csr -subj '/CN=" + name + "'") &&
           run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + ca.ca_file + " -CAkey " +
               d + "/ca.key -CAcreateserial -days 2 -out " + cert + " -extfile " + d + "/" + name +
               ".ext");
  };
  made = made && issue("server", "IP:127.0.0.1,DNS:localhost", ca.cert_file, ca.key_file) &&
         issue("other", "DNS:other.example", ca.other_cert, ca.other_key) &&
         issue("relay-test", "DNS:relay.test", ca.relay_test_cert, ca.relay_test_key);
  if (!made) {
    ca.error = "the openssl command failed to make the test certificates in " + ca.dir;
  }
  return ca;
}

} // namespace

const TestCa& TestCa::shared() {
  // The directory goes when the test program ends, so runs leave nothing behind in /tmp.
  struct Owner {
    TestCa ca = makeCa();
    ~Owner() {
      if (!ca.dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(ca.dir, ignored);
      }
    }
  };
  static const Owner owner;
  return owner.ca;
}
