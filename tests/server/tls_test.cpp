// "wss://": a relay with a certificate from a test CA made here, trusted only
// through SSL_CERT_FILE.

#include <gtest/gtest.h>

#include "relay/endpoint.hpp"
#include "tests/server/relay_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace veltrok::testing {
namespace {

// Runs openssl with `args` in `dir`; the test fails when it does.
void openssl(const std::filesystem::path& dir, std::vector<std::string> args) {
  // The directory goes in as $0, so the shell changes into it before exec, and the remaining
  // arguments become "$@" without being re-split. openssl's stderr is discarded, so a failure
  // reports only the subcommand from args.front().
  std::vector<std::string> argv{"sh", "-c", "cd \"$0\" && exec openssl \"$@\" 2>/dev/null", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_command(argv), 0) << "openssl " << args.front();
}

// Writes name.key and name.pem into dir: a self-signed P-256 certificate with an unencrypted key,
// valid for two days and marked as a CA that may sign certificates.
void make_ca(const std::filesystem::path& dir, const std::string& name) {
  openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name, "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

class RelayTls : public ::testing::Test {
 protected:
  // Keys and certificates are made once and shared by every test in the suite. test-ca signs the
  // relay certificate; other-ca signs nothing and serves only as the wrong trust anchor.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto& d = dir_->path();
    make_ca(d, "test-ca");
    make_ca(d, "other-ca");
    // The relay's certificate names one IP address and one DNS name that is not "localhost".
    write_file(d / "san.cnf", "subjectAltName=IP:127.0.0.1,DNS:relay.invalid\n");
    openssl(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                "relay.key", "-out", "relay.csr", "-subj", "/CN=relay.invalid"});
    openssl(d, {"x509", "-req", "-in", "relay.csr", "-CA", "test-ca.pem", "-CAkey", "test-ca.key",
                "-CAcreateserial", "-out", "relay.pem", "-days", "2", "-extfile", "san.cnf"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Each test gets a fresh relay with an in-memory database and the suite's certificate, so dir_
  // must already have been filled by SetUpTestSuite.
  void SetUp() override {
    const auto& d = dir_->path();
    relay = std::make_unique<RelayProcess>(std::vector<std::string>{
        "--db", ":memory:", "--tls-cert", (d / "relay.pem").string(), "--tls-key", (d / "relay.key").string()});
    ASSERT_TRUE(relay->started()) << relay->log();
  }
  void TearDown() override {
    if (relay) {
      // A relay that crashed during the test fails it here with its log, because stop must return
      // status 0.
      EXPECT_EQ(relay->stop(), 0) << relay->log();
    }
  }

  static TempDir* dir_;
  Runtime rt{2, 1};
  std::unique_ptr<RelayProcess> relay;
};

TempDir* RelayTls::dir_ = nullptr;

TEST_F(RelayTls, TrustedCertificateForTheHostIsAccepted) {
  // SSL_CERT_DIR points at a path the suite never creates, so test-ca.pem is the only trust source
  // the client is given.
  ScopedEnv trust("SSL_CERT_FILE", (dir_->path() / "test-ca.pem").c_str());
  ScopedEnv no_dir("SSL_CERT_DIR", (dir_->path() / "none").c_str());
  std::string error;
  auto agent = TestPeer::open(rt, endpoint_url(relay->url("wss") + "/", kAgentPath), &error);
  ASSERT_TRUE(agent) << error;
  // A hello with a null token is answered with a welcome that echoes the hostname, which proves
  // the whole WebSocket exchange ran over TLS.
  agent->send({{"type", "hello"}, {"token", nullptr}, {"hostname", "tls-host"}});
  json welcome = agent->next_json();
  EXPECT_EQ(welcome.value("type", ""), "welcome");
  EXPECT_EQ(welcome.value("hostname", ""), "tls-host");
}

TEST_F(RelayTls, UntrustedOrMisnamedCertificateIsRefusedWithItsCause) {
  struct Case {
    const char* trusted_ca;
    const char* host;
    const char* cause;
  } cases[] = {
      {"other-ca.pem", "127.0.0.1", "certificate verify failed: unable to get local issuer certificate"},
      {"test-ca.pem", "localhost", "certificate verify failed: hostname mismatch"},
  };
  // Each case changes one thing: the first trusts the wrong CA for a host the certificate does
  // name, and the second trusts the right CA for a name it lacks. The ScopedEnv objects live only
  // for one iteration.
  for (const auto& c : cases) {
    ScopedEnv trust("SSL_CERT_FILE", (dir_->path() / c.trusted_ca).c_str());
    ScopedEnv no_dir("SSL_CERT_DIR", (dir_->path() / "none").c_str());
    auto opened = block_on(rt.executor(), ws_open(endpoint_url(relay->url("wss", c.host), kConsolePath)));
    ASSERT_FALSE(opened) << c.host;
    const std::string text = with_context("conectar console WS", opened.error()).text();
    // rfind at position 0 checks a prefix: the added context, then the handshake stage and the
    // host, followed somewhere by the OpenSSL cause.
    EXPECT_EQ(text.rfind("conectar console WS: TLS handshake with " + std::string(c.host), 0), 0u) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
  }
  // A plain client against the TLS listener fails too, without harming the relay.
  auto plain = block_on(rt.executor(), ws_open(endpoint_url(relay->url("ws"), kConsolePath)));
  // That the relay survived is checked in TearDown, where stop() must still return 0.
  EXPECT_FALSE(plain);
}

}  // namespace
}  // namespace veltrok::testing
